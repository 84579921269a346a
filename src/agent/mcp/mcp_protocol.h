#pragma once
// The revision of the tool-server protocol this client speaks, the older
// revisions it accepts, and the bounds it puts on every server.

#include "core/errors.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace brenvik::mcp {

// Asked for in `initialize`; a server may answer with an older one it speaks.
inline constexpr std::string_view PROTOCOL_VERSION = "2025-11-25";
// Newest first; an answer naming any other revision ends the session.
inline constexpr std::array<std::string_view, 3> SUPPORTED_VERSIONS{"2025-11-25", "2025-06-18", "2025-03-26"};

// One message from a server, whatever the tool-result cap says.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
// Seconds a request waits for its answer, unless the server's entry says.
inline constexpr double DEFAULT_TIMEOUT = 60.0;
inline constexpr double INITIALIZE_TIMEOUT = 20.0;
// Seconds a server has to exit once its input is closed.
inline constexpr double SHUTDOWN_GRACE = 2.0;
// Pages of tools/list read before the listing counts as endless, and tools kept.
inline constexpr std::size_t MAX_TOOL_PAGES = 64;
inline constexpr std::size_t MAX_TOOLS = 512;
// Characters of a server's instructions that reach the system prompt.
inline constexpr std::size_t MAX_INSTRUCTIONS_CHARS = 2000;
// A tool's description and parameter schema as the model gets them: each
// tool takes room in every request.
inline constexpr std::size_t MAX_TOOL_DESCRIPTION_CHARS = 1024;
inline constexpr std::size_t MAX_TOOL_SCHEMA_BYTES = 16 * 1024;
// Longest tool name the model sees.
inline constexpr std::size_t MAX_TOOL_NAME = 64;
// Prefix of every tool that comes from a server.
inline constexpr std::string_view TOOL_PREFIX = "mcp__";

// A server that cannot be talked to: it could not start, broke the
// protocol, exceeded a bound or did not answer in time.
class McpError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "McpError"; }
};

// The server answered a request with an error, or not in time: the
// conversation itself still stands.
class McpAnswerError : public McpError {
public:
    using McpError::McpError;
};

}  // namespace brenvik::mcp
