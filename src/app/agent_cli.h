#pragma once
// brenvik-agent: one agent turn without a window, for scripts and CI. It uses
// the window's settings, database, services and engine, streams the reply to
// standard output and one line per tool call to standard error (or one JSON
// object per event with --json), and asks approvals on the terminal.
//
//   brenvik-agent [--project DIR] [--autonomy LEVEL] [--yes | --no]
//                 [--session ID | --new-session] [--json] "request"
//   brenvik-agent --undo-last [--project DIR] [--session ID] [--force]
//
// Exit status: 0 when the turn ended in prose, 1 on a model or set-up error
// (or when the iteration limit was reached, or the turn could not be stored),
// 2 on bad usage, 130 when stopped.
// --undo-last undoes the chat's last agent turn that changed files, one line
// per file; files changed after that turn are left alone (exit 3) unless
// --force is given.

#include "core/enums.h"

#include <optional>
#include <string>
#include <vector>

namespace brenvik {

struct AgentCliOptions {
    std::optional<std::string> project;  // the current folder when absent
    std::optional<AutonomyLevel> autonomy;
    bool yes = false;  // approve when no terminal can be asked
    std::optional<std::string> session;
    bool new_session = false;
    bool json = false;
    bool undo_last = false;
    bool force = false;
    std::string request;
};

// The options, or the reason the arguments are unusable. `argv[0]` is skipped.
struct AgentCliParse {
    std::optional<AgentCliOptions> options;
    std::string error;  // empty with options; "help" for --help
};
AgentCliParse parse_agent_cli(const std::vector<std::string>& args);

extern const char* const AGENT_CLI_USAGE;

int agent_cli_main(int argc, char** argv);

}  // namespace brenvik
