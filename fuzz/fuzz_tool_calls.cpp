// The tool-call reader on arbitrary reply text, in both reading modes, and
// the lenient loader on arbitrary block bodies.

#include "agent/tool_protocol.h"
#include "agent/tool_protocol_p.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace brenvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const ToolCallReading mended = detail::read_tool_calls(text, detail::Reading::Mended);
    const ToolCallReading plain = detail::read_tool_calls(text, detail::Reading::Plain);
    const bool fenced = has_tool_calls(text);

    // A call can only come out of a fence, and "unread" only means a fence with no call.
    FUZZ_CHECK(fenced || (mended.calls.empty() && plain.calls.empty()));
    FUZZ_CHECK(!mended.unread || (fenced && mended.calls.empty()));
    FUZZ_CHECK(!mended.unread || mended.unread->body_start.size() <= detail::UNREAD_BODY_CHARS * 4);
    for (const ParsedToolCall& call : mended.calls) {
        FUZZ_CHECK(!call.name.empty());
        FUZZ_CHECK(call.arguments.is_object());
    }
    // The public reader is the mended one.
    FUZZ_CHECK(parse_tool_calls(text).size() == mended.calls.size());

    std::string error;
    const auto loaded = detail::_loads_lenient(text, detail::Reading::Mended, &error);
    FUZZ_CHECK(loaded.has_value() || !error.empty());
    return 0;
}
