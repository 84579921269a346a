#pragma once
// Internals of the tool-call reader, open to its tests and benchmarks.

#include "agent/tool_protocol.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::detail {

// Plain: a block ends at the next three backquotes and brace spans are counted
// character by character. Mended adds, without losing anything Plain finds:
// backquotes inside a JSON string do not end a block, brackets inside JSON
// strings are not counted, and an array standing before the first object is
// tried first.
enum class Reading { Plain, Mended };

inline constexpr std::size_t UNREAD_BODY_CHARS = 300;

// The JSON value of a block body: the whole trimmed body, else the first
// balanced {...} span, else the first balanced [...] span. Nothing for an
// empty or unloadable body; `error` then says why.
std::optional<Json> _loads_lenient(std::string_view body, Reading reading = Reading::Mended,
                                   std::string* error = nullptr);

// Appends the calls of a loaded value (one call object or an array of them);
// elements that are not objects and objects without a usable name are skipped.
void append_calls(Json value, std::vector<ParsedToolCall>& out);

ToolCallReading read_tool_calls(std::string_view text, Reading reading);

// The span from the first `open` to where the count of `open` (+1) and
// `close` (-1) first returns to zero; with `strings` the brackets inside JSON
// strings are not counted. Nothing when there is no `open` or no return to zero.
std::optional<std::string_view> balanced_span(std::string_view text, char open, char close, bool strings);

}  // namespace brenvik::detail
