#pragma once
// A tool server reached over Streamable HTTP at one endpoint.

#include "agent/mcp/mcp_config.h"
#include "agent/mcp/mcp_transport.h"

#include <memory>

namespace brenvik::mcp {

std::unique_ptr<McpTransport> make_http_transport(const McpServerConfig& config);

}  // namespace brenvik::mcp
