#pragma once
// The one object through which the interface talks to the agent. It holds
// the collaborators (database, project, tools, model client, index) and the
// approval bridge, runs each user request as one AgentTurn on a worker
// thread of its own, keeps the project's index up to date, and turns what a
// turn reports into the signals below, queued onto the GUI thread.

#include "agent/agent_turn.h"
#include "agent/approval_bridge.h"
#include "agent/approval_policy.h"
#include "agent/change_review.h"
#include "agent/request_budget.h"
#include "core/records.h"
#include "core/settings.h"
#include "inference/client_error.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvik {

namespace mcp {
class ToolServers;
}

class AgentWorker;
class BrenvikClient;
class Checkpoints;
class CommandRunner;
class CommandSandbox;
class ContextBuilder;
class Database;
class GitService;
class Indexer;
class Planner;
class ProjectService;
class ToolManager;

namespace detail {
struct EngineInternals;  // what the engine's tests reach (agent_engine_p.h)
}

// A diff review's answer as the review bar sends it: the decision (an
// ApprovalDecision value) and, per file the reviewer changed, a map with
// "path", "text" and "summary".
DiffVerdict verdict_from_review(const QString& decision, const QVariantList& edits);

// What start-up hands to the engine; every member may be absent.
struct AgentCollaborators {
    Database* db = nullptr;  // not owned; must outlive the engine
    std::shared_ptr<ProjectService> project_service;
    std::shared_ptr<ToolManager> tool_manager;
    std::shared_ptr<BrenvikClient> client;
    std::shared_ptr<GitService> git_service;
    std::shared_ptr<CommandRunner> command_runner;
    std::shared_ptr<Indexer> indexer;
    // Confines the agent's commands; absent: one hiding the default data folder.
    std::shared_ptr<CommandSandbox> command_sandbox;
    // The tool servers; the open project's own are loaded with the project.
    std::shared_ptr<mcp::ToolServers> tool_servers;
    // The user's own AGENTS.md (in the settings folder), added to every
    // turn's project instructions when it exists.
    std::optional<std::filesystem::path> personal_instructions;
};

class AgentEngine : public QObject {
    Q_OBJECT

public:
    static constexpr int MAX_TURN_ITERATIONS = AgentTurn::MAX_TURN_ITERATIONS;
    static constexpr int HISTORY_LIMIT = AgentTurn::HISTORY_LIMIT;
    static constexpr int MAX_CORRECTIONS = AgentTurn::MAX_CORRECTIONS;
    static constexpr const char* STOPPED_NOTE = AgentTurn::STOPPED_NOTE;
    static constexpr const char* ERROR_KIND = AgentTurn::ERROR_KIND;
    static constexpr const char* REASONING_KEY = AgentTurn::REASONING_KEY;
    static constexpr const char* THOUGHT_SECONDS_KEY = AgentTurn::THOUGHT_SECONDS_KEY;

    explicit AgentEngine(const Settings& settings, AgentCollaborators with = {}, QObject* parent = nullptr);
    ~AgentEngine() override;  // shuts down first

    // Stops a running turn and background indexing and waits for both (the
    // database may be closed afterwards). The engine stays usable.
    void shutdown();

    // GUI thread.
    void send_user_message(const QString& text);
    void stop();
    bool is_busy() const { return busy_.load(); }
    void set_project(const QString& path);
    void set_session(const std::optional<std::string>& session_id);
    void set_autonomy(AutonomyLevel level);
    void set_settings(const Settings& settings);

    // The current settings: an immutable snapshot, replaced as a whole.
    std::shared_ptr<const Settings> settings() const;
    Database* db() const { return db_; }
    std::shared_ptr<ProjectService> project_service() const { return project_service_; }
    std::shared_ptr<CommandRunner> command_runner() const { return command_runner_; }
    // Never null.
    std::shared_ptr<const CommandSandbox> command_sandbox() const { return command_sandbox_; }
    std::shared_ptr<mcp::ToolServers> tool_servers() const { return tool_servers_; }
    std::shared_ptr<Indexer> indexer() const { return indexer_; }
    std::shared_ptr<GitService> git_service() const;
    std::shared_ptr<ToolManager> tool_manager() const;
    std::shared_ptr<ContextBuilder> context_builder() const { return context_builder_; }
    // Saved file states for undoing turns; null without a database.
    std::shared_ptr<Checkpoints> checkpoints() const { return checkpoints_; }
    std::optional<std::string> session_id() const;
    std::optional<std::string> project_id() const;
    // Whether the background indexing of the project is running.
    bool is_indexing() const;
    // Blocks until background indexing has ended (tests, shutdown).
    void wait_for_indexing();
    // Whether the last turn stored every message it had to (true with no
    // database, when nothing is stored). Read once the turn has ended.
    bool last_turn_saved() const { return last_turn_saved_.load(); }
    // Whether Stop was asked since the last request was sent.
    bool is_cancelled() const { return cancel_.load(); }

signals:
    void assistantChunk(const QString& text);
    void assistantMessage(const QString& text);
    void toolCallStarted(const QVariantMap& call);
    void toolCallFinished(const QVariantMap& call);
    void approvalRequested(const QString& text, const brenvik::ApprovalReply& reply);
    void planReady(const QVariantList& steps);
    void statusChanged(const QString& text);
    // `failure`: where the model client failed, when that is what the text
    // reports (no_server_answered tells a server that never answered).
    void errorOccurred(const QString& text, std::optional<brenvik::ClientErrorKind> failure = std::nullopt);
    // The estimate, in tokens, of the request just sent, and the model's
    // context window; once per model call.
    void budgetChanged(int used, int window);
    // `applied`: the changes are already on disk (a batch of tool calls wrote
    // them); otherwise they are proposed and an approval follows.
    void diffProposed(const QVariantList& diffs, bool applied = false);
    void busyChanged(bool busy);
    // A turn that changed files ended: its checkpoint, the number of its
    // final assistant message in the history (0 when unknown) and the files.
    void turnChangesRecorded(qint64 turn_id, qint64 message_id, const QStringList& files);
    // A reply at Chat Only held tool calls, which were not run (at most
    // once per turn).
    void toolCallsAtChatOnly();
    // A chat that still had its default title was named after its first
    // request, once its first turn ended.
    void sessionTitled(const QString& session_id, const QString& title);
    // The settings were replaced (set_settings, set_autonomy): what reads
    // them, such as the shown model name, reads them again.
    void settingsChanged();
    // How the running turn's tool calls travel: "native" or "text" (at its
    // start, and again when a server refused native tools).
    void toolProtocolChosen(const QString& protocol);
    // The model reasoned before a reply: the reasoning and how long it took.
    // Shown apart from the answer; never sent back to the model.
    void assistantThought(const QString& text, double seconds);
    // The project instruction files a turn's requests carry, when that list
    // changed; `fallback`: another agent's file stands in for AGENTS.md.
    void instructionsInUse(const QStringList& files, bool fallback);
    // Older messages of the chat were summarised (to fit the model's window,
    // or on request): the summary that stands in for them from now on.
    void conversationSummarised(const QString& summary, int messages);

private slots:
    void on_thread_finished();

private:
    friend class AgentWorker;
    friend struct detail::EngineInternals;
    class TurnReports;

    // Runs one turn for the text (worker thread).
    void run_turn(const std::string& text);
    std::shared_ptr<BrenvikClient> ensure_client();
    std::shared_ptr<ToolManager> build_tool_manager();
    void set_busy(bool busy);
    QString redacted(const std::string& text) const;
    // After a tool of a turn in `project_id` ended: the project view and the
    // index learn what it changed.
    void on_tool_finished(const ToolCall& call, const std::optional<std::string>& project_id);
    // Clears the project of stale temporaries, then indexes it (when there
    // is an indexer and the project is stored).
    void start_indexing(const std::optional<std::string>& project_id, const std::filesystem::path& root);
    // Closes the turns (of one chat, or all) that a stopped program left open.
    void recover_interrupted_turns(const std::optional<std::string>& session_id);
    void cancel_indexing();
    // For a turn about to gather its context: waits for the running
    // indexing up to INDEX_WAIT on a project of fewer than INDEX_WAIT_FILES
    // files. True when the index is complete (worker thread).
    bool index_ready_for_turn();

    std::shared_ptr<const Settings> settings_;  // read and replaced with the atomic shared_ptr functions
    Database* db_ = nullptr;
    std::shared_ptr<ProjectService> project_service_;
    std::shared_ptr<CommandRunner> command_runner_;
    std::shared_ptr<CommandSandbox> command_sandbox_;
    std::shared_ptr<Indexer> indexer_;
    std::shared_ptr<mcp::ToolServers> tool_servers_;
    const std::optional<std::filesystem::path> personal_instructions_;
    std::shared_ptr<ContextBuilder> context_builder_;
    std::shared_ptr<Checkpoints> checkpoints_;
    std::thread prune_thread_;  // the start-up pruning
    RequestBudget budget_;

    // Replaced on the GUI thread while a turn may read them.
    mutable std::mutex state_mutex_;
    std::shared_ptr<BrenvikClient> client_;
    std::shared_ptr<Planner> planner_;
    std::shared_ptr<GitService> git_service_;
    std::shared_ptr<ToolManager> tool_manager_;
    std::optional<std::string> session_id_;
    std::optional<std::string> project_id_;

    std::atomic<bool> last_turn_saved_{true};

    std::atomic<bool> busy_{false};
    std::atomic<unsigned> worker_done_{0};  // counts finished turns; see AgentWorker::run
    std::atomic<bool> cancel_{false};
    QPointer<QThread> worker_thread_;
    AgentWorker* worker_ = nullptr;

    // Asks the user for the running turn's tools; released by Stop.
    std::unique_ptr<ApprovalBridge> approvals_;

    // Background indexing of the open project.
    std::thread index_thread_;
    std::shared_ptr<std::atomic<bool>> index_cancel_;
    std::atomic<bool> indexing_{false};
    std::atomic<int> index_total_{-1};  // files of the running indexing; -1 while still walking
    std::mutex index_mutex_;
    std::condition_variable index_done_;  // notified when indexing ends
};

// Runs one turn on its thread.
class AgentWorker : public QObject {
    Q_OBJECT

public:
    AgentWorker(AgentEngine* engine, std::string text) : engine_(engine), text_(std::move(text)) {}

public slots:
    void run();

signals:
    void finished();

private:
    AgentEngine* engine_;
    std::string text_;
};

}  // namespace brenvik

Q_DECLARE_METATYPE(brenvik::ApprovalReply)
