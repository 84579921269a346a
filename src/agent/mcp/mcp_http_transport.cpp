#include "agent/mcp/mcp_http_transport.h"

namespace brenvik::mcp {

std::unique_ptr<McpTransport> make_http_transport(const McpServerConfig& /*config*/) {
    throw McpError("Tool servers at a URL are not supported yet");
}

}  // namespace brenvik::mcp
