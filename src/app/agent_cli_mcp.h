#pragma once
// brenvik-agent --mcp-list and --mcp-trust: the tool servers of the user and
// of a project, their state and tools; and trusting a project's servers.

#include "agent/mcp/tool_servers.h"

#include <functional>
#include <ostream>
#include <string>

namespace brenvik {

// Every server with its state and, when ready, its tools (one JSON object
// per server with `json`). Waits for the servers to start, at most their
// start-up time. Returns how many were listed.
int print_tool_servers(mcp::ToolServers& servers, bool json, std::ostream& out);

// Names each of the project's waiting servers with its command or URL on
// `out` and, once `confirmed` agrees, trusts them. Returns the exit status.
// Asks on the terminal; false without one or on anything but y.
bool confirm_on_terminal(const std::string& question);

int trust_project_servers(mcp::ToolServers& servers, const std::function<bool()>& confirmed, std::ostream& out);

}  // namespace brenvik
