#pragma once
// An OpenAI-compatible chat server for whole-turn tests: it answers each
// chat request with the next reply of a script (streamed as Server-Sent
// Events or as one JSON body), logs every request body, and can play a
// strict server that refuses a message with the role "tool" that answers no
// call of the assistant message before it. Other routes
// (the window-size probes) answer fixed JSON set by the test.

#include "inference/local_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brenvik::testing {

using inference_test::Gate;

struct ScriptedReply {
    std::string text;
    bool stream = true;
    int status = 200;        // anything else answers `error_body` with it
    std::string error_body;  // sent as is
    // When set, the whole event stream sent with status 200 instead of `text`.
    std::optional<std::string> raw_stream;
    // When set, the whole JSON body of a single answer instead of `text`.
    std::optional<std::string> raw_body;
    // When set, the stream sends its first piece, then waits for this gate
    // (or the server's shutdown) before the rest; a plain answer waits
    // before it is sent.
    std::shared_ptr<Gate> stall;
    // Bytes of text per streamed piece, as a server sending many small
    // deltas would; 0 sends the text in three pieces.
    std::size_t piece_bytes = 0;
};

inline ScriptedReply reply(std::string text, bool stream = true) {
    ScriptedReply r;
    r.text = std::move(text);
    r.stream = stream;
    return r;
}

// A reply holding one fenced tool call.
inline std::string tool_call_text(const std::string& tool, const nlohmann::ordered_json& arguments,
                                  const std::string& prose = "Let me look.") {
    nlohmann::ordered_json call;
    call["tool"] = tool;
    call["arguments"] = arguments;
    return prose + "\n```tool_call\n" + call.dump() + "\n```\n";
}

class ScriptedServer {
public:
    static constexpr const char* kStrictError =
        "messages with role 'tool' must be a response to a preceding message with 'tool_calls'";

    ScriptedServer() {
        server_.http().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            on_chat(req, res);
        });
        const auto other = [this](const httplib::Request& req, httplib::Response& res) { answer_route(req, res); };
        server_.http().Get(R"(/.*)", other);
        server_.http().Post(R"(/.*)", other);
        server_.start();
    }

    std::string endpoint() const { return server_.endpoint(); }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    void push(ScriptedReply r) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back(std::move(r));
    }
    void push(const std::string& text, bool stream = true) { push(reply(text, stream)); }
    // Answers every request once the script is used up.
    void set_fallback(ScriptedReply r) {
        std::lock_guard<std::mutex> lock(mutex_);
        fallback_ = std::move(r);
    }
    void set_strict(bool strict) { strict_ = strict; }
    // A model with this context window: a chat request whose messages (at
    // four characters a token and four tokens of framing each) and
    // max_tokens add up to more is refused with 400 "context length
    // exceeded", as servers do. 0: no limit.
    void set_window(std::int64_t tokens) { window_ = tokens; }
    static constexpr const char* kContextExceeded = "context length exceeded";
    // Every request (chat or other) is answered this much later, as by a
    // distant server.
    void set_delay(std::chrono::milliseconds delay) { delay_ms_ = static_cast<int>(delay.count()); }

    // A fixed JSON answer for METHOD PATH ("GET /props"); other unknown
    // routes answer 404.
    void set_route(const std::string& method_and_path, int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[method_and_path] = {status, body};
    }

    // Every chat request body, in arrival order.
    std::vector<nlohmann::ordered_json> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The chat request bodies received since the last call, which the server
    // then forgets (long runs would otherwise hold every body).
    std::vector<nlohmann::ordered_json> take_requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ += requests_.size();
        return std::exchange(requests_, {});
    }
    std::size_t request_count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_ + requests_.size();
    }
    // "METHOD PATH" of every other request, in arrival order.
    std::vector<std::string> probes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return probes_;
    }
    // True once `count` chat requests have arrived within the limit.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (request_count() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    void on_chat(const httplib::Request& req, httplib::Response& res) {
        delay();
        nlohmann::ordered_json body = nlohmann::ordered_json::parse(req.body, nullptr, false);
        ScriptedReply r;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(body);
            if (!script_.empty()) {
                r = std::move(script_.front());
                script_.pop_front();
            } else if (fallback_) {
                r = *fallback_;
            } else {
                r = reply("(script exhausted)");
            }
        }
        if (const std::int64_t window = window_.load(); window > 0 && requested_tokens(body) > window) {
            nlohmann::ordered_json error;
            error["error"]["message"] = std::string(kContextExceeded) + ": the request needs " +
                                        std::to_string(requested_tokens(body)) + " tokens, the window holds " +
                                        std::to_string(window);
            error["error"]["type"] = "invalid_request_error";
            res.status = 400;
            res.set_content(error.dump(), "application/json");
            return;
        }
        if (strict_ && has_unanswered_tool_message(body)) {
            nlohmann::ordered_json error;
            error["error"]["message"] = kStrictError;
            error["error"]["type"] = "invalid_request_error";
            res.status = 400;
            res.set_content(error.dump(), "application/json");
            return;
        }
        if (r.status != 200) {
            res.status = r.status;
            res.set_content(r.error_body, "application/json");
            return;
        }
        if (r.raw_body) {
            res.set_content(*r.raw_body, "application/json");
            return;
        }
        if (r.raw_stream) {
            res.set_content(*r.raw_stream, "text/event-stream");
            return;
        }
        if (!r.stream) {
            if (r.stall) stall_until(r.stall)();
            nlohmann::ordered_json answer;
            answer["choices"] = nlohmann::ordered_json::array();
            answer["choices"].push_back({{"message", {{"role", "assistant"}, {"content", r.text}}}});
            res.set_content(answer.dump(), "application/json");
            return;
        }
        std::vector<inference_test::Piece> pieces;
        const std::size_t step = r.piece_bytes > 0 ? r.piece_bytes : std::max<std::size_t>(1, r.text.size() / 3 + 1);
        for (std::size_t at = 0; at < r.text.size(); at += step) {
            nlohmann::ordered_json delta;
            delta["choices"] = nlohmann::ordered_json::array();
            delta["choices"].push_back({{"delta", {{"content", r.text.substr(at, step)}}}});
            std::function<void()> before;
            if (r.stall && pieces.size() == 1) before = stall_until(r.stall);
            pieces.emplace_back("data: " + delta.dump() + "\n\n", std::move(before));
        }
        if (r.stall && pieces.size() < 2) pieces.emplace_back("", stall_until(r.stall));
        pieces.emplace_back("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
        pieces.emplace_back("data: [DONE]\n\n");
        inference_test::stream_pieces(res, std::move(pieces));
    }

    // Waits for the gate, or for the server's shutdown.
    std::function<void()> stall_until(std::shared_ptr<Gate> gate) {
        return [gate = std::move(gate), this] {
            while (!gate->wait(std::chrono::milliseconds(20))) {
                if (server_.release.wait(std::chrono::milliseconds(0))) return;
            }
        };
    }

    void delay() const {
        if (const int ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    void answer_route(const httplib::Request& req, httplib::Response& res) {
        delay();
        const std::string key = req.method + " " + req.path;
        std::lock_guard<std::mutex> lock(mutex_);
        probes_.push_back(key);
        const auto it = routes_.find(key);
        if (it == routes_.end()) {
            res.status = 404;
            res.set_content("{\"error\":\"not found\"}", "application/json");
            return;
        }
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
    }

    static std::int64_t requested_tokens(const nlohmann::ordered_json& body) {
        std::int64_t tokens = 0;
        if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
            for (const auto& m : body["messages"]) {
                const bool text = m.is_object() && m.contains("content") && m["content"].is_string();
                tokens += (text ? static_cast<std::int64_t>(m["content"].get_ref<const std::string&>().size()) : 0) / 4 + 4;
            }
        }
        if (body.is_object() && body.contains("max_tokens") && body["max_tokens"].is_number_integer()) {
            tokens += body["max_tokens"].get<std::int64_t>();
        }
        return tokens;
    }

    // A tool message whose id is not among the `tool_calls` of the assistant
    // message that the run of tool messages follows, or such a call that the
    // run leaves unanswered.
    static bool has_unanswered_tool_message(const nlohmann::ordered_json& body) {
        if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return false;
        std::vector<std::string> open;  // ids of the last assistant message's calls not yet answered
        for (const auto& m : body["messages"]) {
            if (!m.is_object()) continue;
            const std::string role = m.value("role", "");
            if (role == "tool") {
                const auto it = std::find(open.begin(), open.end(), m.value("tool_call_id", ""));
                if (it == open.end()) return true;
                open.erase(it);
                continue;
            }
            if (!open.empty()) return true;
            if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
                for (const auto& call : m["tool_calls"]) {
                    if (call.is_object() && call.contains("id") && call["id"].is_string()) open.push_back(call["id"]);
                }
            }
        }
        return !open.empty();
    }

    mutable std::mutex mutex_;
    std::deque<ScriptedReply> script_;
    std::optional<ScriptedReply> fallback_;
    std::map<std::string, std::pair<int, std::string>> routes_;
    std::vector<nlohmann::ordered_json> requests_;
    std::size_t taken_ = 0;  // bodies handed out by take_requests
    std::vector<std::string> probes_;
    std::atomic<bool> strict_{false};
    std::atomic<int> delay_ms_{0};
    std::atomic<std::int64_t> window_{0};
    inference_test::LocalServer server_;  // last: stops before the state above goes
};

}  // namespace brenvik::testing
