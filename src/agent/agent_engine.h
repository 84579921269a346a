#pragma once
// The one object through which the interface talks to the agent. Each user
// request runs as one turn on a worker thread of its own: the request is
// stored, the project context gathered, a plan asked for when the request is
// large, and the model called with streaming; tool calls in its replies run
// through the executor and their results go back to the model until it
// answers in prose, nothing more can run, the user stops it, or the
// iteration limit is reached. Progress reaches the interface only through
// the signals below, queued onto the GUI thread.

#include "agent/approval_policy.h"
#include "agent/change_review.h"
#include "agent/request_budget.h"
#include "core/records.h"
#include "core/settings.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvik {

class AgentWorker;
class BrenvikClient;
class Checkpoints;
class CommandRunner;
class ContextBuilder;
class Database;
class GitService;
class Indexer;
class Planner;
class ProjectService;
class ToolExecutor;
class ToolManager;

// The answer to one approval request: callable once, from any thread; later
// calls do nothing. Copies share the one answer. It carries the request it
// answers (the action, its category, what an "always allow" would cover),
// so that whoever asks the user needs nothing from the question's text.
class ApprovalReply {
public:
    using AnswerFn = std::function<void(const ApprovalAnswer& answer)>;
    using VerdictFn = std::function<void(const DiffVerdict& verdict, const ApprovalAnswer& answer)>;

    ApprovalReply() = default;
    explicit ApprovalReply(ApprovalRequest request, AnswerFn fn, VerdictFn verdict_fn = nullptr);

    const ApprovalRequest& request() const;

    // `always`: allow what the action itself covers (the exact command, the
    // path, edits or commits in the project) from now on.
    void operator()(bool allowed, bool always = false) const;
    void answer(const ApprovalAnswer& answer) const;
    // Answers a request to apply changes with the reviewer's verdict (the
    // hunks taken, the edited text). Without a verdict function only its
    // yes or no arrives.
    void answer(const DiffVerdict& verdict, bool always = false) const;
    bool answered() const;

private:
    struct State {
        std::atomic<bool> used{false};
        ApprovalRequest request;
        AnswerFn fn;
        VerdictFn verdict_fn;
    };
    std::shared_ptr<State> state_;
};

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
};

class AgentEngine : public QObject {
    Q_OBJECT

public:
    static constexpr int MAX_TURN_ITERATIONS = 12;
    static constexpr int HISTORY_LIMIT = 200;
    static constexpr int MAX_CORRECTIONS = 2;  // requests to repeat an unreadable tool call, per turn
    // Added to what a reply had streamed when the user stopped it.
    static constexpr const char* STOPPED_NOTE = "(stopped)";
    // The metadata "kind" of a stored message that holds the error a turn
    // ended with; shown in the chat, never sent to the model.
    static constexpr const char* ERROR_KIND = "error";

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

    // Used by the turn (worker thread); public so that they can be checked.
    std::shared_ptr<BrenvikClient> ensure_client();
    std::shared_ptr<ToolManager> build_tool_manager();
    std::unique_ptr<ToolExecutor> build_executor(AutonomyLevel autonomy);
    bool blocking_approval(const ApprovalAction& action);
    bool blocking_diff_approval(const std::vector<FileDiff>& diffs);
    // As blocking_diff_approval, with what the reviewer settled on.
    DiffVerdict blocking_diff_review(const std::vector<FileDiff>& diffs);
    // The stored message (with its id and row number), when it was stored.
    // A failure to store is noted for the turn (see last_turn_saved).
    std::optional<Message> persist_message(MessageRole role, const std::string& content,
                                           const Json& metadata = Json::object());
    void persist_tool_message(const Message& message);
    // Whether the last turn stored every message it had to (true with no
    // database, when nothing is stored). Read once the turn has ended.
    bool last_turn_saved() const { return last_turn_saved_.load(); }
    std::vector<Message> load_history();
    std::string stream_model(const std::shared_ptr<BrenvikClient>& client, const Json& messages);
    void run_turn(const std::string& text);
    bool is_cancelled() const { return cancel_.load(); }

signals:
    void assistantChunk(const QString& text);
    void assistantMessage(const QString& text);
    void toolCallStarted(const QVariantMap& call);
    void toolCallFinished(const QVariantMap& call);
    void approvalRequested(const QString& text, const brenvik::ApprovalReply& reply);
    void planReady(const QVariantList& steps);
    void statusChanged(const QString& text);
    void errorOccurred(const QString& text);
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

private slots:
    void on_thread_finished();

private:
    friend class AgentWorker;

    void set_busy(bool busy);
    void release_approval();
    DiffVerdict blocking_review(const ApprovalAction& action);
    // The files this turn changed that the command of `action` may run.
    std::vector<FileDiff> changes_run_by(const ApprovalAction& action);
    void note_change(const ToolCall& call);
    QString redacted(const std::string& text) const;
    // Reports an error that ended the turn and stores it in the chat, so that
    // a reopened chat shows what happened.
    void turn_error(const QString& text);
    void on_tool_finished(const ToolCall& call, const std::optional<std::string>& project_id);
    void note_unsaved(const std::exception& error);
    // Clears the project of stale temporaries, then indexes it (when there
    // is an indexer and the project is stored).
    void start_indexing(const std::optional<std::string>& project_id, const std::filesystem::path& root);
    void close_checkpoint(const std::optional<Message>& message);
    // Names an untitled chat after its first request (worker thread).
    void title_session();
    void prune_checkpoints();
    // Closes the turns (of one chat, or all) that a stopped program left open.
    void recover_interrupted_turns(const std::optional<std::string>& session_id);
    void cancel_indexing();
    // The model's context window for these settings; its probes end when the turn is stopped.
    std::int64_t context_window(const std::shared_ptr<BrenvikClient>& client, const Settings& settings);

    std::shared_ptr<const Settings> settings_;  // read and replaced with the atomic shared_ptr functions
    Database* db_ = nullptr;
    std::shared_ptr<ProjectService> project_service_;
    std::shared_ptr<CommandRunner> command_runner_;
    std::shared_ptr<Indexer> indexer_;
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

    // Why the turn could not store a message (worker thread; empty: it could).
    std::string unsaved_;
    std::atomic<bool> last_turn_saved_{true};

    std::atomic<bool> busy_{false};
    std::atomic<unsigned> worker_done_{0};  // counts finished turns; see AgentWorker::run
    std::atomic<bool> cancel_{false};
    QPointer<QThread> worker_thread_;
    AgentWorker* worker_ = nullptr;

    // The approval bridge: one pending request at a time, told apart by its
    // number so that a late answer to an earlier one is ignored.
    std::mutex approval_mutex_;
    std::condition_variable approval_cv_;
    std::uint64_t approval_number_ = 0;
    bool approval_signalled_ = false;
    DiffVerdict approval_result_ = false;

    // What the running turn changed in files, by path: the text before the
    // turn's first change and after its last.
    std::mutex changes_mutex_;
    std::vector<FileDiff> turn_changes_;

    // Background indexing of the open project.
    std::thread index_thread_;
    std::shared_ptr<std::atomic<bool>> index_cancel_;
    std::atomic<bool> indexing_{false};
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
