/*
 * Replaces the older part of a chat with a summary in three steps: request builds the prompt and
 * transcript for the model, message wraps its reply for storage, and apply puts the stored summary
 * in front of the history. The steps meet in the metadata: message writes the highest covered row
 * as "through", and apply drops stored rows up to it.
 */
#include "agent/conversation_summary.h"

#include "agent/prompts.h"
#include "agent/request_budget.h"
#include "core/text.h"
#include "core/utf8.h"

#include <algorithm>

namespace brenvik {

bool ConversationSummary::is_summary(const Message& message) {
    // The object check comes first because value() throws on metadata that is not an object.
    return message.role == MessageRole::SYSTEM && message.metadata.is_object() &&
           message.metadata.value("kind", std::string()) == KIND;
}

Json ConversationSummary::request(const std::vector<Message>& rows, std::size_t max_chars) {
    std::vector<std::string> parts;
    for (const Message& row : rows) {
        std::string who = value(row.role);
        if (row.role == MessageRole::TOOL) who = "tool " + row.name.value_or("");
        if (is_summary(row)) who = "earlier summary";
        parts.push_back("[" + who + "]\n" + RequestBudget::cap_tool_result(row.content, MAX_MESSAGE_CHARS));
    }
    // Newest first, as long as they fit: what was said last matters most.
    std::string transcript;
    std::size_t used = 0;
    std::size_t first = parts.size();
    // The 2 is the blank line between parts. With parts of 30, 50 and 10 bytes and a limit of 70,
    // the last two take 64 and the first is left out.
    while (first > 0 && used + parts[first - 1].size() + 2 <= max_chars) {
        used += parts[first - 1].size() + 2;
        --first;
    }
    if (first > 0) transcript = "[\xE2\x80\xA6 " + std::to_string(first) + " older messages left out \xE2\x80\xA6]\n\n";
    for (std::size_t i = first; i < parts.size(); ++i) {
        transcript += parts[i];
        if (i + 1 < parts.size()) transcript += "\n\n";
    }
    return Json::array({Json{{"role", "system"}, {"content", SUMMARY_PROMPT}},
                        Json{{"role", "user"}, {"content", "The conversation to summarise:\n\n" + transcript}}});
}

Message ConversationSummary::message(std::string_view summary, const std::vector<Message>& rows) {
    Message out;
    out.role = MessageRole::SYSTEM;
    out.content = SUMMARY_HEADING + "\n\n" + std::string(utf8_prefix(trim_unicode(summary), MAX_SUMMARY_CHARS));
    std::int64_t through = 0;
    for (const Message& row : rows) through = std::max(through, row.row_id);
    out.metadata = Json{{"kind", KIND}, {"through", through}, {"messages", rows.size()}};
    return out;
}

void ConversationSummary::apply(std::vector<Message>& history) {
    const auto newest = std::find_if(history.rbegin(), history.rend(), [](const Message& m) { return is_summary(m); });
    if (newest == history.rend()) return;
    Message summary = *newest;
    const std::int64_t through = summary.metadata.value("through", std::int64_t{0});
    std::vector<Message> kept{summary};
    for (Message& row : history) {
        // Row number 0 is kept whatever "through" says: with through 5, rows 3 and 5 go, rows 6
        // and 0 stay.
        if (is_summary(row) || (row.row_id != 0 && row.row_id <= through)) continue;
        kept.push_back(std::move(row));
    }
    history = std::move(kept);
}

}  // namespace brenvik
