#pragma once
// Dispatches the agent's tool calls by name to thin adapters over the
// workspace services. `call` always answers with a ToolResult: every failure,
// including a refused approval, is a failed result whose error text goes back
// to the model. The manager holds the services only; what a call may ask
// and tell while it acts (the approval gate, the undo hook) comes with the
// call, so that nothing of one turn stays behind in the manager.

#include "agent/approval_policy.h"
#include "agent/tool_specs.h"
#include "core/json.h"
#include "core/records.h"
#include "core/settings.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvik {

namespace mcp {
class McpHub;
}

class CommandRunner;
class CommandSandbox;
class Database;
class GitService;
class Indexer;
class ProjectService;

// The approval gate: the action -> allowed.
using ApproveFn = std::function<bool(const ApprovalAction& action)>;

// What the tools of one call ask and tell: given with the call by whoever
// runs it (the executor of a turn), never kept by the manager.
struct ToolHooks {
    // Asked before a deletion, a command, an install, a commit or the read
    // of a secret store; empty allows. A gate that throws counts as a refusal.
    ApproveFn approve;
    // Told each project-relative path just before a tool changes it (both
    // sides of a rename), so its state can be saved for undo; a throw
    // refuses the change. Empty: nothing is saved.
    std::function<void(const std::string& path)> before_change;
    // Told what a long-running tool reports on its way ("3/10 Fetching");
    // empty: not told.
    std::function<void(const std::string& note)> progress;
};

// Collaborators of the tools; none is owned and each may be null.
struct ToolContext {
    ProjectService* project_service = nullptr;
    GitService* git_service = nullptr;
    CommandRunner* command_runner = nullptr;
    Indexer* indexer = nullptr;
    Database* db = nullptr;
    std::optional<std::string> session_id;
    // Time limit of run_command and install_dependency, in seconds (the
    // engine sets it from the settings); and a check, polled while a command
    // runs, that ends the command when it answers true.
    double command_timeout = DEFAULT_COMMAND_TIMEOUT;
    std::function<bool()> cancelled;
    // Confines run_command and install_dependency, in the mode the function
    // answers at each command (empty: auto). Without a sandbox commands run
    // unconfined and their approvals say nothing of it.
    const CommandSandbox* command_sandbox = nullptr;
    std::function<CommandSandboxMode()> sandbox_mode;
    // The tool servers whose ready tools join the catalogue (shared: a turn
    // may still call one while the settings replace the servers).
    std::shared_ptr<mcp::McpHub> tool_servers;
};

// A write_file or patch_file change worked out from one full read of the
// file: the review shows it and the write uses it, so that what was shown
// is what is written.
struct PreparedChange {
    std::string tool;  // "write_file" or "patch_file"
    std::string path;  // as the model gave it
    std::string old_text;
    std::string new_text;
    bool is_new = false;
    // False when old_text is not the file byte for byte (over the patch
    // limit, or not UTF-8): such a change can only be taken whole.
    bool old_complete = true;
    // The file held bytes that are not UTF-8: the write replaces them.
    bool old_not_utf8 = false;
    // Size and modification time when it was read: a file changed in the
    // meantime is not overwritten with a text made from its old content.
    std::optional<std::pair<std::uintmax_t, std::int64_t>> stamp;
};

class ToolManager {
public:
    explicit ToolManager(ToolContext context = {});

    ToolContext& context() { return context_; }
    const ToolContext& context() const { return context_; }

    // Every catalogue tool in its function-tool form, in catalogue order, then the
    // ready tool servers' tools in the same form: at most `server_chars` of
    // them, whole servers, the most recently used first (those left out are
    // named in `left_out`).
    Json list_tools(std::size_t server_chars = std::numeric_limits<std::size_t>::max(),
                    std::vector<std::string>* left_out = nullptr) const;
    // What the ready tool servers tell the model about their tools, for the
    // system prompt; empty when there is nothing.
    std::string server_instructions() const;
    // nullptr for a name outside the catalogue.
    const ToolSpec* spec(const std::string& name) const;
    bool is_risky(const std::string& name, const Json& args) const;
    // The approval category of a call ("general" when nothing more specific).
    std::string category_for(const std::string& name, const Json& args) const;
    // Runs the tool; never throws.
    ToolResult call(const std::string& name, const Json& args, const ToolHooks& hooks = {});
    // The change a write_file or patch_file call would make, read and
    // computed as the tool does. Throws as the tool would fail.
    PreparedChange prepare_change(const std::string& name, const Json& args) const;
    // Writes a prepared change, or `text` in its place (what a reviewer
    // settled on); the result is the tool's. Never throws.
    ToolResult apply_change(PreparedChange change, std::optional<std::string> text = std::nullopt,
                            const ToolHooks& hooks = {});
    // The failed result a tool gives for what it threw (the error of a
    // prepare_change, say), worded as `call` words it.
    static ToolResult failure_of(const std::exception_ptr& error);

    // Runs the user's check command in the project the way the agent's
    // commands run, without asking (the user chose it): (exit code, output),
    // or nothing without a command runner.
    std::optional<std::pair<int, std::string>> run_check(const std::string& command, double timeout) const;

    // Lines a listing shows before it ends in "… N more".
    static constexpr std::size_t MAX_LISTED_ENTRIES = 2000;
    // Bytes patch_file reads at most: the whole file is held several times over.
    static constexpr std::int64_t MAX_PATCH_BYTES = 20 * 1024 * 1024;

private:
    using Handler = ToolResult (ToolManager::*)(const Json& args, const ToolHooks& hooks);

    static std::string _arg_str(const Json& args, const std::string& key);
    ProjectService& _require_project() const;
    GitService& _require_git() const;
    std::optional<std::string> _project_id() const;
    static bool ask(const ToolHooks& hooks, const ApprovalAction& action);
    static void before_change(const ToolHooks& hooks, const std::string& path);
    // Throws SandboxError when one of `paths` lies in the folder git runs
    // hooks from: a hook the agent wrote would run at the next commit the
    // user approves.
    void refuse_hooks_folder(const std::vector<std::string>& paths) const;
    // Where git runs hooks from: the folder as git names it and as it
    // resolves, and the folder a hook manager's stubs delegate to; nullopt
    // when there is none that exists.
    struct HooksPlace {
        std::filesystem::path named;
        std::filesystem::path real;
        std::optional<std::filesystem::path> delegated;
    };
    std::optional<HooksPlace> hooks_place() const;
    // Those folders, kept read-only for a sandboxed command in `project`.
    std::vector<std::filesystem::path> hooks_folders(const std::filesystem::path& project) const;
    static ToolResult guarded(const std::function<ToolResult()>& run);
    bool offers_server_tool(const std::string& name) const;
    // Asks the gate, then the tool's server.
    ToolResult call_server_tool(const std::string& name, const Json& args, const ToolHooks& hooks);
    ToolResult write_prepared(PreparedChange change, std::optional<std::string> text, const ToolHooks& hooks);
    // Where an agent command runs and how it is confined (nothing: no sandbox here).
    struct CommandPlace {
        std::optional<std::string> cwd;
        std::vector<std::string> launcher;
        std::optional<Confinement> confinement;
        bool refused() const { return confinement && confinement->how == Confinement::How::REFUSED; }
    };
    CommandPlace place_command(const std::string& tool, const std::string& category) const;
    ToolResult run_shell(const std::string& tool, const Json& args, const ToolHooks& hooks, const std::string& denied,
                         const std::string& exited, const std::string& empty_output);

    ToolResult read_file(const Json& args, const ToolHooks& hooks);
    ToolResult write_file(const Json& args, const ToolHooks& hooks);
    ToolResult patch_file(const Json& args, const ToolHooks& hooks);
    ToolResult list_files(const Json& args, const ToolHooks& hooks);
    ToolResult search_project(const Json& args, const ToolHooks& hooks);
    // search_project in mode "ranked": the files the query's words are about,
    // each with its best matching line.
    ToolResult ranked_search(const std::string& project_id, const std::string& query, std::int64_t limit);
    ToolResult create_file(const Json& args, const ToolHooks& hooks);
    ToolResult delete_file(const Json& args, const ToolHooks& hooks);
    ToolResult rename_file(const Json& args, const ToolHooks& hooks);
    ToolResult run_command(const Json& args, const ToolHooks& hooks);
    ToolResult install_dependency(const Json& args, const ToolHooks& hooks);
    ToolResult git_status(const Json& args, const ToolHooks& hooks);
    ToolResult git_diff(const Json& args, const ToolHooks& hooks);
    ToolResult git_commit(const Json& args, const ToolHooks& hooks);
    ToolResult detect_project_type(const Json& args, const ToolHooks& hooks);
    ToolResult summarize_project(const Json& args, const ToolHooks& hooks);

    ToolContext context_;
    std::map<std::string, Handler> handlers_;
};

}  // namespace brenvik
