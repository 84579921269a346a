#pragma once
// Tool servers as the user (mcp.json in the settings folder) or a project
// (.brenvik/mcp.json) lists them, in the shape other clients use:
// {"mcpServers": {"name": {"command", "args", "env", "cwd"} | {"url",
// "headers"}, "enabled", "timeout", "tools": {"include", "exclude"}}}.

#include "agent/mcp/mcp_protocol.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::mcp {

struct McpServerConfig {
    std::string name;
    // Program and arguments, run without a shell; empty for a server at a URL.
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // on top of ours, ${env:NAME} expanded
    std::string cwd;                                       // absolute; empty: the settings folder or project
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // ${env:NAME} expanded
    bool enabled = true;
    double timeout = DEFAULT_TIMEOUT;  // seconds per request
    std::vector<std::string> include;  // empty: every tool
    std::vector<std::string> exclude;
    bool from_project = false;
    // Values that must never reach a log or the model: header and
    // environment values given in the entry.
    std::vector<std::string> secrets;

    bool is_http() const { return argv.empty(); }
    // The command line or URL, as a question about trusting it shows it.
    std::string launch_text() const;
    // What trusting the entry covers: its name and how it is started. A
    // project that changes a command asks again.
    std::string fingerprint() const;
    // Whether the model may see the server's tool of this name.
    bool offers_tool(const std::string& tool) const;
};

struct McpConfigReading {
    std::vector<McpServerConfig> servers;  // in the file's order
    std::vector<std::string> problems;     // one line per entry or value left out
};

// Entries that cannot be used are left out with a problem line; a file that
// is not a JSON object with an mcpServers object gives only a problem.
// Relative working folders are taken from `base`.
McpConfigReading parse_mcp_config(std::string_view text, const std::filesystem::path& base, bool from_project);
// A missing file lists no servers and no problem.
McpConfigReading load_mcp_config(const std::filesystem::path& file, const std::filesystem::path& base,
                                 bool from_project);

// `value` with every ${env:NAME} replaced by that variable (empty when unset).
std::string expand_env_refs(std::string_view value);

}  // namespace brenvik::mcp
