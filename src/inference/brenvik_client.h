#pragma once
// The one gateway to the inference endpoint: OpenAI-compatible chat
// completions (single JSON answer or Server-Sent Events stream), the model
// list and a connection test. Headless (libcurl, no Qt); every text that goes
// into an error or a log line is redacted with the configured API key.

#include "core/errors.h"
#include "inference/client_error.h"
#include "core/json.h"
#include "core/records.h"
#include "core/settings.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvik {

// One item of a message list: a Message record (sent in its chat form) or a
// ready JSON object (sent unchanged and unchecked).
class ChatItem {
public:
    ChatItem(Message message) : message_(std::move(message)) {}  // NOLINT: implicit by design
    ChatItem(Json object) : json_(std::move(object)) {}          // NOLINT: implicit by design

    const std::optional<Message>& message() const { return message_; }
    const Json& json() const { return json_; }

private:
    std::optional<Message> message_;
    Json json_;
};

using ChatMessages = std::vector<ChatItem>;

// What a connection test found. `models` is what the server listed (empty
// when it lists none or could not be asked); `model_served` is false only
// when it listed models and the configured one is not among them.
struct ConnectionCheck {
    bool ok = false;
    std::string message;
    std::vector<std::string> models;
    bool model_served = true;
};

// Whether a model a server lists is the one asked for: the same name, or
// the same but for a ":latest" tag on one side, as Ollama names its models.
bool same_model(const std::string& listed, const std::string& wanted);
// Whether a server that lists `models` serves `model` (see same_model).
bool serves_model(const std::vector<std::string>& models, const std::string& model);

// What a request asks for; unset values fall back to the settings.
struct RequestOptions {
    bool stream = true;
    std::optional<Json> tools;  // a list of tool objects
    std::optional<double> temperature;
    std::optional<std::int64_t> max_tokens;  // an explicit 0 sends no limit at all
    std::optional<std::string> model;
};

// A tool call the server returned in its own form (`tool_calls`).
struct NativeToolCall {
    std::string id;         // empty when the server gave none
    std::string name;
    std::string arguments;  // JSON text as sent (an object the server sent is written out)
};

// A reply in its parts: the answer, the model's reasoning (never part of the
// answer) and the tool calls the server returned natively.
struct ChatReply {
    std::string text;
    std::string reasoning;
    std::vector<NativeToolCall> tool_calls;
};

struct ChatOptions : RequestOptions {
    // Receives each streamed delta on the calling thread, as soon as its line
    // is complete. A callback that throws is logged and the stream goes on.
    std::function<void(const std::string&)> on_chunk;
    // Receives each streamed piece of reasoning, as on_chunk does the answer.
    std::function<void(const std::string&)> on_reasoning;
    // Returns true once the request is to stop; a throwing check counts as
    // false. Polled before every stream line and, in both modes, while the
    // server is silent: a cancelled request ends within a poll interval.
    std::function<bool()> cancel;
};

class BrenvikClient {
public:
    // Throws InvalidArgumentError when settings is null. The settings are
    // read afresh at every request.
    explicit BrenvikClient(std::shared_ptr<const Settings> settings);

    const std::shared_ptr<const Settings>& settings() const { return settings_; }

    // The complete assistant text. Blocking; safe from any thread. After a
    // cancellation the text received so far (none for a single answer). Throws BrenvikClientError, and
    // TypeError for a message item of an unsupported kind.
    std::string chat(const ChatMessages& messages, const ChatOptions& options = {}) const;
    // The same request with the whole reply: the answer as `chat` gives it,
    // the reasoning, and the native tool calls (put together from the
    // stream's deltas). After a cancellation, what had arrived.
    ChatReply chat_reply(const ChatMessages& messages, const ChatOptions& options = {}) const;
    // The same request on a thread of its own.
    std::future<std::string> achat(ChatMessages messages, ChatOptions options = {}) const;

    // Model ids offered by the endpoint; empty on any failure.
    std::vector<std::string> list_models() const;
    // (success, message for the user); never throws for transport or status problems.
    std::pair<bool, std::string> test_connection() const;
    // The same test with what it found: the listed models and whether the
    // configured model is among them.
    ConnectionCheck check_connection() const;
    // A small JSON exchange beside the chat API (server facts such as the
    // context window): GET `url`, or POST `body` when one is given. The
    // parsed answer of a 2xx reply; nullopt on any failure and once `cancel`
    // (as in ChatOptions) says stop. Never throws.
    std::optional<Json> fetch_json(const std::string& url, const std::optional<Json>& body = std::nullopt,
                                   double timeout_seconds = 5.0, const std::function<bool()>& cancel = {}) const;
    // The same exchange, also saying whether the server answered at all:
    // `status` is the HTTP status of its answer, 0 when none came (refused,
    // timed out, cancelled, too large).
    struct Fetched {
        long status = 0;
        std::optional<Json> json;  // the parsed body of a 2xx answer
    };
    Fetched fetch(const std::string& url, const std::optional<Json>& body = std::nullopt,
                  double timeout_seconds = 5.0, const std::function<bool()>& cancel = {}) const;

    // Opens the HTTP library now (it is otherwise opened at the first
    // request), so that a caller can have it ready on a thread of its own
    // while other start-up work goes on. Safe to call from any thread.
    static void open_http_library();

private:
    std::shared_ptr<const Settings> settings_;
};

}  // namespace brenvik
