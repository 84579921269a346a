#pragma once
// Reading tool calls out of a model reply. The model writes its calls as
// fenced blocks tagged tool_call whose body is one call object
// ({"tool": ..., "arguments": {...}}) or an array of them; blocks are read in
// order of appearance and calls in array order.

#include "core/json.h"
#include "inference/brenvik_client.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// One call's arguments take at most this many bytes of JSON text. A block
// above it is not read at all: its call fails, telling the model to write
// in parts.
inline constexpr std::size_t MAX_TOOL_ARGUMENT_BYTES = std::size_t{8} << 20;
// Argument texts longer than this are kept, in the history and the call
// records, as their first KEPT_TEXT_BYTES with a note: the call got them
// whole, and neither the model nor the database needs them again.
inline constexpr std::size_t LONG_TEXT_BYTES = std::size_t{64} << 10;
inline constexpr std::size_t KEPT_TEXT_BYTES = 1000;

struct ParsedToolCall {
    std::string name;
    Json arguments = Json::object();
    // Non-zero for a call whose block was over MAX_TOOL_ARGUMENT_BYTES: its
    // size; the arguments were not read.
    std::size_t oversized_bytes = 0;
    // Set for a native call (the reply's `tool_calls`): the id that its
    // result answers to, unique within the reply.
    std::optional<std::string> call_id;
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
    // Where each block that gave calls stands in the text.
    struct Block {
        std::size_t start = 0;  // the opening fence
        std::size_t end = 0;    // just past the closing fence
        std::size_t body_bytes = 0;
        std::size_t first_call = 0;
        std::size_t call_count = 0;
    };
    std::vector<Block> blocks;
};

// Every call in the text, in order. Never throws.
std::vector<ParsedToolCall> parse_tool_calls(std::string_view text);
// The same, plus the reason when a fence was present but held no usable call.
ToolCallReading read_tool_calls(std::string_view text);
// True when the text contains three backquotes directly followed by
// tool_call anywhere, even when no call can be read from it.
bool has_tool_calls(std::string_view text);

// The native calls of a reply, in order. Each keeps the server's id, or gets
// one of its own when the server gave none or gave it twice; arguments that
// are not a JSON object become the empty object.
ToolCallReading read_native_tool_calls(const std::vector<NativeToolCall>& calls);

// Where a stored assistant message keeps the native calls it made: a list
// of {"id", "name", "arguments"} with the arguments as JSON text, long
// texts shortened.
inline constexpr const char* NATIVE_CALLS_KEY = "tool_calls";
Json native_calls_metadata(const ToolCallReading& reading);

// The text without its tool-call blocks (those that hold calls), trimmed:
// what a reply whose calls came natively keeps of copies left in its text.
std::string without_tool_call_blocks(std::string_view text);

// One call as a fenced tool_call block, the form the text protocol uses.
std::string tool_call_block(const std::string& name, const Json& arguments);

// `value` with every text longer than LONG_TEXT_BYTES cut to its start and
// a note saying how much was left out.
Json shorten_long_texts(const Json& value);
// The reply as the history keeps it: each tool-call block with a text over
// LONG_TEXT_BYTES is written anew with those texts shortened (and a block
// that was too large to read, as its call's name alone). `reading` is the
// reading of `reply`.
std::string shortened_reply(std::string_view reply, const ToolCallReading& reading);

}  // namespace brenvik
