/*
 * Carries protocol messages to a tool server as HTTP POSTs and reads the answers, plain JSON or an
 * event stream, from the response to the same POST. send only queues a request; receive posts it
 * under the caller's deadline and cancel check, BodyReader turns the body into messages, and these
 * wait in incoming_ to be handed out one at a time. The session id and the agreed version are kept
 * between posts and sent as headers. When a 404 shows that the session is gone, a new one is
 * opened and the request posted again. open must come before send.
 */
#include "agent/mcp/mcp_http_transport.h"

#include "agent/mcp/mcp_session.h"
#include "core/redact.h"
#include "core/text.h"
#include "inference/curl_transfer_p.h"
#include "inference/line_splitter.h"
#include "workspace/fs_util.h"

#include <algorithm>
#include <deque>

namespace brenvik::mcp {

namespace {

using detail::CurlTransfer;
using detail::TransferOutcome;

// Seconds to connect, and to end the session at shutdown.
constexpr double CONNECT_TIMEOUT = 10.0;
constexpr double DELETE_TIMEOUT = 2.0;
// Shown of an error answer's body.
constexpr std::size_t SHOWN_BODY = 300;

// The server forgot the session: it is started afresh, once.
class SessionLost : public McpError {
public:
    using McpError::McpError;
};

// The cast to unsigned char matters: tolower is undefined for negative values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The messages of an answer's body, JSON or an event stream.
class BodyReader {
public:
    explicit BodyReader(std::deque<Json>& into) : into_(into) {}

    // Takes the body piece by piece. The size counts over all pieces, and the content type decides
    // between cutting lines at once and gathering the text until finish.
    bool feed(const std::string& type, std::string_view bytes) {
        received_ += bytes.size();
        if (received_ > MAX_MESSAGE_BYTES) throw McpError("An answer from the server is larger than 16 MB");
        stream_ = lower(type).find("text/event-stream") != std::string::npos;
        if (!stream_) {
            body_.append(bytes);
            return true;
        }
        return lines_.feed(bytes, [this](std::string_view line) { return event_line(line); });
    }

    void finish() {
        if (stream_) {
            lines_.finish([this](std::string_view line) { return event_line(line); });
            // An empty line closes the last event when the stream ended without one.
            event_line("");
            return;
        }
        if (is_blank(body_)) return;
        take(body_);
    }

private:
    // Gathers the data lines of one event until an empty line ends it; other fields are skipped.
    // The lines "data: {" and "data: }" are joined by a line feed and parse as one empty object.
    bool event_line(std::string_view line) {
        if (line.empty()) {
            // An event ends; one without data (a comment, a retry hint) carries no message.
            if (!data_.empty()) take(data_);
            data_.clear();
            return true;
        }
        if (line.substr(0, 5) != "data:") return true;
        line.remove_prefix(5);
        if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (!data_.empty()) data_ += '\n';
        data_.append(line);
        return true;
    }

    // Objects and arrays pass, a bare number or text does not; the error shows at most 80 bytes of
    // it.
    void take(const std::string& text) {
        std::optional<Json> message = json_parse(text);
        if (!message || !(message->is_object() || message->is_array())) {
            throw McpError("The server sent something that is not a protocol message: " +
                           fs_util::printable(text.substr(0, 80)));
        }
        into_.push_back(std::move(*message));
    }

    std::deque<Json>& into_;
    detail::LineSplitter lines_;
    std::string body_;
    std::string data_;
    std::size_t received_ = 0;
    bool stream_ = false;
};

class McpHttpTransport : public McpTransport {
public:
    explicit McpHttpTransport(McpServerConfig config) : config_(std::move(config)) {}
    ~McpHttpTransport() override { close(); }

    void open() override { open_ = true; }

    void send(const Json& message) override {
        if (!open_) throw McpError("The server is not running");
        // A request is posted when its answer is awaited (so that Stop and the
        // deadline reach the exchange); a notification or a reply goes now.
        if (message.contains("method") && message.contains("id")) {
            outgoing_.push_back(message);
            return;
        }
        post(message, Clock::now() + seconds(config_.timeout), {});
    }

    // Returns nothing at once when no request is queued and no message waits, without using up the
    // deadline. A request that is stopped or times out has left the queue and is not posted again.
    std::optional<Json> receive(Clock::time_point deadline, const CancelCheck& cancel) override {
        while (incoming_.empty() && !outgoing_.empty()) {
            const Json message = std::move(outgoing_.front());
            outgoing_.pop_front();
            try {
                if (!post(message, deadline, cancel)) return std::nullopt;
            } catch (const SessionLost&) {
                // Started again once per request: a server that forgets at once is broken.
                if (message.value("method", "") == "initialize") throw;
                // The new session and the second post share the original deadline; a second loss
                // in a row goes up to the caller.
                reinitialise(deadline, cancel);
                if (!post(message, deadline, cancel)) return std::nullopt;
            }
            // Answers sent later on a stream of the server's own are not read.
            if (incoming_.empty() && outgoing_.empty()) throw McpAnswerError("The server sent no answer to the request");
        }
        if (incoming_.empty()) return std::nullopt;
        Json message = std::move(incoming_.front());
        incoming_.pop_front();
        return message;
    }

    void agreed(std::string_view version) override { version_ = std::string(version); }

    void close() override {
        if (!open_) return;
        // Cleared before the DELETE, so the destructor's call after an explicit close does
        // nothing.
        open_ = false;
        if (session_id_.empty()) return;
        // Ends the session on the server; one that does not allow it says 405.
        CurlTransfer transfer(config_.url, headers(), timeouts(DELETE_TIMEOUT));
        transfer.use_method("DELETE");
        const Clock::time_point deadline = Clock::now() + seconds(DELETE_TIMEOUT);
        // Body and outcome are ignored: the session id is dropped here either way.
        transfer.run([](long, std::string_view) { return true; }, [deadline] { return Clock::now() < deadline; });
        session_id_.clear();
    }

private:
    static Clock::duration seconds(double value) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
    }

    detail::Timeouts timeouts(double limit) const {
        detail::Timeouts t;
        // With 3 seconds left connecting gets 3, with 60 it gets 10.
        t.connect = std::min(CONNECT_TIMEOUT, limit);
        t.read = limit;
        t.write = limit;
        t.pool = limit;
        return t;
    }

    detail::Headers headers() const {
        detail::Headers list = config_.headers;
        list.emplace_back("Content-Type", "application/json");
        list.emplace_back("Accept", "application/json, text/event-stream");
        // The session id and the version are both empty for the first initialize, so it goes out
        // without these headers.
        if (!session_id_.empty()) list.emplace_back("Mcp-Session-Id", session_id_);
        if (!version_.empty()) list.emplace_back("MCP-Protocol-Version", version_);
        return list;
    }

    // Posts one message and queues what comes back; false when stopped or
    // out of time.
    bool post(const Json& message, Clock::time_point deadline, const CancelCheck& cancel) {
        // A deadline already passed still gives 1 millisecond, not a zero or negative limit.
        const double left = std::max(0.001, std::chrono::duration<double>(deadline - Clock::now()).count());
        CurlTransfer transfer(config_.url, headers(), timeouts(left));
        // Invalid UTF-8 is replaced, since a strict dump would throw on it.
        transfer.post(message.dump(-1, ' ', false, Json::error_handler_t::replace));
        // Answers are gathered apart and reach incoming_ only after the status is checked, so a
        // failed exchange leaves nothing behind.
        std::deque<Json> answers;
        BodyReader reader(answers);
        std::string error_body;
        bool stopped = false;
        const auto keep_going = [&] {
            stopped = (cancel && cancel()) || Clock::now() >= deadline;
            return !stopped;
        };
        detail::TransferResult result;
        try {
            result = transfer.run(
                [&](long status, std::string_view bytes) {
                    if (status >= 300) {
                        // Each piece adds at most 300 bytes while fewer than 300 are held, so the
                        // text stays below 600.
                        if (error_body.size() < SHOWN_BODY) error_body.append(bytes.substr(0, SHOWN_BODY));
                        return true;
                    }
                    return reader.feed(transfer.content_type(), bytes);
                },
                keep_going);
        } catch (const McpError&) {
            throw;
        } catch (const std::exception& e) {
            throw McpError(e.what());
        }
        // The flag tells our own stop from one with another cause, which is reported as
        // unreachable.
        if (result.outcome == TransferOutcome::Stopped && stopped) return false;
        if (result.outcome == TransferOutcome::TimedOut) return false;
        if (result.outcome != TransferOutcome::Completed) {
            throw McpError("The server at " + config_.url + " could not be reached: " +
                           redact(result.detail, config_.secrets));
        }
        // Without a session id a 404 is an ordinary HTTP error, reported below.
        if (result.status == 404 && !session_id_.empty()) {
            session_id_.clear();
            throw SessionLost("The server no longer knows the session");
        }
        if (result.status >= 300 || result.status < 200) {
            throw McpError("The server answered HTTP " + std::to_string(result.status) +
                           (error_body.empty() ? std::string() : ": " + redact(error_body, config_.secrets)));
        }
        if (const std::string id = transfer.response_header("Mcp-Session-Id"); !id.empty()) session_id_ = id;
        reader.finish();
        for (Json& answer : answers) incoming_.push_back(std::move(answer));
        return true;
    }

    // Starts a new session with the revision agreed before: initialize and
    // its notification, their answers dropped.
    void reinitialise(Clock::time_point deadline, const CancelCheck& cancel) {
        const Json params = initialize_params(version_.empty() ? PROTOCOL_VERSION : std::string_view(version_));
        const std::string saved = version_;
        // The initialize request goes out without the version header; the version is put back
        // afterwards for later posts.
        version_.clear();
        std::deque<Json> kept;
        // Messages already waiting are set aside: the initialize answer lands in the emptied queue
        // and is dropped with it after the swap back.
        kept.swap(incoming_);
        const bool ok = post(Json{{"jsonrpc", "2.0"}, {"id", "reinitialise"}, {"method", "initialize"}, {"params", params}},
                             deadline, cancel);
        incoming_.swap(kept);
        version_ = saved;
        if (!ok) throw McpError("The server did not take a new session in time");
        post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}}, deadline,
             cancel);
    }

    McpServerConfig config_;
    bool open_ = false;
    // Set from a response header, sent with later posts, empty when there is no session.
    std::string session_id_;
    std::string version_;
    // Requests sent but not posted yet; receive posts them oldest first.
    std::deque<Json> outgoing_;
    std::deque<Json> incoming_;
};

}  // namespace

std::unique_ptr<McpTransport> make_http_transport(const McpServerConfig& config) {
    return std::make_unique<McpHttpTransport>(config);
}

}  // namespace brenvik::mcp
