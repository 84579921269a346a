/*
 * Carries out the two tool-server commands: one lists the servers with their state and tools, the
 * other names a project's untrusted servers and trusts them after a yes. Both work on the
 * ToolServers handed in and write to the caller's stream. The yes comes from a function passed in,
 * so the trusting code never reads the terminal itself; confirm_on_terminal can supply it, with
 * its question on standard error.
 */
#include "app/agent_cli_mcp.h"

#include "app/agent_cli_terminal.h"

#include <iostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace brenvik {

namespace {

// Long enough for a server to start and list its tools.
constexpr double START_WAIT = mcp::INITIALIZE_TIMEOUT + 5.0;

}  // namespace

bool confirm_on_terminal(const std::string& question) {
    // Without a terminal on standard input the answer is no, and the question is not printed.
    if (::isatty(STDIN_FILENO) == 0) return false;
    // Keys typed before the question do not answer it.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    std::cerr << question << " [y/N] " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return false;
    // Only the first character counts: "yes" agrees, while a bare Enter or " y" with a leading
    // blank does not.
    return !line.empty() && (line[0] == 'y' || line[0] == 'Y');
}

int print_tool_servers(mcp::ToolServers& servers, bool json, std::ostream& out) {
    // Comes before status(), since a server that is still starting could otherwise be listed
    // without its tools.
    servers.hub()->wait_until_started(START_WAIT);
    const std::vector<mcp::McpServerStatus> list = servers.hub()->status();
    for (const mcp::McpServerStatus& status : list) {
        if (json) {
            Json tools = Json::array();
            for (const mcp::McpTool& tool : status.tools) {
                if (!tool.offered) continue;
                tools.push_back(Json{{"name", mcp::model_tool_name(status.name, tool.name)},
                                     {"description", tool.description},
                                     {"read_only", tool.read_only}});
            }
            Json line = Json::object();
            line["name"] = status.name;
            line["state"] = value(status.state);
            line["error"] = status.error;
            line["source"] = status.from_project ? "project" : "user";
            line["launch"] = status.launch;
            line["tools"] = std::move(tools);
            // The replace handler turns invalid UTF-8 from a server into U+FFFD, where dump would
            // otherwise throw; indent -1 keeps each object on one line.
            out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
            continue;
        }
        out << terminal_text(status.name, true) << "  " << terminal_text(status.summary(), true) << "  ("
            << (status.from_project ? "project: " : "") << terminal_text(status.launch, true) << ")\n";
        for (const mcp::McpTool& tool : status.tools) {
            if (!tool.offered) continue;
            out << "  " << mcp::model_tool_name(status.name, tool.name) << "  "
                << terminal_text(tool.description, true) << (tool.read_only ? "  [read-only]" : "") << "\n";
        }
    }
    out.flush();
    return static_cast<int>(list.size());
}

int trust_project_servers(mcp::ToolServers& servers, const std::function<bool()>& confirmed, std::ostream& out) {
    const std::vector<mcp::McpServerConfig> waiting = servers.untrusted();
    // Having nothing to trust counts as success, and confirmed is not called.
    if (waiting.empty()) {
        out << "brenvik-agent: this project has no tool servers waiting for trust\n";
        return 0;
    }
    out << "This project starts these programs as tool servers:\n";
    for (const mcp::McpServerConfig& server : waiting) {
        out << "  " << terminal_text(server.name, true) << ": " << terminal_text(server.launch_text(), true) << "\n";
    }
    // Flushed so that the list is visible before confirmed asks about it.
    out.flush();
    if (!confirmed()) {
        out << "brenvik-agent: not trusted\n";
        return 1;
    }
    servers.trust_project(false);
    out << "Trusted " << waiting.size() << (waiting.size() == 1 ? " server" : " servers") << " for this project\n";
    return 0;
}

}  // namespace brenvik
