/*
 * Decides whether a request deserves a plan, asks the model for one and turns the free-form reply
 * into steps. make_plan sends the messages in a single call and hands the answer to parse_plan,
 * which tries JSON first and reads list lines only when no JSON object comes out. Failures end up
 * as text in the result's raw field with no steps, so callers test is_empty() instead of catching.
 * The static functions need no client, and no call leaves state behind for the next.
 */
#include "agent/planner.h"

#include "agent/patch.h"
#include "agent/planner_p.h"
#include "agent/prompts.h"
#include "agent/tool_protocol_p.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/utf8.h"
#include "inference/brenvik_client.h"
#include "workspace/fs_util.h"

#include <exception>
#include <utility>

namespace brenvik {

namespace {

constexpr std::string_view FENCE = "```";
constexpr std::size_t TITLE_FROM_DETAIL_CHARS = 60;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts
// once. This keeps the length threshold in characters, not bytes.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// A value as text: a string as itself, null as empty, anything else in its
// compact JSON form.
std::string value_text(const Json& value) { return value.is_null() ? std::string() : text_or_json(value); }

// An absent key and a null value both give empty text, so parse_plan needs no separate checks for
// them.
std::string member_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string() : value_text(*it);
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// Line boundaries as str.splitlines knows them: LF, CR, CR LF, VT, FF, the
// separators 0x1C to 0x1E, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, which must outlive them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t width = 0;
        if (c == '\r') {
            // CR LF is taken as one boundary; otherwise "a\r\nb" would give an empty line between
            // "a" and "b".
            width = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) {
            width = 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            // compare() stops at the end of the text, so a sequence cut off there doesn't match
            // and is stepped over as ordinary bytes.
            width = 2;
        } else if (c == 0xE2 && text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            width = 3;
        } else if (c == 0xE2 && text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            width = 3;
        }
        if (width == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += width;
        start = i;
    }
    // Only a non-empty rest is added: "a\n" gives one line, while "a\n\nb" gives three.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

namespace detail {

// Each tag gets its own pass over the whole reply, so a plan block wins over a json block that
// stands before it. The value returned can be an array or a scalar; the caller must check for an
// object.
std::optional<Json> _extract_json_object(std::string_view reply) {
    for (const std::string_view tag : {std::string_view(PLAN_FENCE), std::string_view("json"), std::string_view()}) {
        const std::string needle = std::string(FENCE) + std::string(tag);
        std::size_t pos = 0;
        while (true) {
            const std::size_t open = reply.find(needle, pos);
            if (open == std::string_view::npos) break;
            // The content starts on the next line, so whatever follows the tag on the opening line
            // is ignored.
            const std::size_t line_end = reply.find('\n', open + needle.size());
            if (line_end == std::string_view::npos) break;
            const std::size_t close = reply.find(FENCE, line_end + 1);
            if (close == std::string_view::npos) break;
            const auto value = json_parse(trim_unicode(reply.substr(line_end + 1, close - line_end - 1)));
            if (value && !value->is_null()) return value;
            // Resuming behind the closing fence keeps the untagged pass from taking that fence for
            // the opening of another block.
            pos = close + FENCE.size();
        }
    }
    if (const auto object = balanced_span(reply, '{', '}', /*strings=*/false)) {
        if (auto value = json_parse(*object); value && !value->is_null()) return value;
    }
    return std::nullopt;
}

// Numbers written in the reply are dropped: if the first item is "3) Write tests", its step has
// index 0 and the title "Write tests". Items without text are skipped and use up no index.
std::vector<PlanStep> _parse_list_steps(std::string_view reply) {
    static const Regex list_re(_LIST_RE);
    std::vector<PlanStep> steps;
    for (const std::string_view line : split_lines(reply)) {
        const auto match = list_re.find(line);
        if (!match) continue;
        std::string title = trimmed(match->str(line, 1));
        if (title.empty()) continue;
        PlanStep step;
        step.index = static_cast<int>(steps.size());
        step.title = std::move(title);
        steps.push_back(std::move(step));
    }
    return steps;
}

}  // namespace detail

Json PlanResult::steps_as_dicts() const {
    Json out = Json::array();
    for (const PlanStep& step : steps) out.push_back(step.to_dict());
    return out;
}

Planner::Planner(std::shared_ptr<const BrenvikClient> client) : client_(std::move(client)) {}

bool Planner::needs_plan(std::string_view request) {
    if (request.empty()) return false;
    // The length test comes first, so long requests skip the lower-casing and phrase search.
    if (char_count(request) >= detail::_MIN_CHARS_FOR_PLAN) return true;
    const std::string lowered = fs_util::to_lower(request);
    for (const std::string_view phrase : detail::_PLAN_TRIGGER_WORDS) {
        if (lowered.find(phrase) != std::string::npos) return true;
    }
    return false;
}

PlanResult Planner::make_plan(const std::string& system_prompt, const std::string& context,
                              const std::string& user_request, const std::optional<std::string>& model,
                              double temperature, const std::function<bool()>& cancel) const {
    if (!client_) return {};
    const auto message = [](MessageRole role, std::string content) {
        Message m;
        m.role = role;
        m.content = std::move(content);
        return m;
    };
    ChatMessages messages;
    messages.emplace_back(message(MessageRole::SYSTEM, system_prompt));
    // Blank context adds no message; otherwise it goes between the system prompt and the request.
    if (!trim_unicode(context).empty()) {
        messages.emplace_back(message(MessageRole::SYSTEM, build_context_message(context)));
    }
    messages.emplace_back(message(MessageRole::USER, "Request:\n" + user_request + "\n\n" + build_plan_prompt()));

    ChatOptions options;
    options.stream = false;
    options.temperature = temperature;
    options.model = model;
    options.cancel = cancel;
    // Parsing sits inside the try as well, so an exception from it is reported like a failed call.
    try {
        return parse_plan(client_->chat(messages, options));
    } catch (const std::exception& e) {
        PlanResult failed;
        failed.raw = std::string("(planning failed: ") + e.what() + ")";
        return failed;
    } catch (...) {
        PlanResult failed;
        failed.raw = "(planning failed: unknown error)";
        return failed;
    }
}

PlanResult Planner::parse_plan(std::string_view reply) {
    PlanResult result;
    if (reply.empty()) return result;
    // Stored before any parsing, so the list fallback keeps the full reply too.
    result.raw = std::string(reply);
    const auto value = detail::_extract_json_object(reply);
    if (!value || !value->is_object()) {
        result.steps = detail::_parse_list_steps(reply);
        return result;
    }
    result.summary = trimmed(member_text(*value, "summary"));
    if (const auto files = value->find("files_to_change"); files != value->end() && files->is_array()) {
        for (const Json& file : *files) {
            std::string path = value_text(file);
            // Trimming only decides whether the entry is blank; the path is stored with its
            // surrounding blanks.
            if (!trim_unicode(path).empty()) result.files_to_change.push_back(std::move(path));
        }
    }
    if (const auto steps = value->find("steps"); steps != value->end() && steps->is_array()) {
        int position = 0;
        for (const Json& element : *steps) {
            // The index is the position in the JSON array and advances for skipped elements too:
            // ["A", 5, "B"] gives steps with indexes 0 and 2.
            const int index = position++;
            std::string title;
            std::string detail;
            if (element.is_object()) {
                title = trimmed(member_text(element, "title"));
                detail = trimmed(member_text(element, "detail"));
            } else if (element.is_string()) {
                title = trimmed(element.get<std::string>());
            } else {
                continue;
            }
            if (title.empty() && detail.empty()) continue;
            PlanStep step;
            step.index = index;
            // A step with only a detail borrows the start of it as its title. This must happen
            // before `detail` is moved away below.
            step.title = title.empty() ? std::string(utf8_prefix(detail, TITLE_FROM_DETAIL_CHARS)) : std::move(title);
            step.detail = std::move(detail);
            result.steps.push_back(std::move(step));
        }
    }
    return result;
}

}  // namespace brenvik
