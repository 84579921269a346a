#pragma once
// The command line of brenvik-agent: what a run is asked to do, read from the
// arguments alone (standard input is read later, by the run, when the
// request comes from there).

#include "core/enums.h"
#include "core/settings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brenvik {

enum class AgentCliAction { RUN, UNDO_LAST, LIST_SESSIONS, MCP_LIST, MCP_TRUST, HELP, VERSION };

// Where the request of a run comes from.
enum class RequestSource {
    ARGUMENTS,       // the words given
    STDIN,           // "-": standard input, whatever it is
    STDIN_IF_PIPED,  // no words: standard input unless it is a terminal
};

struct AgentCliOptions {
    AgentCliAction action = AgentCliAction::RUN;
    std::optional<std::string> project;  // the current folder when absent
    std::optional<AutonomyLevel> autonomy;
    std::optional<std::string> model;  // for this run only
    bool yes = false;  // approve when no terminal can be asked
    std::optional<std::string> session;
    bool new_session = false;
    bool json = false;
    bool no_color = false;  // also when NO_COLOR is set
    bool force = false;
    // How the agent's commands are confined, for this run only.
    std::optional<CommandSandboxMode> sandbox;
    RequestSource request_from = RequestSource::ARGUMENTS;
    std::string request;  // the words given, joined by blanks
    // How tool calls travel, for this run (auto, native or text).
    std::optional<ToolProtocol> tool_protocol;
};

// The options, or the reason the arguments are unusable. `args[0]` is skipped.
struct AgentCliParse {
    std::optional<AgentCliOptions> options;
    std::string error;  // set when options is empty
};
AgentCliParse parse_agent_cli(const std::vector<std::string>& args);

// --help: every option with one line, and the exit statuses.
extern const char* const AGENT_CLI_HELP;
// The short form shown after a usage error.
extern const char* const AGENT_CLI_USAGE;
std::string agent_cli_version();

// A request read from standard input is cut off here: it has to fit a
// model's window anyway.
inline constexpr std::size_t MAX_STDIN_REQUEST_BYTES = 4u << 20;

// The whole of `fd` up to end of input; nullopt when it cannot be read (errno
// tells why; EFBIG: more than `limit` bytes).
std::optional<std::string> read_request(int fd, std::size_t limit = MAX_STDIN_REQUEST_BYTES);

}  // namespace brenvik
