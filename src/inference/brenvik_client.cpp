#include "inference/brenvik_client.h"

#include "core/logging.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/utf8.h"
#include "inference/line_splitter.h"
#include "inference/url_text.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_set>

namespace brenvik {

namespace {

const std::shared_ptr<spdlog::logger>& client_log() {
    static const auto instance = logger("brenvik_studio.services.brenvik_client");
    return instance;
}

using Clock = std::chrono::steady_clock;

constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr int kPollMs = 20;  // how often a silent transfer is looked at (Stop waits at most this long)

// What the client holds of a server's answer at most; past these it stops
// reading and fails.
constexpr std::size_t kMaxErrorBytes = 64u << 10;  // the body of an error answer (the rest is not read)
constexpr std::size_t kMaxReplyBytes = 64u << 20;  // a whole reply, streamed or not
constexpr std::size_t kBodyHeadBytes = 300;        // start of a body quoted in an error

// Appends what still fits below `cap`; true once the body is full.
bool append_capped(std::string& body, std::string_view bytes, std::size_t cap) {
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
            if (type != part.end() && !type->is_null() && !(type->is_string() && *type == "text")) continue;
            const auto text = part.find("text");
            if (text != part.end() && text->is_string()) out += text->get_ref<const std::string&>();
        }
        return out;
    }
    return content.dump();
}

// choices[0][member].content as text; any other shape gives "".
std::string first_choice_text(const Json& body, const char* member) {
    if (!body.is_object()) return {};
    const auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty()) return {};
    const Json& choice = choices->front();
    if (!choice.is_object()) return {};
    const auto inner = choice.find(member);
    if (inner == choice.end() || !inner->is_object()) return {};
    const auto content = inner->find("content");
    return content == inner->end() ? std::string() : content_text(*content);
}


enum class Outcome { Completed, Stopped, TimedOut, ConnectFailed, Failed };

struct TransferResult {
    Outcome outcome = Outcome::Failed;
    long status = 0;
    std::string detail;  // the HTTP layer's own description, not yet redacted
};

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One HTTP request on its own connection, closed when the object goes. The
// transfer is driven here (multi interface) so that silence can be timed per
// read and a cancel check can run while nothing arrives.
class Transfer {
public:
    // Receives body bytes with the status; false stops reading.
    using BodySink = std::function<bool(long status, std::string_view bytes)>;
    // Asked at least every kPollMs while waiting; false stops the transfer.
    using KeepGoing = std::function<bool()>;

    Transfer(const std::string& url, const Headers& headers, const Timeouts& timeouts)
        : silence_limit_(std::max(timeouts.read, timeouts.write)) {
        static std::once_flag init;
        std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        easy_.reset(curl_easy_init());
        multi_.reset(curl_multi_init());
        if (!easy_ || !multi_) return;
        error_[0] = '\0';
        curl_slist* list = nullptr;
        for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
        list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
        header_list_.reset(list);

        CURL* h = easy_.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_.get());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(timeouts.connect));
        curl_easy_setopt(h, CURLOPT_USERAGENT, ("BrenvikStudioQt/" + APP_VERSION).c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void post(std::string body) {
        body_ = std::move(body);
        if (!easy_) return;
        curl_easy_setopt(easy_.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }

    TransferResult run(const BodySink& sink, const KeepGoing& keep_going = {}) {
        TransferResult result;
        if (!easy_ || !multi_ || !header_list_) {
            result.detail = "could not set up the HTTP client";
            return result;
        }
        sink_ = &sink;
        CURL* h = easy_.get();
        curl_multi_add_handle(multi_.get(), h);
        auto last_activity = Clock::now();
        curl_off_t last_progress = -1;
        CURLcode code = CURLE_OK;
        bool finished = false;
        while (true) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi_.get(), &running);
            if (mc != CURLM_OK) {
                result.detail = curl_multi_strerror(mc);
                break;
            }
            if (stopped_ || failure_) {
                result.outcome = Outcome::Stopped;
                break;
            }
            if (running == 0) {
                int queued = 0;
                while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
                    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
                }
                finished = true;
                break;
            }
            if (keep_going && !keep_going()) {
                result.outcome = Outcome::Stopped;
                break;
            }
            const curl_off_t progress = progress_bytes();
            const auto now = Clock::now();
            if (progress != last_progress) {
                last_progress = progress;
                last_activity = now;
            } else if (std::chrono::duration<double>(now - last_activity).count() > silence_limit_) {
                result.outcome = Outcome::TimedOut;
                result.detail = "no data from the server for " + float_text(silence_limit_) + " seconds";
                break;
            }
            curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr);
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
        curl_multi_remove_handle(multi_.get(), h);
        sink_ = nullptr;
        if (failure_) std::rethrow_exception(failure_);
        if (finished) classify(code, result);
        return result;
    }

    // The response's Content-Type (empty when none was sent); valid once
    // body bytes arrive.
    std::string content_type() const {
        const char* type = nullptr;
        if (easy_) curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_TYPE, &type);
        return type != nullptr ? std::string(type) : std::string();
    }

private:
    static long to_ms(double seconds) { return std::max(1L, static_cast<long>(std::ceil(seconds * 1000.0))); }

    curl_off_t progress_bytes() const {
        curl_off_t down = 0, up = 0;
        long header = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(easy_.get(), CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(easy_.get(), CURLINFO_HEADER_SIZE, &header);
        return down + up + header;
    }

    void classify(CURLcode code, TransferResult& result) const {
        switch (code) {
            case CURLE_OK:
                result.outcome = Outcome::Completed;
                return;
            case CURLE_OPERATION_TIMEDOUT:
                result.outcome = Outcome::TimedOut;
                break;
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
                result.outcome = Outcome::ConnectFailed;
                break;
            default:
                result.outcome = Outcome::Failed;
                break;
        }
        result.detail = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(code));
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t total = size * count;
        try {
            if (self->status_ == 0) curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &self->status_);
            if ((*self->sink_)(self->status_, std::string_view(data, total))) return total;
            self->stopped_ = true;
        } catch (...) {
            // Never let an exception cross libcurl; rethrown by run().
            self->failure_ = std::current_exception();
        }
        return 0;  // ends the transfer
    }

    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::unique_ptr<curl_slist, SlistDeleter> header_list_;
    std::string body_;
    char error_[CURL_ERROR_SIZE] = {};
    double silence_limit_;
    const BodySink* sink_ = nullptr;
    long status_ = 0;
    bool stopped_ = false;
    std::exception_ptr failure_;
};

}  // namespace

BrenvikClient::BrenvikClient(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {
    if (!settings_) throw InvalidArgumentError("BrenvikClient requires a Settings instance");
}

Json BrenvikClient::_normalize_messages(const ChatMessages& messages) {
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

Headers BrenvikClient::_headers() const {
    Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    const std::string_view key = trim_ascii(settings_->api_key);
    if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(key));
    return headers;
}

Json BrenvikClient::_build_payload(const Json& messages, const RequestOptions& options) const {
    const Settings& s = *settings_;
    Json body = Json::object();
    body["model"] = options.model && !options.model->empty() ? *options.model : s.model;
    body["messages"] = messages;
    body["stream"] = options.stream;
    const std::optional<double> temperature = options.temperature ? options.temperature : s.temperature;
    if (temperature) body["temperature"] = *temperature;
    const std::optional<std::int64_t> max_tokens = options.max_tokens ? options.max_tokens : s.max_tokens;
    if (max_tokens && *max_tokens != 0) body["max_tokens"] = *max_tokens;
    if (options.tools && options.tools->is_array() && !options.tools->empty()) {
        body["tools"] = *options.tools;
        if (s.provider_kind != ProviderKind::OLLAMA) body["tool_choice"] = "auto";
    }
    return body;
}

Timeouts BrenvikClient::_timeout() const {
    double t = settings_->request_timeout;
    if (!(t > 0.0)) t = 120.0;  // 0 (and anything unusable) means the default
    Timeouts timeouts;
    timeouts.connect = std::min(30.0, t);
    timeouts.read = timeouts.write = timeouts.pool = t;
    return timeouts;
}

std::string BrenvikClient::_redact(std::string_view text) const {
    return redact(strip_url_credentials(text), {settings_->api_key});
}

std::string BrenvikClient::_extract_full_text(const Json& body) {
    return first_choice_text(body, "message");
}

std::string BrenvikClient::_delta_from_sse_obj(const Json& object) {
    return first_choice_text(object, "delta");
}

std::optional<std::string_view> BrenvikClient::_iter_sse_payloads(std::string_view line) {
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
    return value;
}

}  // namespace

std::string BrenvikClient::_error_message(long status, std::string_view body) const {
    // Decoded first, redacted last: a secret written with JSON escapes
    // (\/ or \u0073k-...) only shows its real form once decoded.
    const std::string text = utf8_text(body);
    const std::optional<Json> parsed = json_parse(text);
    const auto redact_text = [this](std::string_view t) { return _redact(t); };

    std::string fallback = text;
    if (parsed) {
        bool changed = false;
        const Json masked = redact_strings(*parsed, redact_text, changed);
        if (changed) fallback = json_dumps_line(masked);
    }
    const std::string redacted = _redact(fallback);
    const std::string_view stripped = trim_ascii(redacted);
    std::string snippet(utf8_prefix(stripped, 500));
    if (snippet.size() < stripped.size()) snippet += kEllipsis;

    if (parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end()) {
            if (error->is_object()) {
                const auto message = error->find("message");
                if (message != error->end() && json_truthy(*message)) snippet = _redact(text_or_json(*message));
            } else if (error->is_string()) {
                snippet = _redact(error->get<std::string>());
            }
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
    return "HTTP " + std::to_string(status) + " from inference endpoint" + hint + ": " + snippet;
}

std::vector<std::string> BrenvikClient::_parse_model_ids(const Json& body) {
    const Json* items = nullptr;
    if (body.is_object()) {
        for (const char* key : {"data", "models"}) {
            const auto it = body.find(key);
            if (it != body.end() && it->is_array()) {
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
                if (it != item.end() && json_truthy(*it)) {
                    id = text_or_json(*it);
                    break;
                }
            }
        } else if (item.is_string()) {
            id = item.get<std::string>();
        }
        if (id && seen.insert(*id).second) ids.push_back(std::move(*id));
    }
    return ids;
}

std::string BrenvikClient::chat(const ChatMessages& messages, const ChatOptions& options) const {
    return chat_impl(messages, options, true);
}

std::future<std::string> BrenvikClient::achat(ChatMessages messages, ChatOptions options) const {
    // The copy shares only the settings, so the future outlives this object safely.
    return std::async(std::launch::async, [self = *this, messages = std::move(messages),
                                           options = std::move(options)] {
        return self.chat_impl(messages, options, false);
    });
}

std::string BrenvikClient::chat_impl(const ChatMessages& messages, const ChatOptions& options,
                                     bool log_request) const {
    const Json normalized = _normalize_messages(messages);
    const Json payload = _build_payload(normalized, options);
    const std::string url = settings_->chat_completions_url();
    const Timeouts timeouts = _timeout();
    const std::string stored_timeout = float_text(settings_->request_timeout);

    const auto should_cancel = [&options]() noexcept {
        if (!options.cancel) return false;
        try {
            return options.cancel();
        } catch (...) {
            return false;
        }
    };

    if (log_request && client_log()->should_log(spdlog::level::debug)) {
        try {
            Json shown = payload;
            shown["messages"] = "<" + std::to_string(normalized.size()) + " msgs>";
            client_log()->debug("chat -> {} payload={}", _redact(url), _redact(json_dumps_line(shown)));
        } catch (const std::exception&) {
            // A debug line never stops a request.
        }
    }

    Transfer transfer(url, _headers(), timeouts);
    // Message texts may hold undecodable bytes (binary file contents): they
    // are sent as U+FFFD instead of failing the request.
    transfer.post(payload.dump(-1, ' ', false, Json::error_handler_t::replace));

    const auto fail = [&](const TransferResult& r) -> BrenvikClientError {
        const std::string detail = _redact(r.detail);
        switch (r.outcome) {
            case Outcome::TimedOut:
                return BrenvikClientError("Request timed out after " + stored_timeout + "s: " + detail);
            case Outcome::ConnectFailed:
                return BrenvikClientError("Could not connect to " + _redact(url) + ": " + detail);
            default:
                return BrenvikClientError("HTTP error contacting inference endpoint: " + detail);
        }
    };

    // A redirect is not followed and is no answer: it fails like an error status.
    const auto is_error_status = [](long status) { return status >= 300; };
    const auto too_large = [] {
        return BrenvikClientError("Reply from inference endpoint is larger than 64 MB; stopped reading");
    };

    if (!options.stream) {
        std::string body;
        bool error_body_full = false;
        const TransferResult r = transfer.run([&](long status, std::string_view bytes) {
            if (is_error_status(status)) {
                error_body_full = append_capped(body, bytes, kMaxErrorBytes);
                return !error_body_full;
            }
            if (body.size() + bytes.size() > kMaxReplyBytes) throw too_large();
            body.append(bytes);
            return true;
        });
        if (is_error_status(r.status) && (r.outcome == Outcome::Completed || error_body_full)) {
            throw BrenvikClientError(_error_message(r.status, body));
        }
        if (r.outcome != Outcome::Completed) throw fail(r);
        const std::string text = utf8_text(body);
        const std::optional<Json> parsed = json_parse(text);
        if (!parsed) {
            // Redacted before cutting, so that a cut never leaves part of a secret behind.
            throw BrenvikClientError("Malformed JSON from endpoint: " +
                                     std::string(utf8_prefix(_redact(text), 300)));
        }
        return _extract_full_text(*parsed);
    }

    std::string text;
    std::string error_body;
    std::string body_head;  // the first bytes of the body, quoted when it carried no stream
    std::size_t body_bytes = 0;
    bool error_body_full = false;
    bool saw_data = false;
    std::optional<std::string> wrong_type;  // an unexpected Content-Type
    detail::LineSplitter splitter;
    bool stopped = false;  // by "[DONE]" or by cancellation

    const auto on_line = [&](std::string_view line) {
        if (should_cancel()) {
            stopped = true;
            return false;
        }
        const auto payload_text = _iter_sse_payloads(line);
        if (!payload_text) return true;
        saw_data = true;
        if (*payload_text == "[DONE]") {
            stopped = true;
            return false;
        }
        std::optional<Json> object = json_parse(*payload_text);
        if (!object) {
            // Undecodable bytes count as U+FFFD, as in the rest of the body text.
            object = json_parse(utf8_text(*payload_text));
            if (!object) return true;
        }
        const std::string delta = _delta_from_sse_obj(*object);
        if (delta.empty()) return true;
        text += delta;
        if (options.on_chunk) {
            try {
                options.on_chunk(delta);
            } catch (const std::exception& e) {
                client_log()->error("on_chunk callback raised; continuing\n{}", _redact(e.what()));
            } catch (...) {
                client_log()->error("on_chunk callback raised; continuing\n(unknown exception)");
            }
        }
        return true;
    };

    const TransferResult r = transfer.run(
        [&](long status, std::string_view bytes) {
            if (is_error_status(status)) {
                error_body_full = append_capped(error_body, bytes, kMaxErrorBytes);
                return !error_body_full;
            }
            if (body_bytes == 0) {
                // Only an event stream is read as one; anything else (an HTML
                // page from a proxy, say) is an error, not an empty answer.
                const std::string type = transfer.content_type();
                std::string media = type.substr(0, type.find(';'));
                media = std::string(trim_ascii(media));
                std::transform(media.begin(), media.end(), media.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (!media.empty() && media != "text/event-stream") wrong_type = std::string(trim_ascii(type));
            }
            body_bytes += bytes.size();
            if (body_bytes > kMaxReplyBytes) throw too_large();
            const bool head_full = append_capped(body_head, bytes, kBodyHeadBytes);
            if (wrong_type) return !head_full;
            return splitter.feed(bytes, on_line);
        },
        [&] {
            // Looked at while the server is silent too, so that Stop is prompt.
            if (should_cancel()) stopped = true;
            return !stopped;
        });

    const auto quoted_head = [&] {
        const std::string head = _redact(utf8_text(body_head));
        return std::string(utf8_prefix(trim_ascii(head), kBodyHeadBytes));
    };
    if (is_error_status(r.status) && (r.outcome == Outcome::Completed || error_body_full)) {
        throw BrenvikClientError(_error_message(r.status, error_body));
    }
    if (wrong_type) {
        throw BrenvikClientError("Unexpected response from inference endpoint (HTTP " + std::to_string(r.status) +
                                 ", content type " + _redact(*wrong_type) + "): " + quoted_head());
    }
    if (stopped) return text;
    if (r.outcome != Outcome::Completed) throw fail(r);
    splitter.finish(on_line);
    if (!saw_data && !stopped) {
        throw BrenvikClientError("No data in the streamed response from inference endpoint (HTTP " +
                                 std::to_string(r.status) + "): " + quoted_head());
    }
    return text;
}

namespace {

struct ModelsAnswer {
    TransferResult result;
    std::string body;
};

ModelsAnswer get_models(const BrenvikClient& client) {
    ModelsAnswer answer;
    Transfer transfer(client.settings()->models_url(), client._headers(), client._timeout());
    bool error_body_full = false;
    answer.result = transfer.run([&](long status, std::string_view bytes) {
        const std::size_t cap = status >= 300 ? kMaxErrorBytes : kMaxReplyBytes;
        if (status < 300 && answer.body.size() + bytes.size() > cap) {
            throw BrenvikClientError("Model list from inference endpoint is larger than 64 MB; stopped reading");
        }
        const bool full = append_capped(answer.body, bytes, cap);
        error_body_full = full && status >= 300;
        return !full;
    });
    // An error body cut at its limit still counts as a complete answer.
    if (error_body_full && answer.result.outcome == Outcome::Stopped) answer.result.outcome = Outcome::Completed;
    answer.body = utf8_text(answer.body);
    return answer;
}

}  // namespace

std::vector<std::string> BrenvikClient::list_models() const {
    try {
        const ModelsAnswer answer = get_models(*this);
        const TransferResult& r = answer.result;
        if (r.outcome != Outcome::Completed) {
            client_log()->debug("list_models transport error: {}", _redact(r.detail));
            return {};
        }
        if (r.status >= 300) {
            client_log()->debug("list_models HTTP {}: {}", r.status, std::string(utf8_prefix(_redact(answer.body), 200)));
            return {};
        }
        const std::optional<Json> parsed = json_parse(answer.body);
        if (!parsed) return {};
        return _parse_model_ids(*parsed);
    } catch (const std::exception& e) {
        client_log()->debug("list_models transport error: {}", _redact(e.what()));
        return {};
    }
}

std::pair<bool, std::string> BrenvikClient::test_connection() const {
    const std::string endpoint = _redact(settings_->endpoint);
    ModelsAnswer answer;
    try {
        answer = get_models(*this);
    } catch (const std::exception& e) {
        return {false, "Connection error: " + _redact(e.what())};
    }
    const TransferResult& r = answer.result;
    switch (r.outcome) {
        case Outcome::ConnectFailed:
            return {false, "Cannot connect to " + endpoint + ": " + _redact(r.detail)};
        case Outcome::TimedOut:
            return {false, "Connection to " + endpoint + " timed out"};
        case Outcome::Completed:
            break;
        default:
            return {false, "Connection error: " + _redact(r.detail)};
    }
    if (r.status < 300) {
        const std::optional<Json> parsed = json_parse(answer.body);
        const std::vector<std::string> ids = parsed ? _parse_model_ids(*parsed) : std::vector<std::string>{};
        if (ids.empty()) return {true, "Connected (no models listed)."};
        std::string shown;
        for (std::size_t i = 0; i < ids.size() && i < 5; ++i) {
            if (i > 0) shown += ", ";
            shown += ids[i];
        }
        return {true, "Connected. Models: " + shown + (ids.size() > 5 ? kEllipsis : "")};
    }
    if (r.status == 401 || r.status == 403) return {false, "Authentication failed (check your API key)."};
    if (r.status == 404) return _ping_via_chat();
    return {false, _error_message(r.status, answer.body)};
}

std::pair<bool, std::string> BrenvikClient::_ping_via_chat() const {
    ChatOptions options;
    options.stream = false;
    options.max_tokens = 1;
    try {
        chat({Json{{"role", "user"}, {"content", "ping"}}}, options);
        return {true, "Connected (chat endpoint responded)."};
    } catch (const BrenvikClientError& e) {
        return {false, e.what()};
    }
}

std::optional<Json> BrenvikClient::fetch_json(const std::string& url, const std::optional<Json>& body,
                                              double timeout_seconds) const {
    try {
        Timeouts timeouts = _timeout();
        timeouts.connect = std::min(timeouts.connect, timeout_seconds);
        timeouts.read = timeouts.write = timeouts.pool = std::min(timeouts.read, timeout_seconds);
        Transfer transfer(url, _headers(), timeouts);
        if (body) transfer.post(body->dump(-1, ' ', false, Json::error_handler_t::replace));
        constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;  // server facts are small
        std::string bytes;
        const TransferResult r = transfer.run([&bytes](long, std::string_view chunk) {
            bytes.append(chunk);
            return bytes.size() <= kMaxBytes;
        });
        if (r.outcome != Outcome::Completed || r.status < 200 || r.status >= 300) {
            client_log()->debug("fetch_json {}: HTTP {} {}", _redact(url), r.status, _redact(r.detail));
            return std::nullopt;
        }
        Json parsed = Json::parse(utf8_text(bytes), nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    } catch (const std::exception& e) {
        client_log()->debug("fetch_json {} failed: {}", _redact(url), _redact(e.what()));
        return std::nullopt;
    }
}

}  // namespace brenvik
