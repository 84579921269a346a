/*
 * Sends chat, model-list and plain JSON requests to an inference endpoint and turns the answers
 * into replies, id lists or a BrenvikClientError. chat_request normalises the messages, builds the
 * payload and hands one CurlTransfer to either the single-answer or the streaming reader; each
 * reader gives the transfer a body sink and a cancel check, then judges the outcome once the
 * transfer has ended. Server text quoted in errors and debug lines goes through _redact first. A
 * client holds nothing but its shared constant settings, and every request makes its own transfer.
 */
#include "inference/brenvik_client.h"

#include "core/logging.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/utf8.h"
#include "inference/brenvik_client_p.h"
#include "inference/curl_transfer_p.h"
#include "inference/line_splitter.h"
#include "inference/reply_parts_p.h"
#include "inference/url_text.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <unordered_set>

namespace brenvik {

namespace detail {

namespace {

const std::shared_ptr<spdlog::logger>& client_log() {
    // Made on the first call and shared by later ones, so no logger is created during static
    // initialisation.
    static const auto instance = logger("brenvik_studio.services.brenvik_client");
    return instance;
}

constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026

// What the client holds of a server's answer at most; past these it stops
// reading and fails.
constexpr std::size_t kMaxErrorBytes = 64u << 10;  // the body of an error answer (the rest is not read)
// 64u << 20 is 67108864 bytes. For a stream this counts the raw body, with its "data:" framing,
// and not just the text taken from it.
constexpr std::size_t kMaxReplyBytes = 64u << 20;  // a whole reply, streamed or not
constexpr std::size_t kBodyHeadBytes = 300;        // start of a body quoted in an error

// Appends what still fits below `cap`; true once the body is full.
bool append_capped(std::string& body, std::string_view bytes, std::size_t cap) {
    // The min keeps the unsigned subtraction from wrapping if the body is already past the cap.
    // With a cap of 300, 290 bytes held and 50 arriving, 10 are appended and the result is true.
    body.append(bytes.substr(0, cap - std::min(cap, body.size())));
    return body.size() >= cap;
}

// Body bytes as text: every undecodable byte becomes U+FFFD.
std::string utf8_text(std::string_view bytes) { return utf8_replace_invalid(bytes, Utf8Replacement::PerByte); }

// Text of a `content` value: a string, null, or a list of parts.
std::string content_text(const Json& content) {
    if (content.is_null()) return {};
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array()) {
        std::string out;
        for (const Json& part : content) {
            if (!part.is_object()) continue;
            const auto type = part.find("type");
            // A part without a type, or with a null one, counts as text; other types are left out.
            // A list holding a text part "a", an image part and an untyped part with text "b"
            // gives "ab".
            if (type != part.end() && !type->is_null() && !(type->is_string() && *type == "text")) continue;
            const auto text = part.find("text");
            if (text != part.end() && text->is_string()) out += text->get_ref<const std::string&>();
        }
        return out;
    }
    // A number, a boolean or an object is shown as its JSON text, so 7 becomes "7".
    return content.dump();
}

// choices[0][member] when it is an object.
const Json* first_choice_member(const Json& body, const char* member) {
    // The server decides the shape of the body, so each level is checked before it is entered. The
    // result points into `body` and must not be used after it is gone.
    if (!body.is_object()) return nullptr;
    const auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty()) return nullptr;
    const Json& choice = choices->front();
    if (!choice.is_object()) return nullptr;
    const auto inner = choice.find(member);
    if (inner == choice.end() || !inner->is_object()) return nullptr;
    return &*inner;
}

// choices[0][member].content as text; any other shape gives "".
std::string first_choice_text(const Json& body, const char* member) {
    const Json* inner = first_choice_member(body, member);
    if (inner == nullptr) return {};
    const auto content = inner->find("content");
    // A missing `content` and a null one both give "", as in a message that carries just tool
    // calls.
    return content == inner->end() ? std::string() : content_text(*content);
}

// What an answer's `error` member says: the `message` of an error object, or
// the member itself when it is a string (even an empty one).
std::optional<std::string> error_member_text(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto error = body.find("error");
    if (error == body.end()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    if (!error->is_object()) return std::nullopt;
    const auto message = error->find("message");
    // An error object without a usable message gives nullopt, not "", so that callers fall back to
    // showing more of the answer.
    if (message == error->end() || !json_truthy(*message)) return std::nullopt;
    return text_or_json(*message);
}

// An answer that is an error report rather than a reply: its `error` member
// is an object or a string (null and false, which some servers send beside a
// normal reply, are not).
bool reports_error(const Json& body) {
    if (!body.is_object()) return false;
    const auto error = body.find("error");
    // An error object counts even when it has no message; error_member_text finds nothing there,
    // and reported_error then quotes the object itself.
    return error != body.end() && (error->is_object() || error->is_string());
}

}  // namespace

// Keeps the order of the messages. JSON objects pass through unchecked, while any other JSON kind
// throws TypeError; chat_request calls this first, so a bad item fails before a transfer exists.
Json _normalize_messages(const ChatMessages& messages) {
    Json out = Json::array();
    for (const ChatItem& item : messages) {
        if (item.message()) {
            out.push_back(item.message()->to_openai());
        } else if (item.json().is_object()) {
            out.push_back(item.json());
        } else {
            throw TypeError("Unsupported message type: " + json_kind_name(item.json()) +
                            "; expected dict or Message");
        }
    }
    return out;
}

Headers _headers(const Settings& settings) {
    Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    // A line break pasted along with the key would otherwise end up inside the header. A key that
    // is blank after trimming sends no Authorization header at all.
    const std::string_view key = trim_ascii(settings.api_key);
    if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(key));
    return headers;
}

// Values in `options` win over those in the settings, and a setting absent from both is left out
// of the body so that the server's own default applies.
Json _build_payload(const Settings& s, const Json& messages, const RequestOptions& options) {
    Json body = Json::object();
    // An empty model name in the options counts as not given.
    body["model"] = options.model && !options.model->empty() ? *options.model : s.model;
    body["messages"] = messages;
    body["stream"] = options.stream;
    const std::optional<double> temperature = options.temperature ? options.temperature : s.temperature;
    // Tests whether a temperature is present, not its value, so 0.0 is sent.
    if (temperature) body["temperature"] = *temperature;
    const std::optional<std::int64_t> max_tokens = options.max_tokens ? options.max_tokens : s.max_tokens;
    // Zero means no limit and is not sent. Because the options win first, 0 there lifts a limit in
    // the settings: options 0 with settings 512 sends no `max_tokens`.
    if (max_tokens && *max_tokens != 0) body["max_tokens"] = *max_tokens;
    if (options.tools && options.tools->is_array() && !options.tools->empty()) {
        body["tools"] = *options.tools;
        if (s.provider_kind != ProviderKind::OLLAMA) body["tool_choice"] = "auto";
    }
    return body;
}

Timeouts _timeout(const Settings& settings) {
    double t = settings.request_timeout;
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // takes the default.
    if (!(t > 0.0)) t = 120.0;  // 0 (and anything unusable) means the default
    Timeouts timeouts;
    // Connecting gets at most 30 seconds even when replies may take long: a setting of 300 gives
    // 30 to connect and 300 to read, a setting of 10 gives 10 for both.
    timeouts.connect = std::min(30.0, t);
    timeouts.read = timeouts.write = timeouts.pool = t;
    return timeouts;
}

std::string _redact(const Settings& settings, std::string_view text) {
    return redact(strip_url_credentials(text), {settings.api_key});
}

std::string _extract_full_text(const Json& body) {
    return first_choice_text(body, "message");
}

std::string _delta_from_sse_obj(const Json& object) {
    return first_choice_text(object, "delta");
}

// Gives the payload of a "data:" line and nullopt for blank lines, comment lines starting with ':'
// and other fields. The space after the colon is optional: "data:x" and "data: x" both give "x".
// The result is a view into `line` and lasts no longer than the line does.
std::optional<std::string_view> _iter_sse_payloads(std::string_view line) {
    line = trim_ascii(line);
    if (line.empty() || line.front() == ':') return std::nullopt;
    constexpr std::string_view prefix = "data:";
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view payload = trim_ascii(line.substr(prefix.size()));
    if (payload.empty()) return std::nullopt;
    return payload;
}

namespace {

// `value` with every string (keys too) passed through `redact_text`; `changed`
// tells whether any of them held something to mask.
template <class Redact>
Json redact_strings(const Json& value, const Redact& redact_text, bool& changed) {
    // Rebuilds the value recursively, keeping its shape. `changed` is only ever switched on, so
    // the caller has to start it at false.
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        std::string masked = redact_text(text);
        changed = changed || masked != text;
        return masked;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(redact_strings(item, redact_text, changed));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) {
            out[redact_text(key)] = redact_strings(item, redact_text, changed);
        }
        return out;
    }
    // Numbers, booleans and null hold no text and are returned as they are.
    return value;
}

}  // namespace

std::string _error_message(const Settings& settings, long status, std::string_view body) {
    // Decoded first, redacted last: a secret written with JSON escapes
    // (\/ or \u0073k-...) only shows its real form once decoded.
    const std::string text = utf8_text(body);
    const std::optional<Json> parsed = json_parse(text);
    const auto redact_text = [&settings](std::string_view t) { return _redact(settings, t); };

    // The body is quoted as the server wrote it unless masking altered a decoded string; only then
    // is it replaced by the re-encoded, masked JSON.
    std::string fallback = text;
    if (parsed) {
        bool changed = false;
        const Json masked = redact_strings(*parsed, redact_text, changed);
        if (changed) fallback = json_dumps_line(masked);
    }
    // Run over the fallback in both cases, because a body that is not JSON has not been through
    // redact_strings.
    const std::string redacted = _redact(settings, fallback);
    const std::string_view stripped = trim_ascii(redacted);
    // Cut after redaction, so that the limit cannot split a secret into a piece that no longer
    // matches. The ellipsis is added only when something was really dropped.
    std::string snippet(utf8_prefix(stripped, 500));
    if (snippet.size() < stripped.size()) snippet += kEllipsis;

    if (parsed) {
        if (const std::optional<std::string> message = error_member_text(*parsed)) {
            // The server's own message replaces the body snippet and is not subject to its limit
            // of 500. It comes from the unmasked JSON and therefore needs its own redaction.
            snippet = _redact(settings, *message);
        }
    }

    std::string hint;
    if (status == 401 || status == 403) {
        hint = " (check your API key / authorization)";
    } else if (status == 404) {
        hint = " (check the endpoint URL and model name)";
    } else if (status == 429) {
        hint = " (rate limited; slow down or check quota)";
    } else if (status >= 300 && status < 400) {
        hint = " (redirects are not followed; check the endpoint URL)";
    }
    // A 401 whose body is {"error":{"message":"bad key"}} reads "HTTP 401 from inference endpoint
    // (check your API key / authorization): bad key".
    return "HTTP " + std::to_string(status) + " from inference endpoint" + hint + ": " + snippet;
}

// Accepts a list under "data" or "models", or a bare list, whose items are objects or plain
// strings. {"data":[{"id":"a"},{"id":"a"},{"name":"b"},"c"]} gives a, b, c. Any other shape gives
// an empty list, not an error.
std::vector<std::string> _parse_model_ids(const Json& body) {
    const Json* items = nullptr;
    if (body.is_object()) {
        for (const char* key : {"data", "models"}) {
            const auto it = body.find(key);
            if (it != body.end() && it->is_array()) {
                // The first key that holds a list is taken, even when that list is empty; the two
                // are not merged.
                items = &*it;
                break;
            }
        }
    } else if (body.is_array()) {
        items = &body;
    }
    std::vector<std::string> ids;
    if (!items) return ids;
    std::unordered_set<std::string> seen;
    for (const Json& item : *items) {
        std::optional<std::string> id;
        if (item.is_object()) {
            for (const char* key : {"id", "name", "model"}) {
                const auto it = item.find(key);
                // An empty or null "id" does not end the search, so the name further along can
                // still serve.
                if (it != item.end() && json_truthy(*it)) {
                    id = text_or_json(*it);
                    break;
                }
            }
        } else if (item.is_string()) {
            id = item.get<std::string>();
        }
        // The set stores its own copy before the string is moved out. Repeats are dropped and the
        // server's order is kept.
        if (id && seen.insert(*id).second) ids.push_back(std::move(*id));
    }
    return ids;
}


// Asks for a single token without streaming and ignores the text, since any reply that can be read
// proves the endpoint works. A BrenvikClientError becomes a failed result; other exceptions reach
// the caller.
std::pair<bool, std::string> _ping_via_chat(const BrenvikClient& client) {
    ChatOptions options;
    options.stream = false;
    options.max_tokens = 1;
    try {
        client.chat({Json{{"role", "user"}, {"content", "ping"}}}, options);
        return {true, "Connected (chat endpoint responded)."};
    } catch (const BrenvikClientError& e) {
        return {false, e.what()};
    }
}

namespace {

// A redirect is not followed and is no answer: it fails like an error status.
bool is_error_status(long status) { return status >= 300; }

// The body sinks throw this in the middle of a transfer, so the rest of an oversized reply is not
// read.
BrenvikClientError reply_too_large() {
    return BrenvikClientError(ClientErrorKind::PROTOCOL,
                              "Reply from inference endpoint is larger than 64 MB; stopped reading");
}

// The caller's cancel check; one that throws counts as "go on".
bool cancel_requested(const ChatOptions& options) noexcept {
    if (!options.cancel) return false;
    try {
        return options.cancel();
    } catch (...) {
        return false;
    }
}

// The request as a debug line, its messages only counted.
void log_request(const Settings& settings, const std::string& url, const Json& payload, std::size_t messages) {
    // Checked first because the payload is copied and written out below, which is costly for a
    // long conversation.
    if (!client_log()->should_log(spdlog::level::debug)) return;
    try {
        Json shown = payload;
        // Replaces the whole list in the copy, so the conversation itself does not reach the log.
        shown["messages"] = "<" + std::to_string(messages) + " msgs>";
        client_log()->debug("chat -> {} payload={}", _redact(settings, url), _redact(settings, json_dumps_line(shown)));
    } catch (const std::exception&) {
        // A debug line never stops a request.
    }
}

// The error for a transfer that failed below HTTP (no complete answer).
BrenvikClientError transport_error(const Settings& settings, const TransferResult& r, const std::string& url) {
    const std::string detail = _redact(settings, r.detail);
    switch (r.outcome) {
        case TransferOutcome::TimedOut:
            return BrenvikClientError(ClientErrorKind::TIMEOUT, "Request timed out after " +
                                                                    float_text(settings.request_timeout) + "s: " + detail);
        case TransferOutcome::ConnectFailed:
            return BrenvikClientError(ClientErrorKind::CONNECT,
                                      "Could not connect to " + _redact(settings, url) + ": " + detail);
        // Also takes a transfer that was stopped without the caller cancelling it.
        default:
            return BrenvikClientError(ClientErrorKind::TRANSPORT, "HTTP error contacting inference endpoint: " + detail);
    }
}

// The error a server reported inside an answer it sent as a success: the
// data of an error event or a body with an `error` member.
BrenvikClientError reported_error(const Settings& settings, std::string_view data) {
    // Decoded first, redacted last, as for an error status.
    const std::string text = utf8_text(data);
    std::string message = text;
    if (const std::optional<Json> parsed = json_parse(text)) {
        bool changed = false;
        const Json masked =
            redact_strings(*parsed, [&settings](std::string_view t) { return _redact(settings, t); }, changed);
        const auto member = [&masked](const char* key) -> const Json* {
            if (!masked.is_object()) return nullptr;
            const auto it = masked.find(key);
            return it == masked.end() ? nullptr : &*it;
        };
        if (const std::optional<std::string> said = error_member_text(masked)) {
            message = *said;
        } else if (const Json* top = member("message"); top != nullptr && top->is_string()) {
            message = top->get<std::string>();
        } else if (const Json* error = member("error"); error != nullptr && !error->is_null()) {
            message = json_dumps_line(*error);
        } else {
            message = json_dumps_line(masked);
        }
    }
    // Data that is not JSON skipped the masking above and is redacted here, before the cut.
    const std::string redacted = _redact(settings, message);
    const std::string_view stripped = trim_ascii(redacted);
    std::string shown(utf8_prefix(stripped, kMaxErrorBytes));
    if (shown.size() < stripped.size()) shown += kEllipsis;
    // The streaming reader passes empty data for an error event that carried none, and the report
    // still needs something to say.
    if (shown.empty()) shown = "(no message)";
    return BrenvikClientError(ClientErrorKind::REPORTED, "Error from inference endpoint: " + shown);
}

// One JSON answer: the assistant text of its first choice, its reasoning
// and its tool calls. A cancelled request ends at once with nothing (a reply
// cut short is no JSON answer).
ChatReply _chat_once_sync(const Settings& settings, const ChatOptions& options, CurlTransfer& transfer,
                            const std::string& url) {
    std::string body;
    bool error_body_full = false;
    bool cancelled = false;
    const TransferResult r = transfer.run(
        [&](long status, std::string_view bytes) {
            if (is_error_status(status)) {
                // Returning false ends the transfer. The flag records that the stop came from the
                // size limit, so the status can still be reported below.
                error_body_full = append_capped(body, bytes, kMaxErrorBytes);
                return !error_body_full;
            }
            // Tested before appending, so the body held never grows past the limit.
            if (body.size() + bytes.size() > kMaxReplyBytes) throw reply_too_large();
            body.append(bytes);
            return true;
        },
        [&] {
            // Remembered because the outcome Stopped alone does not say who stopped the transfer.
            cancelled = cancel_requested(options);
            return !cancelled;
        });
    // An error status is reported only with a complete body or one cut at its limit. If the
    // connection broke while the body was arriving, the transport error is reported instead.
    if (is_error_status(r.status) && (r.outcome == TransferOutcome::Completed || error_body_full)) {
        throw BrenvikClientError(ClientErrorKind::HTTP_STATUS, _error_message(settings, r.status, body), r.status);
    }
    // A cancel noticed after the last byte leaves the outcome at Completed, and the finished reply
    // is then returned as usual.
    if (cancelled && r.outcome == TransferOutcome::Stopped) return ChatReply{};
    if (r.outcome != TransferOutcome::Completed) throw transport_error(settings, r, url);
    const std::string text = utf8_text(body);
    const std::optional<Json> parsed = json_parse(text);
    if (!parsed) {
        // Redacted before cutting, so that a cut never leaves part of a secret behind.
        throw BrenvikClientError(ClientErrorKind::PROTOCOL, "Malformed JSON from endpoint: " +
                                 std::string(utf8_prefix(_redact(settings, text), 300)));
    }
    // Some servers send an error with a success status; without this test it would pass for an
    // empty answer.
    if (reports_error(*parsed)) throw reported_error(settings, text);
    ChatReply reply;
    // Models may put their thinking inside the answer text or in a member of its own. Both end up
    // in `reasoning`, the member first, and `text` keeps only the answer.
    auto [answer, thinking] = split_thinking(_extract_full_text(*parsed));
    reply.text = std::move(answer);
    if (const Json* message = first_choice_member(*parsed, "message")) {
        reply.reasoning = reasoning_member(*message);
        reply.tool_calls = message_tool_calls(*message);
    }
    reply.reasoning += thinking;
    return reply;
}

// Whether the first choice of a stream object gives a finish reason.
bool has_finish_reason(const Json& object) {
    if (!object.is_object()) return false;
    const auto choices = object.find("choices");
    if (choices == object.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) {
        return false;
    }
    // Ordinary stream objects often carry a null finish_reason, which does not count as one.
    const auto reason = choices->front().find("finish_reason");
    return reason != choices->front().end() && json_truthy(*reason);
}

// The lower-cased media type of a Content-Type value, without parameters.
std::string media_type(const std::string& content_type) {
    // "Text/Event-Stream; charset=utf-8" becomes "text/event-stream". Without a semicolon find
    // gives npos, and substr then takes the whole value.
    std::string media(trim_ascii(content_type.substr(0, content_type.find(';'))));
    // tolower is undefined for negative values, so each char goes through unsigned char first.
    std::transform(media.begin(), media.end(), media.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return media;
}

// The reading of one streamed reply: body bytes in, deltas out to the
// caller as each line completes, the text so far kept.
class StreamReply {
public:
    // Keeps references to all three arguments, which must outlive the reader.
    StreamReply(const Settings& settings, const ChatOptions& options, CurlTransfer& transfer)
        : settings_(settings), options_(options), transfer_(transfer) {}

    // The transfer's body sink.
    bool on_body(long status, std::string_view bytes) {
        // An error body is JSON or plain text, not events, so it is collected apart from the
        // stream and left for finish to report. As in every sink here, false stops the transfer.
        if (is_error_status(status)) {
            error_body_full_ = append_capped(error_body_, bytes, kMaxErrorBytes);
            return !error_body_full_;
        }
        if (body_bytes_ == 0) {
            // Only an event stream is read as one; anything else (an HTML
            // page from a proxy, say) is an error, not an empty answer.
            const std::string type = transfer_.content_type();
            const std::string media = media_type(type);
            // A server that sends no Content-Type gets the benefit of the doubt and is read as a
            // stream.
            if (!media.empty() && media != "text/event-stream") wrong_type_ = std::string(trim_ascii(type));
        }
        body_bytes_ += bytes.size();
        if (body_bytes_ > kMaxReplyBytes) throw reply_too_large();
        const bool head_full = append_capped(body_head_, bytes, kBodyHeadBytes);
        // With the wrong type nothing is parsed; reading goes on just until the 300 bytes quoted
        // in the error are there.
        if (wrong_type_) return !head_full;
        return splitter_.feed(bytes, [this](std::string_view line) { return on_line(line); });
    }

    // Looked at while the server is silent too, so that Stop is prompt.
    bool keep_going() {
        // Once set, `stopped_` is not cleared, so a cancel callback that later returns false does
        // not revive the reply.
        if (cancel_requested(options_)) stopped_ = true;
        return !stopped_;
    }

    // The reply once the transfer has ended, or the error it ended with.
    ChatReply finish(const TransferResult& r, const std::string& url) {
        // The order of the tests matters. Status and content type come first because they explain
        // why no events were read; cancellation comes before the outcome because a cancelled
        // transfer is no failure.
        if (is_error_status(r.status) && (r.outcome == TransferOutcome::Completed || error_body_full_)) {
            throw BrenvikClientError(ClientErrorKind::HTTP_STATUS, _error_message(settings_, r.status, error_body_),
                                     r.status);
        }
        if (wrong_type_) {
            throw BrenvikClientError(ClientErrorKind::PROTOCOL,
                                     "Unexpected response from inference endpoint (HTTP " + std::to_string(r.status) +
                                         ", content type " + _redact(settings_, *wrong_type_) + "): " + quoted_head());
        }
        // A cancelled stream returns the text received so far, unlike the single-answer request,
        // which returns nothing.
        if (cancelled()) return take();
        // After "[DONE]" the reader itself ended the transfer, so the outcome no longer says
        // anything about the reply.
        if (!done_) {
            if (r.outcome != TransferOutcome::Completed) throw transport_error(settings_, r, url);
            // The last line may lack its line break and would be lost here. It goes through
            // on_line like the others and can therefore still set `done_` or notice a cancel,
            // hence the second test.
            splitter_.finish([this](std::string_view line) { return on_line(line); });
            if (cancelled()) return take();
            // The stream ended right after "event: error", with neither data nor the blank line
            // that would have raised it.
            if (error_event_) throw reported_error(settings_, {});
        }
        // Catches a body without a single "data:" line, for example plain JSON sent with no
        // Content-Type, and quotes its start.
        if (!saw_data_) {
            throw BrenvikClientError(ClientErrorKind::PROTOCOL,
                                     "No data in the streamed response from inference endpoint (HTTP " +
                                         std::to_string(r.status) + "): " + quoted_head());
        }
        // A server that gives up (an overloaded or crashed backend) may end
        // the stream cleanly; that is no empty answer.
        if (text_.empty() && tool_calls_.empty() && !finish_reason_) {
            throw BrenvikClientError(ClientErrorKind::PROTOCOL, "The server closed the stream without an answer");
        }
        return take();
    }

private:
    // "[DONE]" sets `stopped_` as well, so `done_` is needed to tell a finished reply from a
    // cancelled one.
    bool cancelled() const { return stopped_ && !done_; }

    // The reply may be many megabytes: handed over, not copied.
    ChatReply take() {
        // Must run before the moves: text that think_ still holds back is delivered now, through
        // the same two functions that append to `text_` and `reasoning_`. Those members are moved
        // from afterwards, so take is good for one call.
        think_.finish([this](const std::string& t) { answer(t); }, [this](const std::string& t) { think(t); });
        ChatReply reply;
        reply.text = std::move(text_);
        reply.reasoning = std::move(reasoning_);
        reply.tool_calls = tool_calls_.calls();
        return reply;
    }

    void answer(const std::string& piece) {
        // Kept before it is passed on, so a callback that throws loses no text, and the pieces the
        // caller sees add up to the text returned.
        text_ += piece;
        pass_on(options_.on_chunk, piece);
    }
    void think(const std::string& piece) {
        reasoning_ += piece;
        pass_on(options_.on_reasoning, piece);
    }

    // Handles one line of the stream and returns false to stop reading. Events are not assembled:
    // an "event:" line only sets a flag, and every "data:" line is treated as a complete JSON
    // object.
    bool on_line(std::string_view line) {
        // Asked for each line as well, because one block of body bytes can hold many lines.
        if (cancel_requested(options_)) {
            stopped_ = true;
            return false;
        }
        const std::string_view field = trim_ascii(line);
        if (field.empty()) {
            // The end of an event: an error event that carried no data.
            if (error_event_) throw reported_error(settings_, {});
            return true;
        }
        constexpr std::string_view event_prefix = "event:";
        if (field.substr(0, event_prefix.size()) == event_prefix) {
            // Any other event name clears the flag, so a later ordinary event is not taken for an
            // error.
            error_event_ = trim_ascii(field.substr(event_prefix.size())) == "error";
            return true;
        }
        const auto payload_text = _iter_sse_payloads(line);
        if (!payload_text) return true;
        saw_data_ = true;
        if (error_event_) throw reported_error(settings_, *payload_text);
        if (*payload_text == "[DONE]") {
            // Both are set: `stopped_` ends the transfer through keep_going, and `done_` marks the
            // reply as complete.
            stopped_ = done_ = true;
            return false;
        }
        std::optional<Json> object = json_parse(*payload_text);
        if (!object) {
            // Undecodable bytes count as U+FFFD, as in the rest of the body text.
            object = json_parse(utf8_text(*payload_text));
            // A payload that is still no JSON is skipped, so one odd line does not cost the whole
            // reply. It has already counted as data, though.
            if (!object) return true;
        }
        if (reports_error(*object)) throw reported_error(settings_, *payload_text);
        // Remembered over the whole stream. It lets finish accept a reply without text or tool
        // calls when the server said that it ended on purpose.
        finish_reason_ = finish_reason_ || has_finish_reason(*object);
        if (const Json* delta = first_choice_member(*object, "delta")) {
            // Reasoning never mixes with the answer, and tool calls never
            // stream as text.
            if (const std::string reasoning = reasoning_member(*delta); !reasoning.empty()) think(reasoning);
            if (const auto calls = delta->find("tool_calls"); calls != delta->end()) {
                // Calls arrive in fragments over several objects and are joined by the assembler;
                // they become visible to the caller only in the final reply.
                tool_calls_.add(*calls);
                if (tool_calls_.bytes() > kMaxReplyBytes) throw reply_too_large();
            }
        }
        const std::string delta = _delta_from_sse_obj(*object);
        if (delta.empty()) return true;
        // Thinking written inside the answer text is separated here, so each piece reaches either
        // `answer` or `think`.
        think_.feed(delta, [this](const std::string& t) { answer(t); }, [this](const std::string& t) { think(t); });
        return true;
    }

    void pass_on(const std::function<void(const std::string&)>& sink, const std::string& delta) const {
        // The callbacks are optional. One that throws is logged and the reply goes on, because the
        // text is also returned at the end.
        if (!sink) return;
        try {
            sink(delta);
        } catch (const std::exception& e) {
            client_log()->error("on_chunk callback raised; continuing\n{}", _redact(settings_, e.what()));
        } catch (...) {
            client_log()->error("on_chunk callback raised; continuing\n(unknown exception)");
        }
    }

    // The first bytes of the body, quoted when it carried no stream.
    std::string quoted_head() const {
        const std::string head = _redact(settings_, utf8_text(body_head_));
        // Decoding can make the head longer: each undecodable byte becomes the three bytes of
        // U+FFFD, so 300 of them grow to 900. Hence the second cut to the limit.
        return std::string(utf8_prefix(trim_ascii(head), kBodyHeadBytes));
    }

    const Settings& settings_;
    const ChatOptions& options_;
    // Asked for the Content-Type when the first body bytes arrive.
    CurlTransfer& transfer_;
    std::string text_;
    std::string reasoning_;
    ToolCallAssembler tool_calls_;
    ThinkSplitter think_;
    std::string error_body_;
    std::string body_head_;
    // Bytes received under a success status; zero marks the first block, when the content type is
    // looked at.
    std::size_t body_bytes_ = 0;
    // Tells finish that the stop came from the size limit, so the error status is still reported.
    bool error_body_full_ = false;
    // Set by any "data:" line, whether or not its payload could be read.
    bool saw_data_ = false;
    bool finish_reason_ = false;  // a choice said why the reply ended
    bool error_event_ = false;    // within an event named "error"
    std::optional<std::string> wrong_type_;  // an unexpected Content-Type
    LineSplitter splitter_;
    bool stopped_ = false;  // by "[DONE]" or by cancellation
    bool done_ = false;     // by "[DONE]"
};

// A Server-Sent Events answer: the deltas joined.
ChatReply _chat_stream_sync(const Settings& settings, const ChatOptions& options, CurlTransfer& transfer,
                              const std::string& url) {
    // Has to outlive the transfer, since both callbacks write into it and finish judges what they
    // left behind.
    StreamReply reply(settings, options, transfer);
    const TransferResult r =
        transfer.run([&reply](long status, std::string_view bytes) { return reply.on_body(status, bytes); },
                     [&reply] { return reply.keep_going(); });
    return reply.finish(r, url);
}

// The common path of chat, chat_reply and achat. Messages and payload are prepared before the
// transfer is created, and the body is handed over by post before either reader starts the run.
// `log` controls just the debug line for the request.
ChatReply chat_request(const Settings& settings, const ChatMessages& messages, const ChatOptions& options,
                       bool log) {
    const Json normalized = _normalize_messages(messages);
    const Json payload = _build_payload(settings, normalized, options);
    const std::string url = settings.chat_completions_url();
    if (log) log_request(settings, url, payload, normalized.size());
    CurlTransfer transfer(url, _headers(settings), _timeout(settings));
    // Message texts may hold undecodable bytes (binary file contents): they
    // are sent as U+FFFD instead of failing the request.
    transfer.post(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    return options.stream ? _chat_stream_sync(settings, options, transfer, url)
                          : _chat_once_sync(settings, options, transfer, url);
}

// The outcome and the body as text together, because callers need the body of an error status as
// well.
struct ModelsAnswer {
    TransferResult result;
    std::string body;
};

// Does not turn an error status into an exception; the caller reads it from the result. An
// oversized list throws.
ModelsAnswer get_models(const Settings& settings) {
    ModelsAnswer answer;
    CurlTransfer transfer(settings.models_url(), _headers(settings), _timeout(settings));
    bool error_body_full = false;
    answer.result = transfer.run([&](long status, std::string_view bytes) {
        const std::size_t cap = status >= 300 ? kMaxErrorBytes : kMaxReplyBytes;
        if (status < 300 && answer.body.size() + bytes.size() > cap) {
            throw BrenvikClientError(ClientErrorKind::PROTOCOL,
                                     "Model list from inference endpoint is larger than 64 MB; stopped reading");
        }
        const bool full = append_capped(answer.body, bytes, cap);
        // Separates an error body cut at its limit, which is still useful, from other stops.
        error_body_full = full && status >= 300;
        return !full;
    });
    // An error body cut at its limit still counts as a complete answer.
    if (error_body_full && answer.result.outcome == TransferOutcome::Stopped) {
        answer.result.outcome = TransferOutcome::Completed;
    }
    // Decoded once here, so callers can parse or quote the body directly.
    answer.body = utf8_text(answer.body);
    return answer;
}

}  // namespace

}  // namespace detail

using detail::_redact;

BrenvikClient::BrenvikClient(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {
    // Refused here so that the other methods can use the settings without a null check.
    if (!settings_) throw InvalidArgumentError("BrenvikClient requires a Settings instance");
}

// Returns the answer text alone; reasoning and tool calls need chat_reply.
std::string BrenvikClient::chat(const ChatMessages& messages, const ChatOptions& options) const {
    return detail::chat_request(*settings_, messages, options, true).text;
}

ChatReply BrenvikClient::chat_reply(const ChatMessages& messages, const ChatOptions& options) const {
    return detail::chat_request(*settings_, messages, options, true);
}

// Messages and options are taken by value and moved into the task, so the caller's own may go
// away. The callbacks in `options` run on the task's thread, and an exception comes out of the
// future's get. Destroying the future waits for the request to end.
std::future<std::string> BrenvikClient::achat(ChatMessages messages, ChatOptions options) const {
    // Shares only the settings, so the future outlives this object safely.
    return std::async(std::launch::async, [settings = settings_, messages = std::move(messages),
                                           options = std::move(options)] {
        return detail::chat_request(*settings, messages, options, false).text;
    });
}

// An empty list can mean a failed request as well as a server without models; check_connection
// tells them apart.
std::vector<std::string> BrenvikClient::list_models() const {
    const Settings& s = *settings_;
    try {
        const detail::ModelsAnswer answer = detail::get_models(s);
        const detail::TransferResult& r = answer.result;
        if (r.outcome != detail::TransferOutcome::Completed) {
            detail::client_log()->debug("list_models transport error: {}", _redact(s, r.detail));
            return {};
        }
        if (r.status >= 300) {
            detail::client_log()->debug("list_models HTTP {}: {}", r.status,
                                        std::string(utf8_prefix(_redact(s, answer.body), 200)));
            return {};
        }
        const std::optional<Json> parsed = json_parse(answer.body);
        if (!parsed) return {};
        return detail::_parse_model_ids(*parsed);
    } catch (const std::exception& e) {
        detail::client_log()->debug("list_models transport error: {}", _redact(s, e.what()));
        return {};
    }
}

bool same_model(const std::string& listed, const std::string& wanted) {
    // A name without a tag stands for its ":latest" tag, in either direction: "llama3" matches
    // "llama3:latest" but not "llama3:8b".
    return listed == wanted || listed == wanted + ":latest" || wanted == listed + ":latest";
}

bool serves_model(const std::vector<std::string>& models, const std::string& model) {
    return std::any_of(models.begin(), models.end(), [&model](const std::string& listed) { return same_model(listed, model); });
}

std::pair<bool, std::string> BrenvikClient::test_connection() const {
    ConnectionCheck check = check_connection();
    return {check.ok, std::move(check.message)};
}

// Asks for the model list and judges the answer step by step: first whether the transfer
// completed, then the HTTP status, then the models. Failures of the list request come back as a
// message and not as an exception.
ConnectionCheck BrenvikClient::check_connection() const {
    const Settings& s = *settings_;
    const std::string endpoint = _redact(s, s.endpoint);
    const auto failed = [](std::string message) {
        ConnectionCheck check;
        check.message = std::move(message);
        return check;
    };
    detail::ModelsAnswer answer;
    try {
        answer = detail::get_models(s);
    } catch (const std::exception& e) {
        return failed("Connection error: " + _redact(s, e.what()));
    }
    const detail::TransferResult& r = answer.result;
    switch (r.outcome) {
        case detail::TransferOutcome::ConnectFailed:
            return failed("Cannot connect to " + endpoint + ": " + _redact(s, r.detail));
        case detail::TransferOutcome::TimedOut:
            return failed("Connection to " + endpoint + " timed out");
        case detail::TransferOutcome::Completed:
            break;
        default:
            return failed("Connection error: " + _redact(s, r.detail));
    }
    if (r.status < 300) {
        const std::optional<Json> parsed = json_parse(answer.body);
        ConnectionCheck check;
        check.ok = true;
        // A success status is enough to count as connected, so an answer that is not JSON simply
        // lists no models.
        check.models = parsed ? detail::_parse_model_ids(*parsed) : std::vector<std::string>{};
        // Returns before the model is compared: an empty list gives no ground for saying that the
        // configured one is not served.
        if (check.models.empty()) {
            check.message = "Connected (no models listed).";
            return check;
        }
        std::string shown;
        // Shows at most five names. Seven models a to g read "a, b, c, d, e" followed by an
        // ellipsis.
        for (std::size_t i = 0; i < check.models.size() && i < 5; ++i) {
            if (i > 0) shown += ", ";
            shown += check.models[i];
        }
        if (check.models.size() > 5) shown += detail::kEllipsis;
        // A server that answers but does not know the model fails every chat.
        check.model_served = s.model.empty() || serves_model(check.models, s.model);
        check.message = check.model_served
                            ? "Connected. Models: " + shown
                            : "Connected, but this server does not serve " + s.model + ". It serves: " + shown;
        return check;
    }
    if (r.status == 401 || r.status == 403) return failed("Authentication failed (check your API key).");
    if (r.status == 404) {
        // A server may offer chat without a model list, so a 404 here is settled by a real chat
        // request. Its result and message replace those of the list.
        auto [ok, message] = detail::_ping_via_chat(*this);
        ConnectionCheck check = failed(std::move(message));
        check.ok = ok;
        return check;
    }
    return failed(detail::_error_message(s, r.status, answer.body));
}

void BrenvikClient::open_http_library() { detail::open_curl(); }

std::optional<Json> BrenvikClient::fetch_json(const std::string& url, const std::optional<Json>& body,
                                              double timeout_seconds, const std::function<bool()>& cancel) const {
    // Drops the status, so nullopt covers a failed transfer, an error status and a body that is
    // not JSON alike; fetch keeps them apart.
    return fetch(url, body, timeout_seconds, cancel).json;
}

// A success status with valid JSON fills both members of the result, while an error status or
// unreadable JSON leaves just the status. A transfer that did not complete gives a default
// Fetched, as does a standard exception, so neither reaches the caller.
BrenvikClient::Fetched BrenvikClient::fetch(const std::string& url, const std::optional<Json>& body,
                                            double timeout_seconds, const std::function<bool()>& cancel) const {
    const Settings& s = *settings_;
    try {
        detail::Timeouts timeouts = detail::_timeout(s);
        // The argument can shorten the configured timeouts but not extend them. With a setting of
        // 120, a value of 5 gives 5 for both, and 200 leaves 30 to connect and 120 to read.
        timeouts.connect = std::min(timeouts.connect, timeout_seconds);
        timeouts.read = timeouts.write = timeouts.pool = std::min(timeouts.read, timeout_seconds);
        detail::CurlTransfer transfer(url, detail::_headers(s), timeouts);
        if (body) transfer.post(body->dump(-1, ' ', false, Json::error_handler_t::replace));
        constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;  // server facts are small
        std::string bytes;
        // Made only to carry the callback into cancel_requested, which treats a missing or
        // throwing one as "go on".
        ChatOptions stop;
        stop.cancel = cancel;
        const detail::TransferResult r = transfer.run(
            [&bytes](long, std::string_view chunk) {
                bytes.append(chunk);
                // Going over 4194304 bytes stops the transfer, which then counts as no answer
                // below; a cut body is not parsed.
                return bytes.size() <= kMaxBytes;
            },
            [&stop] { return !detail::cancel_requested(stop); });
        if (r.outcome != detail::TransferOutcome::Completed) {
            detail::client_log()->debug("fetch {}: no answer {}", _redact(s, url), _redact(s, r.detail));
            return {};
        }
        Fetched fetched;
        fetched.status = r.status;
        if (r.status < 200 || r.status >= 300) {
            detail::client_log()->debug("fetch {}: HTTP {}", _redact(s, url), r.status);
            return fetched;
        }
        // The third argument turns parse exceptions off, so malformed text gives a discarded value
        // and `json` stays unset.
        Json parsed = Json::parse(detail::utf8_text(bytes), nullptr, false);
        if (!parsed.is_discarded()) fetched.json = std::move(parsed);
        return fetched;
    } catch (const std::exception& e) {
        detail::client_log()->debug("fetch {} failed: {}", _redact(s, url), _redact(s, e.what()));
        return {};
    }
}

}  // namespace brenvik
