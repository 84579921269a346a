#include "agent/request_budget.h"

#include "core/logging.h"
#include "core/utf8.h"
#include "inference/brenvik_client.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>

namespace brenvik {

namespace {

const std::shared_ptr<spdlog::logger>& budget_log() {
    static const auto instance = logger("brenvik_studio.agent");
    return instance;
}

constexpr std::int64_t kMaxSaneWindow = 100'000'000;

std::int64_t positive(const Json& value) {
    std::int64_t n = 0;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        n = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        n = static_cast<std::int64_t>(value.get<double>());
    }
    return n > 0 && n <= kMaxSaneWindow ? n : 0;
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The server's root: the endpoint without its trailing "/v1".
std::string server_root(const std::string& endpoint) {
    std::string base = endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);
    return base;
}

using Cancel = std::function<bool()>;

bool cancelled(const Cancel& cancel) {
    try {
        return cancel && cancel();
    } catch (...) {
        return false;
    }
}

std::int64_t ollama_window(const BrenvikClient& client, const Settings& s, const Cancel& cancel) {
    const std::string root = server_root(s.endpoint);
    if (const auto ps = client.fetch_json(root + "/api/ps", std::nullopt, 5.0, cancel)) {
        if (const Json* models = member(*ps, "models"); models && models->is_array()) {
            for (const Json& m : *models) {
                const Json* name = member(m, "name");
                const Json* model = member(m, "model");
                const bool match = (name && name->is_string() && same_model(name->get<std::string>(), s.model)) ||
                                   (model && model->is_string() && same_model(model->get<std::string>(), s.model));
                if (!match) continue;
                if (const Json* length = member(m, "context_length")) {
                    if (const std::int64_t n = positive(*length)) return n;
                }
            }
        }
    }
    // Not loaded (or an older server): the served window is num_ctx when the
    // model sets it, else the server's default; never the trained length.
    if (cancelled(cancel)) return 0;
    const auto show = client.fetch_json(root + "/api/show", Json{{"model", s.model}, {"name", s.model}}, 5.0, cancel);
    if (!show) return 0;
    if (const Json* parameters = member(*show, "parameters"); parameters && parameters->is_string()) {
        const std::string& text = parameters->get_ref<const std::string&>();
        std::size_t at = 0;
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

std::int64_t openai_style_window(const BrenvikClient& client, const Settings& s, const Cancel& cancel) {
    // llama.cpp-style servers report the slot context at /props.
    if (const auto props = client.fetch_json(server_root(s.endpoint) + "/props", std::nullopt, 5.0, cancel)) {
        if (const Json* n_ctx = member(*props, "n_ctx")) {
            if (const std::int64_t n = positive(*n_ctx)) return n;
        }
        if (const Json* defaults = member(*props, "default_generation_settings")) {
            if (const Json* n_ctx = member(*defaults, "n_ctx")) {
                if (const std::int64_t n = positive(*n_ctx)) return n;
            }
        }
    }
    // vLLM-style servers list max_model_len with each model.
    if (cancelled(cancel)) return 0;
    if (const auto models = client.fetch_json(s.models_url(), std::nullopt, 5.0, cancel)) {
        if (const Json* data = member(*models, "data"); data && data->is_array()) {
            for (const Json& m : *data) {
                const Json* id = member(m, "id");
                if (!id || !id->is_string() || id->get<std::string>() != s.model) continue;
                if (const Json* length = member(m, "max_model_len")) {
                    if (const std::int64_t n = positive(*length)) return n;
                }
            }
        }
    }
    return 0;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const std::size_t n = utf8_sequence_length(text, i);
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::int64_t message_tokens(const Json& message) {
    std::size_t chars = 0;
    if (const Json* content = member(message, "content"); content && content->is_string()) {
        chars = content->get_ref<const std::string&>().size();
    }
    return static_cast<std::int64_t>(chars) / RequestBudget::CHARS_PER_TOKEN + RequestBudget::TOKENS_PER_MESSAGE;
}

}  // namespace

std::int64_t RequestBudget::window(const BrenvikClient& client, const Settings& settings, const Cancel& cancel) {
    if (settings.context_window > 0) return settings.context_window;
    const std::string key = value(settings.provider_kind) + "\n" + settings.endpoint + "\n" + settings.model;
    const auto now = std::chrono::steady_clock::now();
    const auto retry_after = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(RETRY_UNKNOWN_SECONDS));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto it = windows_.find(key); it != windows_.end()) return it->second;
        if (const auto it = unknown_.find(key); it != unknown_.end() && now - it->second < retry_after) {
            return FALLBACK_WINDOW;
        }
    }
    std::int64_t found = 0;
    try {
        found = probe_window(client, settings, cancel);
    } catch (const std::exception& e) {
        budget_log()->debug("context window probe failed: {}", e.what());
    }
    if (cancelled(cancel)) return found > 0 ? found : FALLBACK_WINDOW;
    std::lock_guard<std::mutex> lock(mutex_);
    if (found <= 0) {
        // A quick "no" (a refused connection, routes the server lacks) is
        // cheap to ask again; a server that kept the probes waiting is not.
        if (std::chrono::steady_clock::now() - now >= std::chrono::seconds(1)) unknown_[key] = now;
        return FALLBACK_WINDOW;
    }
    windows_[key] = found;
    unknown_.erase(key);
    return found;
}

void RequestBudget::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.clear();
    unknown_.clear();
}

std::int64_t RequestBudget::probe_window(const BrenvikClient& client, const Settings& settings, const Cancel& cancel) {
    return settings.provider_kind == ProviderKind::OLLAMA ? ollama_window(client, settings, cancel)
                                                          : openai_style_window(client, settings, cancel);
}

std::int64_t RequestBudget::reply_reserve(std::int64_t window, std::int64_t max_tokens) {
    const std::int64_t quarter = window / 4;
    return max_tokens > 0 ? std::min(max_tokens, quarter) : quarter;
}

std::int64_t RequestBudget::prompt_budget(std::int64_t window, std::int64_t max_tokens) {
    return std::max<std::int64_t>(1, window - reply_reserve(window, max_tokens));
}

std::int64_t RequestBudget::context_chars(std::int64_t prompt_budget) {
    return prompt_budget / 3 * CHARS_PER_TOKEN;
}

std::int64_t RequestBudget::estimate_tokens(const Json& messages) {
    std::int64_t total = 0;
    if (messages.is_array()) {
        for (const Json& m : messages) total += message_tokens(m);
    }
    return total;
}

std::string RequestBudget::cap_tool_result(std::string_view text, std::size_t max_chars) {
    if (text.size() <= max_chars) return std::string(text);  // bytes bound code points
    const std::size_t total = code_points(text);
    if (total <= max_chars) return std::string(text);
    const std::size_t keep = max_chars > 80 ? max_chars - 80 : max_chars;
    const std::size_t head_chars = keep / 2;
    const std::size_t tail_chars = keep - head_chars;
    const std::string_view head = utf8_prefix(text, head_chars);
    const std::string_view before_tail = utf8_prefix(text, total - tail_chars);
    const std::string_view tail = text.substr(before_tail.size());
    const std::size_t omitted = total - head_chars - tail_chars;
    return std::string(head) + "\n[\xE2\x80\xA6 " + std::to_string(omitted) + " characters omitted \xE2\x80\xA6]\n" +
           std::string(tail);
}

Json RequestBudget::tool_results_message(const std::vector<Message>& rows, std::size_t max_chars) {
    std::string text = rows.size() == 1 ? "Result of the tool call above:" : "Results of the tool calls above, in order:";
    for (const Message& row : rows) {
        std::string status = "done";
        if (const Json* s = member(row.metadata, "status"); s && s->is_string()) status = s->get<std::string>();
        text += "\n\n--- " + (row.name ? *row.name : std::string("tool")) + " (call id " +
                (row.tool_call_id ? *row.tool_call_id : std::string("none")) + ", status " + status + ") ---\n";
        text += cap_tool_result(row.content, max_chars);
    }
    return Json{{"role", "user"}, {"content", std::move(text)}};
}

Json RequestBudget::wire_messages(const std::vector<Message>& rows, std::size_t max_chars) {
    Json out = Json::array();
    std::vector<Message> run;
    const auto flush = [&] {
        if (run.empty()) return;
        out.push_back(tool_results_message(run, max_chars));
        run.clear();
    };
    for (const Message& row : rows) {
        if (row.role == MessageRole::TOOL) {
            run.push_back(row);
            continue;
        }
        flush();
        out.push_back(row.to_openai());
    }
    flush();
    return out;
}

RequestBudget::Fitted RequestBudget::fit(const Json& head, const std::vector<Message>& conversation,
                                         std::size_t request_index, std::int64_t budget, std::size_t max_chars) {
    // Units that are kept or dropped whole: [begin, end) of the conversation.
    struct Unit {
        std::size_t begin, end;
        Json wire;
        std::int64_t tokens;
        bool keep = true;
    };
    std::vector<Unit> units;
    const auto add_unit = [&](std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        const std::vector<Message> rows(conversation.begin() + static_cast<std::ptrdiff_t>(begin),
                                        conversation.begin() + static_cast<std::ptrdiff_t>(end));
        Json wire = wire_messages(rows, max_chars);
        const std::int64_t tokens = estimate_tokens(wire);
        units.push_back(Unit{begin, end, std::move(wire), tokens});
    };
    request_index = std::min(request_index, conversation.empty() ? 0 : conversation.size() - 1);
    // Before the request: whole exchanges, each from a user message up to the next.
    std::size_t start = 0;
    for (std::size_t i = 1; i <= request_index; ++i) {
        if (i == request_index || conversation[i].role == MessageRole::USER) {
            add_unit(start, i);
            start = i;
        }
    }
    const std::size_t before = units.size();
    add_unit(request_index, std::min(request_index + 1, conversation.size()));
    // After it: each assistant reply with the tool results that follow it.
    start = request_index + 1;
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
    for (std::size_t i = before + 1; i + 1 < units.size(); ++i) order.push_back(i);
    for (std::size_t i : order) {
        if (total <= budget) break;
        units[i].keep = false;
        total -= units[i].tokens;
        fitted.dropped += units[i].end - units[i].begin;
        if (i < before) fitted.dropped_head = units[i].end;
    }
    for (const Json& m : head) fitted.messages.push_back(m);
    for (Unit& u : units) {
        if (!u.keep) continue;
        for (Json& m : u.wire) fitted.messages.push_back(std::move(m));
    }
    fitted.tokens = total;
    fitted.over_budget = total > budget;
    if (fitted.over_budget) {
        budget_log()->debug("request of about {} tokens exceeds the budget of {}", total, budget);
    }
    return fitted;
}

}  // namespace brenvik
