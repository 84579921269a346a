#pragma once
// Compaction of a long chat: the older messages that no longer fit a request
// are summarised by the model once, and the summary, stored as a message of
// its own, is sent in their place from then on.

#include "core/json.h"
#include "core/records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

struct ConversationSummary {
    // The metadata "kind" of a stored summary; its "through" holds the row
    // number of the last message it covers.
    static constexpr const char* KIND = "summary";
    // Bounds of the summary request: the transcript sent, each message in
    // it, and the reply.
    static constexpr std::size_t MAX_TRANSCRIPT_CHARS = 60000;
    static constexpr std::size_t MAX_MESSAGE_CHARS = 4000;
    static constexpr std::int64_t MAX_REPLY_TOKENS = 1024;
    static constexpr std::size_t MAX_SUMMARY_CHARS = 8000;

    static bool is_summary(const Message& message);

    // The messages of the request that summarises `rows` (oldest first): the
    // summary prompt, then the transcript, its newest part kept when it is
    // longer than `max_chars`.
    static Json request(const std::vector<Message>& rows, std::size_t max_chars = MAX_TRANSCRIPT_CHARS);

    // The stored message that stands in for `rows`: a system message with
    // the heading and the model's summary (trimmed and bounded); its
    // metadata marks it and names the last row it covers.
    static Message message(std::string_view summary, const std::vector<Message>& rows);

    // The history as a request sends it: the newest summary first, in place
    // of the messages it covers (those are left out); without a summary, as
    // it is.
    static void apply(std::vector<Message>& history);
};

}  // namespace brenvik
