/*
 * Turns the arguments into one action with its options, or into the reason they are refused, and
 * holds the help, usage and version texts. Parsing has two stages: a loop collects options and
 * request words, then checks on the whole set settle conflicts and pick the action. Parsing does
 * no input of its own; it only records in request_from whether the request is to come from
 * standard input. read_request does the actual reading, from a descriptor and up to a byte limit.
 */
#include "app/agent_cli_options.h"

#include "core/settings.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace brenvik {

const char* const AGENT_CLI_USAGE =
    "Usage: brenvik-agent [OPTIONS] \"request\"      (or - to read it from standard input)\n"
    "  or:  brenvik-agent --undo-last [--project DIR] [--session ID] [--force]\n"
    "  or:  brenvik-agent --list-sessions [--project DIR] [--json]\n"
    "  or:  brenvik-agent --mcp-list [--project DIR] [--json]\n"
    "Try 'brenvik-agent --help' for more.\n";

// The levels, modes, exit statuses and the limit of 12 model calls are plain text here, so a
// change to them in the code has to be repeated by hand. The same goes for a new option in
// parse_agent_cli.
const char* const AGENT_CLI_HELP =
    "Usage: brenvik-agent [OPTIONS] \"request\"\n"
    "  or:  brenvik-agent [OPTIONS] -\n"
    "  or:  brenvik-agent --undo-last [--project DIR] [--session ID] [--force]\n"
    "  or:  brenvik-agent --list-sessions [--project DIR] [--json]\n"
    "  or:  brenvik-agent --mcp-list [--project DIR] [--json]\n"
    "  or:  brenvik-agent --mcp-trust [--project DIR] [--yes]\n"
    "\n"
    "Runs one agent turn on a project, with the window's settings and history. The\n"
    "reply streams to standard output, one line per tool call to standard error.\n"
    "Without a request, the request is read from standard input when that is not a\n"
    "terminal; - reads it from standard input in any case.\n"
    "\n"
    "Options:\n"
    "  --project DIR     the project folder (default: the current folder)\n"
    "  --autonomy LEVEL  what the agent may do without asking, for this run\n"
    "  --model NAME      the model to ask, for this run\n"
    "  --tool-protocol P how tool calls travel, for this run: auto (ask the\n"
    "                    server), native (its tool calls) or text (fenced blocks)\n"
    "  --sandbox MODE    how the agent's commands are confined, for this run\n"
    "  --yes             approve what needs approval when no terminal can be asked\n"
    "  --no              deny it then (the default)\n"
    "  --session ID      continue this chat (default: the project's latest chat)\n"
    "  --new-session     start a new chat\n"
    "  --json            one JSON object per event on standard output, the chat first\n"
    "  --no-color        no colours in the changes shown (also when NO_COLOR is set)\n"
    "  --undo-last       undo the project's latest turn with changes (or the chat's)\n"
    "  --force           with --undo-last: restore files changed after the turn too\n"
    "  --list-sessions   list the chats: id, title, time of last change, project\n"
    "  --mcp-list        list the tool servers (mcp.json), their state and tools\n"
    "  --mcp-trust       let the project's own tool servers (.brenvik/mcp.json) run\n"
    "  -h, --help        show this text\n"
    "  --version         show the version\n"
    "\n"
    "LEVEL: chat_only, ask (read-only tools), suggest, apply_with_approval, full_agent or autonomous_loop.\n"
    "MODE: auto (in the sandbox whenever bubblewrap works), required (refuse a\n"
    "command without it) or off (commands run unconfined).\n"
    "--list-sessions lists the chats of every project unless --project names one.\n"
    "--undo-last with --session undoes the latest turn with changes of that chat.\n"
    "In the request, @path (or @path:10-20, @folder/) sends that file, those lines or\n"
    "that listing along; the request /compact summarises the chat so far.\n"
    "\n"
    "Approvals are asked on the terminal. Ctrl+C stops the turn, a second one quits.\n"
    "\n"
    "Exit status:\n"
    "  0    the turn ended in prose; the undo or the listing succeeded\n"
    "  1    a model or set-up error, the turn reached its limit of 12 model calls,\n"
    "       its messages could not be stored, or the history cannot be used\n"
    "  2    bad usage\n"
    "  3    --undo-last left files alone that were changed after the turn\n"
    "  130  stopped with Ctrl+C\n";

// Ends in a newline, so it can be printed as it stands.
std::string agent_cli_version() { return "brenvik-agent " + APP_VERSION + "\n"; }

namespace {

// Builds the failure form of the result: no options, only the reason. Callers can therefore test
// options alone.
AgentCliParse refused(std::string reason) { return {std::nullopt, std::move(reason)}; }

}  // namespace

// The options may come in any order, because combinations are judged only after the loop. Faults
// of a single option, such as a missing value, are refused on the spot, so the leftmost of those
// is the one reported.
AgentCliParse parse_agent_cli(const std::vector<std::string>& args) {
    AgentCliOptions options;
    bool no = false;
    bool undo_last = false;
    bool list_sessions = false;
    std::optional<AgentCliAction> server_action;  // --mcp-list or --mcp-trust
    // Kept apart from the joined request, because the later checks need to know how many words
    // there were and whether one of them was a lone dash.
    std::vector<std::string> words;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // see it again. It is taken whatever it looks like: "--project --json" names a folder
        // called --json. arg still refers to the option itself afterwards. The lambda hides the
        // namespace's value(), which is why the enum comparisons below spell out brenvik::value.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            // Returns at once, so nothing after it is checked: "--help --bogus" shows the help,
            // while "--bogus --help" is refused.
            options.action = arg == "--version" ? AgentCliAction::VERSION : AgentCliAction::HELP;
            return {std::move(options), {}};
        } else if (arg == "--project") {
            options.project = value();
            if (!options.project) return refused("--project needs a folder");
        } else if (arg == "--autonomy") {
            const auto level = value();
            if (!level) return refused("--autonomy needs a level");
            for (AutonomyLevel candidate : members<AutonomyLevel>()) {
                if (*level == brenvik::value(candidate)) options.autonomy = candidate;
            }
            if (!options.autonomy) return refused("unknown autonomy level: " + *level);
        } else if (arg == "--model") {
            options.model = value();
            // A blank name is refused like a missing one, so a set model always holds some visible
            // text.
            if (!options.model || is_blank(*options.model)) return refused("--model needs a name");
        } else if (arg == "--tool-protocol") {
            const auto protocol = value();
            if (!protocol) return refused("--tool-protocol needs auto, native or text");
            for (ToolProtocol candidate : {ToolProtocol::AUTO, ToolProtocol::NATIVE, ToolProtocol::TEXT}) {
                if (*protocol == brenvik::value(candidate)) options.tool_protocol = candidate;
            }
            if (!options.tool_protocol) return refused("unknown tool protocol: " + *protocol);
        } else if (arg == "--sandbox") {
            const auto mode = value();
            if (!mode) return refused("--sandbox needs a mode");
            // The conversion result is stored directly, so an unknown mode leaves sandbox empty
            // and is caught by the next line.
            options.sandbox = command_sandbox_mode_from(*mode);
            if (!options.sandbox) return refused("unknown sandbox mode: " + *mode);
        } else if (arg == "--yes") {
            options.yes = true;
        } else if (arg == "--no") {
            // Not stored in the options, since denying is already the default of yes; it is kept
            // only to detect the clash with --yes.
            no = true;
        } else if (arg == "--session") {
            options.session = value();
            if (!options.session) return refused("--session needs an id");
        } else if (arg == "--new-session") {
            options.new_session = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--no-color") {
            options.no_color = true;
        } else if (arg == "--undo-last") {
            undo_last = true;
        } else if (arg == "--list-sessions") {
            list_sessions = true;
        } else if (arg == "--mcp-list" || arg == "--mcp-trust") {
            const AgentCliAction wanted = arg == "--mcp-list" ? AgentCliAction::MCP_LIST : AgentCliAction::MCP_TRUST;
            // Repeating the same option is harmless; only the two different ones clash.
            if (server_action && *server_action != wanted) return refused("--mcp-list and --mcp-trust exclude each other");
            server_action = wanted;
        } else if (arg == "--force") {
            options.force = true;
        } else if (arg == "--") {
            // Everything after "--" becomes request words, so a request may begin with a dash: "--
            // --yes is broken" gives the words --yes, is and broken. With nothing behind it the
            // range is empty.
            words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short for this branch and lands among the words, where it later
            // selects standard input.
            return refused("unknown option: " + arg);
        } else {
            words.push_back(arg);
        }
    }
    if (options.yes && no) return refused("--yes and --no exclude each other");
    if (options.session && options.new_session) return refused("--session and --new-session exclude each other");
    if (undo_last && list_sessions) return refused("--undo-last and --list-sessions exclude each other");
    if (options.force && !undo_last) return refused("--force goes with --undo-last");
    // The blank goes in only once the request has text: the arguments "fix" and "the bug" become
    // "fix the bug".
    for (const std::string& word : words) options.request += (options.request.empty() ? "" : " ") + word;

    // Handled before the other actions and returned from here, so the rules for requests further
    // down never apply to it. --force needs no check of its own: it requires --undo-last, which is
    // refused here.
    if (server_action) {
        const char* name = *server_action == AgentCliAction::MCP_LIST ? "--mcp-list" : "--mcp-trust";
        if (undo_last || list_sessions) return refused(std::string(name) + " goes alone");
        if (!words.empty()) return refused(std::string(name) + " takes no request");
        if (options.session || options.new_session) return refused(std::string(name) + " takes no session");
        options.action = *server_action;
        return {std::move(options), {}};
    }
    if (undo_last || list_sessions) {
        // At most one of the two is set by now, so the name and the action follow from undo_last
        // alone.
        const char* name = undo_last ? "--undo-last" : "--list-sessions";
        if (!words.empty()) return refused(std::string(name) + " takes no request");
        if (options.new_session) return refused(std::string(name) + " takes no --new-session");
        // --undo-last does accept --session, which picks the chat whose turn is undone.
        if (list_sessions && options.session) return refused("--list-sessions takes no --session");
        options.action = undo_last ? AgentCliAction::UNDO_LAST : AgentCliAction::LIST_SESSIONS;
        return {std::move(options), {}};
    }
    if (std::find(words.begin(), words.end(), "-") != words.end()) {
        if (words.size() > 1) return refused("- reads the whole request from standard input; give no other words");
        options.request_from = RequestSource::STDIN;
        // The joined request holds just the dash at this point, which must not pass as the
        // request's text.
        options.request.clear();
    } else if (words.empty()) {
        options.request_from = RequestSource::STDIN_IF_PIPED;
    } else if (is_blank(options.request)) {
        // Reached when words were given but amount to nothing, such as a quoted empty string. That
        // is an error and does not fall back to standard input, which only a complete lack of
        // words does.
        return refused("no request given");
    }
    return {std::move(options), {}};
}

// Collects the input in pieces until read reports its end. Input that ends at once gives an empty
// string, not nullopt, so a caller has to tell an empty request from a failed read.
std::optional<std::string> read_request(int fd, std::size_t limit) {
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt read before any data arrives; that is no failure, so the call is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        // Checked before appending, so text never grows past limit. Exactly limit bytes are
        // accepted: with the default, 4194304 bytes pass and one more fails. Nothing of an
        // oversized input is returned.
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            // No system call failed here, so errno is set by hand to let the caller tell this case
            // from a read error.
            errno = EFBIG;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace brenvik
