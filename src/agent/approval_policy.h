#pragma once
// The one place that decides whether an action needs the user's approval,
// and that keeps the user's "always allow" answers.
//
// An action names the tool that would act, its risk category, and what it
// acts on. The category decides whether to ask: the agent's commands,
// installs, deletions, commits and reads of secret stores always ask, and
// so do its edits below full autonomy; the user's own command lines (Run,
// Build, the terminal) ask when they are risky. What a standing allow
// covers never depends on the category: the exact command (or commands
// starting with a prefix the user picked), the exact path, edits in the
// project, commits in the project, or one tool of a tool server, each for
// one tool in one scope, so
// that an allow given to the agent never covers the user's commands and the
// other way round.

#include "core/enums.h"
#include "core/json.h"
#include "core/records.h"
#include "workspace/command_sandbox.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

class Database;

// Whose action it is.
enum class ApprovalScope { AGENT, USER };
std::string value(ApprovalScope scope);  // "agent", "user"

// What a standing allow covers.
enum class AllowCover { COMMAND, PREFIX, PATH, EDITS, COMMITS, TOOL };
std::string value(AllowCover cover);  // "command", "prefix", "path", "edits", "commits", "tool"

// The tool name of a command line the user runs (Run, Build, the terminal).
inline constexpr const char* USER_COMMAND_TOOL = "terminal";
// The tool name of a set of file changes put before the user as diffs.
inline constexpr const char* CHANGE_SET_TOOL = "edit";

struct ApprovalAction {
    std::string tool;      // run_command, install_dependency, delete_file, read_file, git_commit, an edit tool,
                           // CHANGE_SET_TOOL or USER_COMMAND_TOOL
    std::string category;  // "destructive", …, "general", "edit", "secrets"
    std::string subject;   // the command, or the path; the message of a commit
    std::string text;      // the action as the question names it ("delete file a.txt", the command)
    ApprovalScope scope = ApprovalScope::AGENT;
    // For an agent command: how it will run (sandboxed, with or without the
    // network, or unconfined and why).
    std::optional<Confinement> confinement;

    // What "always allow" keeps for this action; nullopt: it cannot be
    // allowed for good (the answer still counts once).
    std::optional<AllowCover> cover() const;
    // The command prefixes that may be allowed instead of the exact command
    // (the plain words before the first operator, at most 200 characters),
    // longest first; empty when none is offered.
    std::vector<std::string> prefixes() const;
};

// The actions the tools and the window ask about.
ApprovalAction command_action(const std::string& tool, const std::string& command,
                              ApprovalScope scope = ApprovalScope::AGENT);
// `shown` says what goes ("delete folder src (5 files, 12 KB)"); the path
// alone when empty.
ApprovalAction deletion_action(const std::string& path, const std::string& shown = {});
// `hooks`: the hooks the commit runs, named in the question.
ApprovalAction commit_action(const std::string& message, const std::vector<std::string>& hooks = {});
ApprovalAction secret_read_action(const std::string& path);
// A change to files: one edit tool without a preview ("patch_file a.py", in
// "general"), or CHANGE_SET_TOOL for diffs put before the user ("edit").
ApprovalAction edit_action(const std::string& tool, const std::string& text, const std::string& category);
// A call of a tool server's tool (mcp__<server>__<tool>): asked under "mcp"
// at every autonomy level; an allow covers that one tool in the project.
ApprovalAction server_tool_action(const std::string& tool, const Json& arguments);
// Whether a tool name is one of a tool server's.
bool is_server_tool(std::string_view tool);

// The category a command asks under. run_command and the user's command
// lines: the command's risk category, or "general". install_dependency: an
// install unless the command is something else; a destructive or
// network-fed one asks as destructive.
std::string command_category(const std::string& tool, std::string_view command);

// What the approval of a command that needs the network says.
inline constexpr const char* NEEDS_NETWORK_TEXT = "This command needs the network";

// An action as it is put to the user.
struct ApprovalRequest {
    ApprovalAction action;
    // The files this turn changed that the command may run, with their
    // changes; a change larger than MAX_SHOWN_CHANGE_BYTES is only named (its
    // texts are empty).
    std::vector<FileDiff> changed;

    // "rm -rf build  [destructive]"; for an agent command a line on how it
    // runs ("sandboxed: project writable, no network"), after "This command
    // needs the network" when it does; and "This turn changed: run.sh,
    // Makefile" when the command may run files the turn changed.
    std::string question() const;
};

// Changes above this size are named in a question, not shown: their texts
// would hold the question up (and the turn's memory).
inline constexpr std::size_t MAX_SHOWN_CHANGE_BYTES = 2 * 1024 * 1024;

struct ApprovalAnswer {
    ApprovalDecision decision = ApprovalDecision::DENY;
    // With ALWAYS_ALLOW for a command: the offered prefix the user picked
    // instead of the exact command.
    std::optional<std::string> prefix;

    bool allowed() const { return decision != ApprovalDecision::DENY; }
};

struct ApprovalVerdict {
    bool ask = true;
    std::string why;  // "commands starting with `npm test` are always allowed in this project"
};

class ApprovalPolicy {
public:
    // `db` is not owned and may be null: nothing is remembered then.
    explicit ApprovalPolicy(Database* db) : db_(db) {}

    // Whether to ask before the action runs in the project, and why. A store
    // that cannot be read counts as holding no allow.
    ApprovalVerdict check(const ApprovalAction& action, const std::optional<std::string>& project_id) const;

    // Keeps an answer: every answer as history, and with ALWAYS_ALLOW the
    // standing allow (a prefix only when it is one the action offers). A
    // store that cannot be written loses the row, not the answer.
    void record(const ApprovalAction& action, const std::optional<std::string>& project_id,
                const ApprovalAnswer& answer) const;

    // Whether an allowed prefix covers a command: the command starts with
    // the prefix's words and has none of ; & | ` $( <( > or a line break
    // after them, and it can be read.
    static bool prefix_covers(std::string_view prefix, std::string_view command);

private:
    Database* db_;
};


// The files among `changed` (project-relative paths) that the command may
// run: those it names, and the project's build and test files when it runs
// a build or test tool (make, cmake, npm/yarn/pnpm run or test, pytest,
// python -m, cargo, go, gradle, mvn, ./…). In the order of `changed`.
std::vector<std::string> files_command_may_run(std::string_view command, const std::vector<std::string>& changed);

}  // namespace brenvik
