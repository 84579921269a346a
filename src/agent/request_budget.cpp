/*
 * Finds out how many tokens a model's window holds and fits a conversation into it. window() goes
 * from the user's setting through remembered and stored answers to a probe of the server, and uses
 * a fixed fallback when none of them gives a size. reply_reserve() and prompt_budget() then split
 * the window between answer and prompt. fit() turns the rows into wire messages in units, drops
 * old units and finally shortens tool results until the estimate fits. The mutex guards the
 * remembered windows, the failed probes and the time of the last forget(), and it is not held
 * while a server is asked.
 */
#include "agent/request_budget.h"

#include "agent/tool_protocol.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "inference/brenvik_client.h"
#include "inference/url_text.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <optional>
#include <utility>

namespace brenvik {

namespace {

const std::shared_ptr<spdlog::logger>& budget_log() {
    static const auto instance = logger("brenvik_studio.agent");
    return instance;
}

constexpr std::int64_t kMaxSaneWindow = 100'000'000;

// Gives 0 for anything that is no usable window: text, null, zero, a negative number or one above
// the limit. 8192 and 8192.5 both give 8192.
std::int64_t positive(const Json& value) {
    std::int64_t n = 0;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        n = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        n = static_cast<std::int64_t>(value.get<double>());
    }
    return n > 0 && n <= kMaxSaneWindow ? n : 0;
}

// The pointer leads into `object` and is valid only as long as that is. A non-object and a missing
// key both give null, so lookups can be tested in one condition.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

using Cancel = std::function<bool()>;

// An absent callback and one that throws both count as not cancelled.
bool cancelled(const Cancel& cancel) {
    try {
        return cancel && cancel();
    } catch (...) {
        return false;
    }
}

// Whether an answer with this status says what the server has (a route it
// lacks included), rather than that it could not or would not tell.
bool tells(long status) {
    // A 404 tells, since the server lacks that route and will go on lacking it. 401, 403, 408, 429
    // and 5xx do not. The difference decides whether window() remembers that no window is known or
    // asks again later.
    if (status >= 200 && status < 300) return true;
    return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 429;
}

using Fetched = BrenvikClient::Fetched;

struct Question {
    std::string url;
    std::optional<Json> body;
};

// Asks both questions at once: against a distant server a round of probes
// then costs one round trip, not two.
std::pair<Fetched, Fetched> ask_both(const BrenvikClient& client, const Question& a, const Question& b,
                                     const Cancel& cancel) {
    constexpr double kTimeout = 5.0;
    // The task holds references to the arguments. The future from std::async waits in its
    // destructor, so they stay valid even when the first fetch throws. `cancel` can be called from
    // both threads at once and must allow that.
    auto second = std::async(std::launch::async, [&] { return client.fetch(b.url, b.body, kTimeout, cancel); });
    Fetched first = client.fetch(a.url, a.body, kTimeout, cancel);
    // get() passes on an exception of the second fetch, which window() catches together with those
    // of the first.
    return {std::move(first), second.get()};
}

// Ollama's running models, when the one asked for is loaded.
std::int64_t ollama_loaded_window(const Json& ps, const std::string& model) {
    // A matching entry without a usable length does not end the search, as a later entry may match
    // too. 0 means not loaded or no length given.
    const Json* models = member(ps, "models");
    if (!models || !models->is_array()) return 0;
    for (const Json& m : *models) {
        const Json* name = member(m, "name");
        const Json* id = member(m, "model");
        const bool match = (name && name->is_string() && same_model(name->get<std::string>(), model)) ||
                           (id && id->is_string() && same_model(id->get<std::string>(), model));
        if (!match) continue;
        if (const Json* length = member(m, "context_length")) {
            if (const std::int64_t n = positive(*length)) return n;
        }
    }
    return 0;
}

// Not loaded (or an older server): the served window is num_ctx when the
// model sets it, else the server's default; never the trained length.
std::int64_t ollama_served_window(const Json& show) {
    if (const Json* parameters = member(show, "parameters"); parameters && parameters->is_string()) {
        const std::string& text = parameters->get_ref<const std::string&>();
        std::size_t at = 0;
        // The parameters are one text with a setting per line. For "num_ctx   16384" the blanks
        // are skipped and 16384 is returned. A longer name that merely starts with num_ctx leaves
        // no digit in front, so the parse fails and the search goes on.
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + at, end - at);
            if (line.substr(0, 7) == "num_ctx") {
                std::string_view rest = line.substr(7);
                while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
                std::int64_t n = 0;
                const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
                if (ec == std::errc() && ptr != rest.data() && n > 0 && n <= kMaxSaneWindow) return n;
            }
            at = end + 1;
        }
    }
    return RequestBudget::OLLAMA_DEFAULT_NUM_CTX;
}

RequestBudget::Probe ollama_window(const BrenvikClient& client, const Settings& s, const Cancel& cancel) {
    const std::string root = server_root(s.endpoint);
    const auto [ps, show] = ask_both(client, {root + "/api/ps", std::nullopt},
                                     {root + "/api/show", Json{{"model", s.model}, {"name", s.model}}}, cancel);
    // A loaded model's own length is what the server really works with, so it comes before
    // anything derived from the model's settings.
    if (ps.json) {
        if (const std::int64_t n = ollama_loaded_window(*ps.json, s.model)) return {n, true};
    }
    if (show.json) return {ollama_served_window(*show.json), true};
    // Both statuses must tell. Two 404s give an answered 0, which is remembered; a 404 with a 503
    // leaves the question open.
    return {0, tells(ps.status) && tells(show.status)};
}

// llama.cpp-style servers report the slot context at /props.
std::int64_t props_window(const Json& props) {
    // The top-level value wins when it is usable; otherwise the one among the default generation
    // settings is tried.
    if (const Json* n_ctx = member(props, "n_ctx")) {
        if (const std::int64_t n = positive(*n_ctx)) return n;
    }
    if (const Json* defaults = member(props, "default_generation_settings")) {
        if (const Json* n_ctx = member(*defaults, "n_ctx")) return positive(*n_ctx);
    }
    return 0;
}

// vLLM-style servers list max_model_len with each model.
std::int64_t listed_window(const Json& models, const std::string& model) {
    const Json* data = member(models, "data");
    if (!data || !data->is_array()) return 0;
    for (const Json& m : *data) {
        const Json* id = member(m, "id");
        // The id must equal the model name exactly, unlike the looser same_model() comparison used
        // for Ollama.
        if (!id || !id->is_string() || id->get<std::string>() != model) continue;
        if (const Json* length = member(m, "max_model_len")) {
            if (const std::int64_t n = positive(*length)) return n;
        }
    }
    return 0;
}

RequestBudget::Probe openai_style_window(const BrenvikClient& client, const Settings& s, const Cancel& cancel) {
    const auto [props, models] =
        ask_both(client, {server_root(s.endpoint) + "/props", std::nullopt}, {s.models_url(), std::nullopt}, cancel);
    // The context reported at /props goes before the length in the model list. The address is
    // built from the server root, not from the endpoint's full path.
    if (props.json) {
        if (const std::int64_t n = props_window(*props.json)) return {n, true};
    }
    if (models.json) {
        if (const std::int64_t n = listed_window(*models.json, s.model)) return {n, true};
    }
    return {0, tells(props.status) && tells(models.status)};
}

// A window kept as a server fact: for the same kind of server, 0 when it
// said nothing.
std::optional<std::int64_t> stored_window(const std::string& value, ProviderKind kind) {
    // There are three outcomes. A stored 8192 gives 8192, a stored 0 gives 0 (the server was asked
    // and named no window), and a broken fact or one from another kind of server gives nothing,
    // which leads to a new probe.
    const std::optional<Json> fact = json_parse(value);
    if (!fact || !fact->is_object()) return std::nullopt;
    const Json* provider = member(*fact, "provider");
    const Json* tokens = member(*fact, "tokens");
    // The parameter called value hides the function of that name, hence the qualified call.
    if (!provider || !provider->is_string() || provider->get<std::string>() != brenvik::value(kind)) return std::nullopt;
    if (!tokens || !tokens->is_number_integer()) return std::nullopt;
    const std::int64_t n = tokens->get<std::int64_t>();
    // Zero has to be handled before positive(), which uses 0 for an unusable number.
    if (n == 0) return 0;
    const std::int64_t sane = positive(*tokens);
    return sane > 0 ? std::optional<std::int64_t>(sane) : std::nullopt;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        // A byte that starts no valid sequence counts as one character, so the loop moves forward
        // on broken text too.
        const std::size_t n = utf8_sequence_length(text, i);
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::int64_t message_tokens(const Json& message) {
    std::size_t chars = 0;
    if (const Json* content = member(message, "content"); content && content->is_string()) {
        // Counts bytes, which is never less than the number of characters, so text outside ASCII
        // is estimated higher.
        chars = content->get_ref<const std::string&>().size();
    }
    if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
        // Tool calls are counted at the size of their JSON text. Invalid UTF-8 is replaced there,
        // where the default handling would throw.
        chars += calls->dump(-1, ' ', false, Json::error_handler_t::replace).size();
    }
    return static_cast<std::int64_t>(chars) / RequestBudget::CHARS_PER_TOKEN + RequestBudget::TOKENS_PER_MESSAGE;
}

// The file a stored read_file row read, for the note on reading the rest.
std::optional<std::string> read_path(const Message& row) {
    if (!row.name || *row.name != "read_file") return std::nullopt;
    const Json* arguments = member(row.metadata, "arguments");
    const Json* path = arguments ? member(*arguments, "path") : nullptr;
    if (!path || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

}  // namespace

RequestBudget::RequestBudget(ServerFacts facts) : facts_(facts) {}

// The sources are tried from the cheapest to the dearest: setting, memory, stored fact, probe. The
// caller gets a usable size even when the server is unreachable.
std::int64_t RequestBudget::window(const BrenvikClient& client, const Settings& settings, const Cancel& cancel) {
    if (settings.context_window > 0) return settings.context_window;
    // A remembered 0 means that the server answered without naming a window. It saves another
    // probe, but callers must not see it as a size.
    const auto or_fallback = [](std::int64_t n) { return n > 0 ? n : FALLBACK_WINDOW; };
    const std::string key = key_of(settings);
    const auto now = std::chrono::steady_clock::now();
    const auto retry_after = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(RETRY_UNKNOWN_SECONDS));
    double not_before = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto it = windows_.find(key); it != windows_.end()) return or_fallback(it->second);
        if (const auto it = unknown_.find(key); it != unknown_.end() && now - it->second < retry_after) {
            return FALLBACK_WINDOW;
        }
        // Read under the same lock as the maps, so it belongs to the state just looked up. It
        // hands the time of the last forget() on to the lookup of stored facts.
        not_before = forgotten_at_;
    }
    if (const std::optional<std::string> fact = facts_.get(settings, WINDOW_FACT, not_before)) {
        if (const std::optional<std::int64_t> stored = stored_window(*fact, settings.provider_kind)) {
            std::lock_guard<std::mutex> lock(mutex_);
            windows_[key] = *stored;
            return or_fallback(*stored);
        }
    }
    Probe found;
    // A failed probe is no error for the caller: it is logged and handled below like a server that
    // gave no answer.
    try {
        found = probe_window(client, settings, cancel);
    } catch (const std::exception& e) {
        budget_log()->debug("context window probe failed: {}", e.what());
    }
    // After a cancel the probe may have been cut short, so its result serves this call only and is
    // neither remembered nor stored.
    if (cancelled(cancel)) return or_fallback(found.tokens);
    // An answered 0 is kept as well, in memory and as a fact, so that a server that names no
    // window is not probed on each request. The fact is written after the lock is released.
    if (found.tokens > 0 || found.answered) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            windows_[key] = found.tokens;
            unknown_.erase(key);
        }
        facts_.set(settings, WINDOW_FACT, Json{{"provider", value(settings.provider_kind)}, {"tokens", found.tokens}}.dump());
        return or_fallback(found.tokens);
    }
    // A quick failure (a refused connection) is cheap to ask again; a server
    // that kept the probes waiting is not.
    std::lock_guard<std::mutex> lock(mutex_);
    // The waiting time counts from before the probe: one that took 5 seconds leaves
    // RETRY_UNKNOWN_SECONDS less 5. A failure within one second leaves no entry, so the next call
    // probes again.
    if (std::chrono::steady_clock::now() - now >= std::chrono::seconds(1)) unknown_[key] = now;
    return FALLBACK_WINDOW;
}

std::string RequestBudget::key_of(const Settings& settings) {
    // The line feeds keep the fields apart, so that an endpoint ending in "a" with model "bc" does
    // not share a key with one ending in "ab" and model "c".
    return value(settings.provider_kind) + "\n" + settings.endpoint + "\n" + settings.model;
}

// Looks only at the setting and at memory. A remembered 0 is not known, and neither is a stored
// fact that window() has not read yet.
bool RequestBudget::known(const Settings& settings) {
    if (settings.context_window > 0) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = windows_.find(key_of(settings));
    return it != windows_.end() && it->second > 0;
}

void RequestBudget::forget() {
    // Both maps and the time change under one lock, so window() cannot find the maps emptied and
    // still pick up the old time.
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.clear();
    unknown_.clear();
    forgotten_at_ = now_ts();
}

RequestBudget::Probe RequestBudget::probe_window(const BrenvikClient& client, const Settings& settings,
                                                 const Cancel& cancel) {
    return settings.provider_kind == ProviderKind::OLLAMA ? ollama_window(client, settings, cancel)
                                                          : openai_style_window(client, settings, cancel);
}

std::int64_t RequestBudget::reply_reserve(std::int64_t window, std::int64_t max_tokens) {
    // The reply gets at most a quarter of the window. With a window of 8192, max_tokens of 1000
    // reserves 1000, while 4000 or an unset 0 reserves 2048.
    const std::int64_t quarter = window / 4;
    return max_tokens > 0 ? std::min(max_tokens, quarter) : quarter;
}

std::int64_t RequestBudget::prompt_budget(std::int64_t window, std::int64_t max_tokens) {
    // A window of 8192 with a reserve of 2048 leaves 6144. The floor of 1 keeps the budget
    // positive for tiny windows.
    return std::max<std::int64_t>(1, window - reply_reserve(window, max_tokens));
}

std::int64_t RequestBudget::context_chars(std::int64_t prompt_budget) {
    // A third of the prompt budget goes to the project context: 6144 tokens give 2048 tokens'
    // worth of characters. The division comes first and rounds down.
    return prompt_budget / 3 * CHARS_PER_TOKEN;
}

std::int64_t RequestBudget::estimate_tokens(const Json& messages) {
    std::int64_t total = 0;
    if (messages.is_array()) {
        for (const Json& m : messages) total += message_tokens(m);
    }
    return total;
}

std::int64_t RequestBudget::estimate_tool_tokens(const Json& tools) {
    if (!tools.is_array() || tools.empty()) return 0;
    // The schemas are estimated by the length of their JSON text, as tool calls are in
    // message_tokens().
    return static_cast<std::int64_t>(tools.dump(-1, ' ', false, Json::error_handler_t::replace).size()) /
           CHARS_PER_TOKEN;
}

// Keeps the beginning and the end of a long result and puts a note in place of the middle. Limits
// and counts are in code points, so no character is split.
std::string RequestBudget::cap_tool_result(std::string_view text, std::size_t max_chars,
                                           const std::optional<std::string>& read_path) {
    if (text.size() <= max_chars) return std::string(text);  // bytes bound code points
    const std::size_t total = code_points(text);
    if (total <= max_chars) return std::string(text);
    // The note takes room too: a read_file note names the path and the call.
    const std::size_t reserve = read_path ? 160 + read_path->size() : 80;
    // With max_chars 1000 and no path, 80 are set aside, and 460 characters stay at each end; of
    // 5000 characters 4080 are omitted. When max_chars does not exceed the reserve, all of it goes
    // to the text and the note comes on top.
    const std::size_t keep = max_chars > reserve ? max_chars - reserve : max_chars;
    const std::size_t head_chars = keep / 2;
    const std::size_t tail_chars = keep - head_chars;
    const std::string_view head = utf8_prefix(text, head_chars);
    // In that example this prefix covers 4540 characters. Its size in bytes is where the tail
    // begins.
    const std::string_view before_tail = utf8_prefix(text, total - tail_chars);
    const std::string_view tail = text.substr(before_tail.size());
    const std::size_t omitted = total - head_chars - tail_chars;
    std::string note = std::to_string(omitted) + " characters omitted";
    if (read_path) {
        // Lines as read_file counts them: the one the head stops in is read again.
        const auto lines_in = [](std::string_view part) {
            return static_cast<std::int64_t>(std::count(part.begin(), part.end(), '\n'));
        };
        const std::int64_t first = lines_in(head) + 1;
        const std::int64_t last = lines_in(before_tail) + 1;
        // The suggested limit is about as many lines as the shortened result shows, so the next
        // read should be of a similar size. With 10 line ends in the head and 12 in the tail, the
        // note proposes offset 11 and limit 22.
        const std::int64_t shown = std::max<std::int64_t>(1, lines_in(head) + lines_in(tail));
        note += " (lines " + std::to_string(first) + "\xE2\x80\x93" + std::to_string(last) +
                "); read them a part at a time with read_file {\"path\": " + Json(*read_path).dump() +
                ", \"offset\": " + std::to_string(first) + ", \"limit\": " + std::to_string(shown) + "}";
    }
    return std::string(head) + "\n[\xE2\x80\xA6 " + note + " \xE2\x80\xA6]\n" + std::string(tail);
}

// Puts a run of results into a single user message for models that use the text protocol. The cap
// applies to each result, so the message as a whole may be longer than max_chars.
Json RequestBudget::tool_results_message(const std::vector<Message>& rows, std::size_t max_chars) {
    std::string text = rows.size() == 1 ? "Result of the tool call above:" : "Results of the tool calls above, in order:";
    for (const Message& row : rows) {
        std::string status = "done";
        if (const Json* s = member(row.metadata, "status"); s && s->is_string()) status = s->get<std::string>();
        text += "\n\n--- " + (row.name ? *row.name : std::string("tool")) + " (call id " +
                (row.tool_call_id ? *row.tool_call_id : std::string("none")) + ", status " + status + ") ---\n";
        text += cap_tool_result(row.content, max_chars, read_path(row));
    }
    return Json{{"role", "user"}, {"content", std::move(text)}};
}

// Turns stored rows into messages in one of two forms. With `native` set, calls and results become
// structured messages linked by id; otherwise both become text. Results that cannot be linked to a
// listed call are sent as text in either case.
Json RequestBudget::wire_messages(const std::vector<Message>& rows, std::size_t max_chars, bool native) {
    Json out = Json::array();
    std::vector<Message> run;
    // Does nothing when no results are waiting, so it can run before each row that is not a
    // result.
    const auto flush = [&] {
        if (run.empty()) return;
        out.push_back(tool_results_message(run, max_chars));
        run.clear();
    };
    const auto text_of = [](const Json& object, const char* key) {
        const Json* v = member(object, key);
        return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Message& row = rows[i];
        if (row.role == MessageRole::TOOL) {
            run.push_back(row);
            continue;
        }
        flush();
        const Json* calls = row.role == MessageRole::ASSISTANT ? member(row.metadata, NATIVE_CALLS_KEY) : nullptr;
        if (calls == nullptr || !calls->is_array() || calls->empty()) {
            out.push_back(row.to_openai());
            continue;
        }
        if (!native) {
            // The text protocol's own form, so that the model sees the calls it made.
            std::string content = row.content;
            for (const Json& call : *calls) {
                // Arguments are stored as text. If they do not parse, the call is shown with an
                // empty object and its name still appears.
                const std::optional<Json> arguments = json_parse(text_of(call, "arguments"));
                if (!content.empty()) content += "\n\n";
                content += tool_call_block(text_of(call, "name"), arguments ? *arguments : Json::object());
            }
            out.push_back(Json{{"role", "assistant"}, {"content", std::move(content)}});
            continue;
        }
        // The rows from i + 1 up to `end` are the results directly behind this reply, and only
        // they can answer its calls.
        std::size_t end = i + 1;
        while (end < rows.size() && rows[end].role == MessageRole::TOOL) ++end;
        const auto answered = [&](const std::string& id) {
            for (std::size_t k = i + 1; k < end; ++k) {
                if (rows[k].tool_call_id && *rows[k].tool_call_id == id) return true;
            }
            return false;
        };
        // Only calls with a result are listed: a strict server wants an
        // answer to each, and a stopped batch leaves some without one.
        Json listed = Json::array();
        std::vector<std::string> ids;
        for (const Json& call : *calls) {
            std::string id = text_of(call, "id");
            if (!answered(id)) continue;
            listed.push_back(Json{{"id", id},
                                  {"type", "function"},
                                  {"function", {{"name", text_of(call, "name")}, {"arguments", text_of(call, "arguments")}}}});
            ids.push_back(std::move(id));
        }
        // With no call answered the reply goes out as an ordinary message. The index is not moved,
        // so any results behind it are then collected as text.
        if (listed.empty()) {
            out.push_back(row.to_openai());
            continue;
        }
        Json assistant = Json::object();
        assistant["role"] = "assistant";
        assistant["content"] = row.content.empty() ? Json(nullptr) : Json(row.content);
        assistant["tool_calls"] = std::move(listed);
        out.push_back(std::move(assistant));
        for (std::size_t k = i + 1; k < end; ++k) {
            const Message& result = rows[k];
            // If a reply made calls a and b and the results are for a and c, only a is listed and
            // answered by a tool message. The result for c follows as text once the run is
            // flushed.
            if (!result.tool_call_id || std::find(ids.begin(), ids.end(), *result.tool_call_id) == ids.end()) {
                run.push_back(result);  // answers none of them: sent as text after them
                continue;
            }
            Json message = Json::object();
            message["role"] = "tool";
            message["tool_call_id"] = *result.tool_call_id;
            if (result.name && !result.name->empty()) message["name"] = *result.name;
            message["content"] = cap_tool_result(result.content, max_chars, read_path(result));
            out.push_back(std::move(message));
        }
        // The results have been dealt with here; the loop's own increment moves on to `end`.
        i = end - 1;
    }
    // Results at the very end have no later row to trigger their flush.
    flush();
    return out;
}

// Looks for the largest cap that still fits and rebuilds the affected units with it. On entry
// `total` must cover the head and all kept units, with their wire form made at `cap`. On return
// `cap`, `total` and the units agree with each other again.
void RequestBudget::shrink_tool_results(const std::vector<Message>& conversation, std::vector<Unit>& units,
                                        std::int64_t& total, std::int64_t budget, std::size_t& cap, bool native) {
    // These pointers lead into `units`, which must not grow or shrink while they are in use.
    std::vector<Unit*> with_results;
    for (Unit& u : units) {
        if (!u.keep) continue;
        for (std::size_t i = u.begin; i < u.end; ++i) {
            if (conversation[i].role == MessageRole::TOOL) {
                with_results.push_back(&u);
                break;
            }
        }
    }
    // Leaves everything as it was when there is nothing to shorten. Past this point at least one
    // result exists, so the divisions by `results` have a non-zero divisor.
    if (with_results.empty() || cap <= MIN_TOOL_RESULT_CHARS) return;
    // `cap` itself is over the budget: the search is below it.
    std::int64_t others = total;
    for (const Unit* u : with_results) others -= u->tokens;
    // The wire form of those units with every result cut to `chars`.
    const auto at = [&](std::size_t chars) {
        // Each try starts from the stored rows and not from an earlier wire form, so cuts do not
        // add up.
        std::vector<std::pair<Json, std::int64_t>> wires;
        std::int64_t sum = others;
        for (const Unit* u : with_results) {
            const std::vector<Message> rows(conversation.begin() + static_cast<std::ptrdiff_t>(u->begin),
                                            conversation.begin() + static_cast<std::ptrdiff_t>(u->end));
            Json wire = wire_messages(rows, chars, native);
            const std::int64_t tokens = estimate_tokens(wire);
            sum += tokens;
            wires.emplace_back(std::move(wire), tokens);
        }
        return std::make_pair(sum, std::move(wires));
    };
    // Results grow by about a token per CHARS_PER_TOKEN characters of cap:
    // the cap that fills the budget is guessed from the floor's total, then
    // lowered by what a guess went over (notes and line ends are not quite
    // linear). The floor when even it does not fit.
    std::size_t low = MIN_TOOL_RESULT_CHARS;
    // The floor is worked out first, so there is a result to use even if no guess fits.
    auto best = at(low);
    std::size_t results = 0;
    for (const Unit* u : with_results) {
        for (std::size_t i = u->begin; i < u->end; ++i) results += conversation[i].role == MessageRole::TOOL;
    }
    std::size_t guess = cap;
    if (best.first < budget) {
        // Spreads the free tokens evenly over the results: a budget of 6000, a floor total of 4000
        // and 4 results allow each one 500 * CHARS_PER_TOKEN characters more. The guess never
        // exceeds the old cap.
        const auto spare = static_cast<std::size_t>(budget - best.first) * CHARS_PER_TOKEN / results;
        guess = std::min(cap, low + spare);
    }
    // Six tries bound the work, since each one rebuilds the wire form of all these units. The
    // first guess that fits is taken.
    for (int attempt = 0; attempt < 6 && best.first < budget && guess > low; ++attempt) {
        auto tried = at(guess);
        if (tried.first <= budget) {
            low = guess;
            best = std::move(tried);
            break;
        }
        // The added 4 makes each new guess smaller even when the division gives 0.
        const auto over = static_cast<std::size_t>(tried.first - budget) * CHARS_PER_TOKEN / results + 4;
        // Compares before subtracting because the values are unsigned. A guess that reaches the
        // floor ends the loop, and the floor's result stands.
        guess = guess > low + over ? guess - over : low;
    }
    cap = low;
    total = best.first;
    // The wires were built in the order of with_results, so equal indexes belong together.
    for (std::size_t i = 0; i < with_results.size(); ++i) {
        with_results[i]->wire = std::move(best.second[i].first);
        with_results[i]->tokens = best.second[i].second;
    }
}

// Picks what is sent: the head, the request and the last reply always stay, and older units go
// first. The rows are grouped so that a reply and its results are kept or dropped together, since
// a result without its call would have nothing to refer to.
RequestBudget::Fitted RequestBudget::fit(const Json& head, const std::vector<Message>& conversation,
                                         std::size_t request_index, std::int64_t budget, std::size_t max_chars,
                                         bool native) {
    std::vector<Unit> units;
    const auto add_unit = [&](std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        const std::vector<Message> rows(conversation.begin() + static_cast<std::ptrdiff_t>(begin),
                                        conversation.begin() + static_cast<std::ptrdiff_t>(end));
        Json wire = wire_messages(rows, max_chars, native);
        const std::int64_t tokens = estimate_tokens(wire);
        units.push_back(Unit{begin, end, std::move(wire), tokens});
    };
    // An index past the end is moved to the last row, and an empty conversation gives 0, for which
    // no unit is added.
    request_index = std::min(request_index, conversation.empty() ? 0 : conversation.size() - 1);
    // Before the request: whole exchanges, each from a user message up to the next.
    std::size_t start = 0;
    // For the roles user, assistant, tool, user, assistant, user with request index 5, this makes
    // the units 0 to 2 and 3 to 4.
    for (std::size_t i = 1; i <= request_index; ++i) {
        if (i == request_index || conversation[i].role == MessageRole::USER) {
            add_unit(start, i);
            start = i;
        }
    }
    // This is also the index of the request's own unit, which is left out of the drop order below.
    const std::size_t before = units.size();
    add_unit(request_index, std::min(request_index + 1, conversation.size()));
    // After it: each assistant reply with the tool results that follow it.
    start = request_index + 1;
    // With the request at 5 followed by assistant, tool, assistant, the units are 6 to 7 and 8
    // alone.
    for (std::size_t i = start + 1; i <= conversation.size(); ++i) {
        if (i == conversation.size() || conversation[i].role != MessageRole::TOOL) {
            add_unit(start, i);
            start = i;
        }
    }

    Fitted fitted;
    fitted.budget = budget;
    std::int64_t total = estimate_tokens(head);
    for (const Unit& u : units) total += u.tokens;
    // Droppable in order: the old exchanges, then this turn's replies but its last.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < before; ++i) order.push_back(i);
    // The bound i + 1 spares the last reply, whose results the model has yet to work with.
    for (std::size_t i = before + 1; i + 1 < units.size(); ++i) order.push_back(i);
    // Stops as soon as the estimate fits. `dropped` counts rows, not units, and dropped_head ends
    // up as the index just behind the last old exchange that was dropped.
    for (std::size_t i : order) {
        if (total <= budget) break;
        units[i].keep = false;
        total -= units[i].tokens;
        fitted.dropped += units[i].end - units[i].begin;
        if (i < before) fitted.dropped_head = units[i].end;
    }
    fitted.result_chars = max_chars;
    // Shortening is the second resort, after whole units have gone. result_chars is passed by
    // reference and so reports the cap that was finally used.
    if (total > budget) shrink_tool_results(conversation, units, total, budget, fitted.result_chars, native);
    for (const Json& m : head) fitted.messages.push_back(m);
    for (Unit& u : units) {
        if (!u.keep) continue;
        // The messages are moved out, so the units' wire forms must not be read after this.
        for (Json& m : u.wire) fitted.messages.push_back(std::move(m));
    }
    fitted.tokens = total;
    // A request that is still too large is returned all the same, and this flag tells the caller.
    fitted.over_budget = total > budget;
    if (fitted.over_budget) {
        budget_log()->debug("request of about {} tokens exceeds the budget of {}", total, budget);
    }
    return fitted;
}

}  // namespace brenvik
