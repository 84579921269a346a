#pragma once
// Reading tool calls out of a model reply. The model writes its calls as
// fenced blocks tagged tool_call whose body is one call object
// ({"tool": ..., "arguments": {...}}) or an array of them; blocks are read in
// order of appearance and calls in array order.

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

struct ParsedToolCall {
    std::string name;
    Json arguments = Json::object();
};

// Why a reply with a tool-call fence gave no call at all.
struct UnreadToolCall {
    std::string error;       // what the loader reported
    std::string body_start;  // the first 300 characters of the block's body
};

struct ToolCallReading {
    std::vector<ParsedToolCall> calls;
    // Set only when the text has a tool-call fence and `calls` is empty.
    std::optional<UnreadToolCall> unread;
};

// Every call in the text, in order. Never throws.
std::vector<ParsedToolCall> parse_tool_calls(std::string_view text);
// The same, plus the reason when a fence was present but held no usable call.
ToolCallReading read_tool_calls(std::string_view text);
// True when the text contains three backquotes directly followed by
// tool_call anywhere, even when no call can be read from it.
bool has_tool_calls(std::string_view text);

}  // namespace brenvik
