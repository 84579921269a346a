/*
 * Runs agent turns on a worker thread and keeps what a turn needs in step with the open project,
 * chat and settings. A message makes a thread and a worker; the worker fills a TurnSetup from the
 * engine's state and runs an AgentTurn, whose reports come back as the engine's signals. The ids,
 * client, planner, git service and tool manager are shared under state_mutex_, while settings are
 * swapped as whole read-only snapshots. Opening a project first ends the indexing under way, then
 * replaces the tools and starts a new indexing thread. Shutdown ends the background threads before
 * the members they use go away.
 */
#include "agent/agent_engine.h"

#include "agent/agent_engine_p.h"
#include "agent/checkpoints.h"
#include "agent/context_builder.h"
#include "agent/mcp/tool_servers.h"
#include "agent/planner.h"
#include "agent/tool_manager.h"
#include "core/logging.h"
#include "core/redact.h"
#include "db/database.h"
#include "inference/brenvik_client.h"
#include "workspace/command_runner.h"
#include "workspace/command_sandbox.h"
#include "workspace/fs_util.h"
#include "workspace/git_service.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include <QLocale>
#include <QPointer>
#include <QThread>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <limits>

namespace brenvik {

namespace {

const std::shared_ptr<spdlog::logger>& engine_log() {
    static const auto instance = logger("brenvik_studio.agent");
    return instance;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

const std::string kEllipsis = "\xE2\x80\xA6";  // U+2026

// The value as Qt's JSON reader would give it, built directly: a file's
// text is copied once, into its QString, not through a JSON text and back.
QVariant to_variant(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            QVariantMap map;
            for (const auto& [key, item] : value.items()) map.insert(qs(key), to_variant(item));
            return map;
        }
        case Json::value_t::array: {
            QVariantList list;
            list.reserve(static_cast<qsizetype>(value.size()));
            for (const Json& item : value) list.push_back(to_variant(item));
            return list;
        }
        case Json::value_t::string:
            return qs(value.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return static_cast<qlonglong>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            // QVariant's signed type ends at 9223372036854775807. That number stays an integer;
            // one more becomes a double, which keeps the size but may lose the last digits.
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<qlonglong>::max())) {
                return static_cast<qlonglong>(number);
            }
            return static_cast<double>(number);
        }
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::null:
            // A JSON null stays a value of its own, distinct from the invalid QVariant that the
            // default case gives.
            return QVariant::fromValue(nullptr);
        default:
            return {};
    }
}

// Anything but a JSON object gives an empty map, since toMap finds no map in the variant.
QVariantMap to_map(const Json& value) { return to_variant(value).toMap(); }

template <class Records>
QVariantList to_list(const Records& records) {
    QVariantList list;
    for (const auto& record : records) list.push_back(to_variant(record.to_dict()));
    return list;
}

// The diffs handed over one by one: each text is held once as UTF-8 and
// once as its QString, never twice more.
QVariantList to_list(std::vector<FileDiff>&& diffs) {
    QVariantList list;
    // Each element is moved from in turn, so the list is cleared afterwards and the caller must
    // not read it again.
    for (FileDiff& diff : diffs) list.push_back(to_variant(std::move(diff).to_dict()));
    diffs.clear();
    return list;
}

}  // namespace

// ---------------------------------------------------------------- what a turn reports

// A turn's reports as the engine's signals. Made for one turn, on its thread.
class AgentEngine::TurnReports final : public TurnObserver {
public:
    // The project id is fixed for the whole turn. If set_project runs meanwhile, the files this
    // turn changed are still refreshed in the index of the project they belong to.
    TurnReports(AgentEngine& engine, std::optional<std::string> project_id)
        : engine_(engine), project_id_(std::move(project_id)) {}

    void chunk(const std::string& text) override { emit engine_.assistantChunk(qs(text)); }
    void reply(const std::string& text) override { emit engine_.assistantMessage(qs(text)); }
    void tool_started(const ToolCall& call) override {
        emit engine_.statusChanged(qs("Running tool: " + call.name));
        emit engine_.toolCallStarted(to_map(call.to_dict()));
    }
    void tool_finished(const ToolCall& call) override {
        emit engine_.toolCallFinished(to_map(call.to_dict()));
        // Runs on the turn's thread before the turn goes on, so its next step no longer meets
        // cached views of files this tool changed.
        engine_.on_tool_finished(call, project_id_);
    }
    void plan(const std::vector<PlanStep>& steps) override { emit engine_.planReady(to_list(steps)); }
    void status(const std::string& text) override { emit engine_.statusChanged(qs(text)); }
    void error(const std::string& text, std::optional<ClientErrorKind> failure) override {
        emit engine_.errorOccurred(qs(text), failure);
    }
    void changes_applied(std::vector<FileDiff>&& diffs) override {
        emit engine_.diffProposed(to_list(std::move(diffs)), true);
    }
    void budget(std::int64_t used, std::int64_t window) override {
        const auto shown = [](std::int64_t tokens) {
            // The signal carries int while the counts are 64-bit: 3000000000 tokens are shown as
            // 2147483647, and a negative count as 0.
            return static_cast<int>(std::clamp<std::int64_t>(tokens, 0, INT_MAX));
        };
        emit engine_.budgetChanged(shown(used), shown(window));
    }
    void tool_calls_at_chat_only() override { emit engine_.toolCallsAtChatOnly(); }
    void tool_protocol(ToolProtocol protocol) override { emit engine_.toolProtocolChosen(qs(value(protocol))); }
    void thought(const std::string& text, double seconds) override {
        emit engine_.assistantThought(qs(text), seconds);
    }
    void session_created(const std::string& session_id) override {
        // The worker writes the id here while the engine's own thread may read it through
        // session_id(), hence the lock.
        std::lock_guard<std::mutex> lock(engine_.state_mutex_);
        engine_.session_id_ = session_id;
    }
    void changes_recorded(std::int64_t turn_id, std::int64_t message_id,
                          const std::vector<std::string>& files) override {
        QStringList shown;
        for (const std::string& path : files) shown << qs(path);
        emit engine_.turnChangesRecorded(turn_id, message_id, shown);
    }
    void titled(const std::string& session_id, const std::string& title) override {
        emit engine_.sessionTitled(qs(session_id), qs(title));
    }
    void summarised(const std::string& summary, std::size_t messages) override {
        emit engine_.conversationSummarised(qs(summary), static_cast<int>(std::min<std::size_t>(messages, INT_MAX)));
    }
    void instructions(const std::vector<std::string>& files, bool fallback) override {
        QStringList shown;
        for (const std::string& path : files) shown << qs(path);
        emit engine_.instructionsInUse(shown, fallback);
    }

private:
    AgentEngine& engine_;
    const std::optional<std::string> project_id_;  // the turn's
};

// Turns the reviewer's answer into a verdict. Any decision other than the two accepting ones, an
// empty one included, refuses the changes, and the edits are then ignored. A key missing from an
// edit gives an empty string.
DiffVerdict verdict_from_review(const QString& decision, const QVariantList& edits) {
    DiffVerdict verdict(decision == QLatin1String("approve_once") || decision == QLatin1String("always_allow"));
    if (!verdict.accepted) return verdict;
    for (const QVariant& item : edits) {
        const QVariantMap edit = item.toMap();
        verdict.edits.push_back({edit.value("path").toString().toStdString(), edit.value("text").toString().toStdString(),
                                 edit.value("summary").toString().toStdString()});
    }
    return verdict;
}

// ---------------------------------------------------------------- AgentWorker

void AgentWorker::run() {
    try {
        engine_->run_turn(text_);
    } catch (...) {
        // Only setting the turn up gets here: a running turn reports its own failures.
        engine_log()->error("Agent turn failed\n(the turn could not be set up)");
        emit engine_->errorOccurred(QStringLiteral("Agent turn failed"));
    }
    // Reached after a failed setup as well as after a finished turn; without it the engine would
    // refuse every later message as busy.
    engine_->set_busy(false);
    // The worker touches the engine for the last time above. Qt's event queue
    // already orders that before the engine's end; this release (acquired by
    // the engine's thread once the worker's thread has finished) states it in
    // plain C++ atomics too, which race checkers that do not look inside Qt see.
    engine_->worker_done_.fetch_add(1, std::memory_order_release);
    emit finished();
}

void AgentEngine::run_turn(const std::string& text) {
    // Set before anything that may throw, so a turn that fails during setup does not inherit the
    // result of the one before.
    last_turn_saved_ = true;
    TurnSetup setup;
    setup.db = db_;
    // Handed over as a call, not a copy, so each reading during the turn gets the settings in
    // force at that moment.
    setup.settings = [this] { return settings(); };
    // Fetched before the lock below: ensure_client takes state_mutex_ itself, and a std::mutex
    // must not be locked twice by one thread.
    setup.client = ensure_client();
    {
        // The shared pointers copied here keep the planner and tool manager alive for this turn
        // even if set_project or set_settings replaces them meanwhile.
        std::lock_guard<std::mutex> lock(state_mutex_);
        setup.planner = planner_;
        setup.tools = tool_manager_;
        setup.session_id = session_id_;
        setup.project_id = project_id_;
    }
    setup.context_builder = context_builder_;
    setup.project_service = project_service_;
    setup.checkpoints = checkpoints_;
    setup.budget = &budget_;
    setup.approvals = approvals_.get();
    setup.cancelled = [this] { return is_cancelled(); };
    setup.index_ready = [this] { return index_ready_for_turn(); };
    setup.personal_instructions = personal_instructions_;
    // The reports object must outlive the turn, which reports to it by reference, so it is
    // declared first and destroyed last.
    TurnReports reports(*this, setup.project_id);
    AgentTurn turn(std::move(setup), reports);
    turn.run(text);
    last_turn_saved_ = turn.saved();
}

// ---------------------------------------------------------------- construction

AgentEngine::AgentEngine(const Settings& settings, AgentCollaborators with, QObject* parent)
    : QObject(parent),
      settings_(std::make_shared<const Settings>(settings)),
      db_(with.db),
      project_service_(std::move(with.project_service)),
      command_runner_(std::move(with.command_runner)),
      indexer_(std::move(with.indexer)),
      tool_servers_(std::move(with.tool_servers)),
      personal_instructions_(std::move(with.personal_instructions)),
      budget_(ServerFacts(with.db)),
      client_(std::move(with.client)),
      git_service_(std::move(with.git_service)) {
    // approvalRequested is emitted on the worker's thread. A queued signal copies its arguments
    // into an event, and Qt can do that only for types it knows.
    qRegisterMetaType<ApprovalReply>("brenvik::ApprovalReply");
    command_sandbox_ = std::move(with.command_sandbox);
    if (!command_sandbox_) {
        // Without a sandbox from the caller, one is made with the application's data folder and
        // the snapshot folder. Both are listed because the project service may keep its snapshots
        // elsewhere.
        std::vector<std::filesystem::path> hidden;
        if (const Paths paths = Paths::resolve(); !paths.app_data_dir.empty()) hidden.push_back(paths.app_data_dir);
        if (project_service_ && project_service_->snapshots_dir()) hidden.push_back(*project_service_->snapshots_dir());
        command_sandbox_ = std::make_shared<CommandSandbox>(std::move(hidden));
    }
    approvals_ = std::make_unique<ApprovalBridge>(
        db_, [this](const ApprovalRequest& request, const ApprovalReply& reply) {
            emit approvalRequested(qs(request.question()), reply);
        },
        [this](const std::vector<FileDiff>& diffs) { emit diffProposed(to_list(diffs)); },
        [this] { return is_cancelled(); });
    // Must come after the sandbox is set: the tool context takes its raw pointer at this moment.
    tool_manager_ = with.tool_manager ? std::move(with.tool_manager) : build_tool_manager();
    // ensure_client gives null when no client can be made, so the planner may be built around a
    // null client.
    planner_ = std::make_shared<Planner>(ensure_client());
    context_builder_ = std::make_shared<ContextBuilder>(project_service_, indexer_, ContextBuilder::DEFAULT_MAX_CHARS,
                                                        std::vector<std::string>{settings.api_key});
    // The project service's snapshot folder wins over the one in the application's data folder. If
    // neither is known, or there is no database, checkpoints_ stays null and recovery does
    // nothing.
    std::filesystem::path store;
    if (project_service_ && project_service_->snapshots_dir()) {
        store = *project_service_->snapshots_dir();
    } else if (const Paths paths = Paths::resolve(); !paths.app_data_dir.empty()) {
        store = paths.snapshots_dir();
    }
    if (db_ != nullptr && !store.empty()) {
        checkpoints_ = std::make_shared<Checkpoints>(db_, store);
        // Runs in the background so that start-up does not wait for it. Interrupted turns of all
        // chats are closed first, then old data is pruned. The explicit this-> is needed because
        // the constructor's parameter hides the settings() method.
        prune_thread_ = std::thread([this] {
            recover_interrupted_turns(std::nullopt);
            checkpoints_->prune(*this->settings());
        });
    }
}

AgentEngine::~AgentEngine() { shutdown(); }

// Ends the threads in turn: the start-up thread, the indexing, then the worker. Each of them uses
// the engine's members, so the destructor must not go on before they are done.
void AgentEngine::shutdown() {
    if (prune_thread_.joinable()) prune_thread_.join();
    cancel_indexing();
    if (worker_thread_ != nullptr) {
        cancel_ = true;
        // A turn waiting for an approval would never return, and wait() below would block with it.
        // cancel_ is set first so that the released turn finds itself cancelled.
        approvals_->release();
        // quit only ends the thread's event loop, which is reached once run() returns; it does not
        // interrupt the turn. That is the work of cancel_.
        worker_thread_->quit();
        worker_thread_->wait();
    }
    // Whichever way the last worker ended (waited for here, or finished and
    // deleted through the event loop), its last touch of the engine is over.
    worker_done_.load(std::memory_order_acquire);
}

// settings_ is a plain shared_ptr used by several threads, so after construction it may be touched
// only through the atomic functions. The caller's snapshot stays valid and unchanged while newer
// settings are stored.
std::shared_ptr<const Settings> AgentEngine::settings() const { return std::atomic_load(&settings_); }

std::shared_ptr<GitService> AgentEngine::git_service() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return git_service_;
}

std::shared_ptr<ToolManager> AgentEngine::tool_manager() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return tool_manager_;
}

std::optional<std::string> AgentEngine::session_id() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return session_id_;
}

std::optional<std::string> AgentEngine::project_id() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return project_id_;
}

QString AgentEngine::redacted(const std::string& text) const { return qs(redact(text, {settings()->api_key})); }

// Makes the client at first need and keeps it. A failure is not remembered: the next call tries
// again, perhaps with better settings. Callers must not hold state_mutex_ and must expect null.
std::shared_ptr<BrenvikClient> AgentEngine::ensure_client() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (client_) return client_;
    try {
        client_ = std::make_shared<BrenvikClient>(settings());
    } catch (const std::exception& e) {
        // The exception's text could quote the API key, so it is masked before it reaches the log.
        engine_log()->debug("BrenvikClient unavailable: {}", redact(e.what(), {settings()->api_key}));
        return nullptr;
    }
    return client_;
}

// Builds a tool manager for the engine's present state. git_service() and session_id() each take
// state_mutex_, so it must be called without that lock held. The context holds raw pointers: the
// engine's members outlive it, and the git service is kept by the deleter.
std::shared_ptr<ToolManager> AgentEngine::build_tool_manager() {
    const std::shared_ptr<GitService> git = git_service();
    ToolContext context;
    context.project_service = project_service_.get();
    context.git_service = git.get();
    context.command_runner = command_runner_.get();
    context.indexer = indexer_.get();
    context.db = db_;
    context.session_id = session_id();
    context.command_timeout = settings()->command_timeout;
    context.cancelled = [this] { return is_cancelled(); };  // Stop also ends a running command or server call
    context.command_sandbox = command_sandbox_.get();
    // Read at each use, so a changed sandbox mode applies without building the manager again.
    context.sandbox_mode = [this] { return settings()->command_sandbox; };
    if (tool_servers_) context.tool_servers = tool_servers_->hub();
    // The manager keeps its git service alive: a running turn may still use
    // it after set_project has moved on to another root.
    return std::shared_ptr<ToolManager>(new ToolManager(std::move(context)), [git](ToolManager* tools) { delete tools; });
}

// ---------------------------------------------------------------- GUI-thread operations

void AgentEngine::send_user_message(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return;
    // busy_ is raised below before the thread starts, so a second message sent straight after the
    // first is already refused here.
    if (busy_.load()) {
        emit errorOccurred(QStringLiteral("Agent is busy; stop the current run first."));
        return;
    }
    // Clears a Stop meant for the previous turn. It has to happen before the thread starts, or a
    // Stop pressed just after sending could be wiped out.
    cancel_ = false;
    set_busy(true);
    auto* thread = new QThread;
    // Made without a parent, because Qt does not move an object that has one to another thread.
    auto* worker = new AgentWorker(this, trimmed.toStdString());
    worker->moveToThread(thread);
    // The worker now belongs to the new thread, so run() executes there and the calling thread
    // stays free.
    connect(thread, &QThread::started, worker, &AgentWorker::run);
    // Direct: the thread ends itself even when the GUI loop has already stopped.
    connect(worker, &AgentWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &AgentWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The engine is the receiver, so the slot runs on the engine's thread, the one that also sets
    // worker_thread_ in send_user_message.
    connect(thread, &QThread::finished, this, &AgentEngine::on_thread_finished);
    worker_thread_ = thread;
    worker_ = worker;
    thread->start();
}

void AgentEngine::on_thread_finished() {
    worker_done_.load(std::memory_order_acquire);
    // busy_ falls before the old thread has ended, so a new turn may already have stored its own
    // thread here. Only the thread still on record clears the pointers; a late signal from an
    // older one changes nothing.
    if (sender() != nullptr && sender() == worker_thread_.data()) {
        worker_thread_ = nullptr;
        worker_ = nullptr;
    }
}

void AgentEngine::set_busy(bool busy) {
    // The exchange reads and writes in one step, so the signal goes out only on a real change and
    // once for each change.
    if (busy_.exchange(busy) != busy) emit busyChanged(busy);
}

// Only asks for the end and returns at once; busyChanged(false) follows when the turn has wound
// up. The flag is set before the approvals are released, so a turn woken from waiting sees it.
void AgentEngine::stop() {
    cancel_ = true;
    approvals_->release();
    emit statusChanged(qs("Stopping" + kEllipsis));
}

// Order matters here: indexing stops first, then the project is opened, then the ids and git
// service are replaced, and only then are tools built on them. If opening fails, the method
// returns early: the earlier ids and tools stay, but the indexing has been stopped.
void AgentEngine::set_project(const QString& path) {
    const std::string where = path.toStdString();
    cancel_indexing();
    std::optional<std::string> id = project_id();
    std::optional<std::filesystem::path> root;
    if (project_service_) {
        try {
            // The window opens the project on the shared service first; a
            // second open would announce it twice.
            const std::optional<Project> open = project_service_->project();
            const std::optional<std::filesystem::path> open_root = project_service_->root();
            std::error_code ec;
            // Resolves links and dot parts, so /work/x/../app matches an open root of /work/app.
            // If the path cannot be resolved, the project is opened in the normal way.
            const std::filesystem::path wanted = std::filesystem::weakly_canonical(where, ec);
            if (open && open_root && !ec && wanted == *open_root) {
                id = open->id;
            } else {
                id = project_service_->open_project(where).id;
            }
            root = project_service_->root();
        } catch (const std::exception& e) {
            emit errorOccurred(qs("Could not open project: ") + redacted(e.what()));
            return;
        }
    } else if (db_ != nullptr) {
        try {
            // Without a project service nothing is opened; only the id is looked up. An unknown
            // path gives no id, yet the root is still set, so the git tools follow.
            const auto project = db_->get_project_by_path(where);
            id = project ? std::optional<std::string>(project->id) : std::nullopt;
        } catch (const std::exception& e) {
            engine_log()->debug("project lookup failed: {}", e.what());
            id = std::nullopt;
        }
        root = std::filesystem::path(where);
    } else {
        root = std::filesystem::path(where);
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        project_id_ = id;
        // The git tools act on the project now open, not on the one of start-up.
        if (root) git_service_ = std::make_shared<GitService>(*root);
    }
    // The project's own tool servers come and go with it (started in the background).
    if (tool_servers_) tool_servers_->load(root);
    // Built after git_service_ was replaced, since it picks that up, and outside the lock, since
    // it takes the lock itself. A turn still running keeps the old manager through its own shared
    // pointer.
    std::shared_ptr<ToolManager> tools = build_tool_manager();
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        tool_manager_ = std::move(tools);
    }
    context_builder_->set_project_service(project_service_);
    context_builder_->set_indexer(indexer_);
    if (command_runner_ && project_service_ && root) {
        try {
            command_runner_->set_cwd(root->string());
        } catch (const std::exception& e) {
            engine_log()->debug("set_cwd failed: {}", e.what());
        }
    }
    emit statusChanged(qs("Project set: ") + path);
    // Also called when there is no id: the thread then only removes leftover temporary files.
    if (project_service_ && root) start_indexing(id, *root);
}

void AgentEngine::set_session(const std::optional<std::string>& session_id) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // May be empty: the id is then filled in by session_created when a turn makes a session.
        session_id_ = session_id;
    }
    // A turn of this chat that a stopped program left open becomes undoable now.
    if (session_id) recover_interrupted_turns(session_id);
}

void AgentEngine::set_autonomy(AutonomyLevel level) {
    // Changes a copy and swaps it in whole, so a thread reading the old snapshot never sees it
    // half changed.
    auto next = std::make_shared<Settings>(*settings());
    next->autonomy_level = level;
    std::atomic_store(&settings_, std::shared_ptr<const Settings>(std::move(next)));
    emit settingsChanged();
    emit statusChanged(qs("Autonomy: " + label(level)));
}

void AgentEngine::set_settings(const Settings& settings) {
    // Stored before the client is dropped, because ensure_client builds the new client from
    // settings().
    std::atomic_store(&settings_, std::make_shared<const Settings>(settings));
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Only the engine's reference goes; a running turn keeps the client it started with.
        client_.reset();
    }
    // Built outside the lock, which ensure_client needs for itself, and then swapped in under it.
    auto planner = std::make_shared<Planner>(ensure_client());
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        planner_ = std::move(planner);
    }
    // The context builder was given the old key at construction, so it must be told the new one.
    context_builder_->set_secrets({settings.api_key});
    budget_.forget();
    emit settingsChanged();
}

// ---------------------------------------------------------------- checkpoints

void AgentEngine::recover_interrupted_turns(const std::optional<std::string>& session_id) {
    if (!checkpoints_) return;
    try {
        if (const int closed = checkpoints_->recover_interrupted(session_id); closed > 0) {
            engine_log()->info("{} interrupted turn(s) closed for undo", closed);
        }
    } catch (const std::exception& e) {
        engine_log()->warn("interrupted turns not recovered: {}", e.what());
    }
}

// ---------------------------------------------------------------- the index

void AgentEngine::on_tool_finished(const ToolCall& call, const std::optional<std::string>& project) {
    // A file tool names what it changed; any other tool but one that only
    // looks (a command above all) may have changed any file.
    std::vector<std::string> paths;
    if (tool_is(call.name, &ToolSpec::changes_files)) {
        // Tools name their files under different keys. A call with src a.txt and dst b.txt gives
        // both paths, so the old and the new place are each refreshed.
        for (const char* key : {"path", "src", "dst"}) {
            const auto it = call.arguments.find(key);
            if (it != call.arguments.end() && it->is_string() && !it->get<std::string>().empty()) {
                paths.push_back(it->get<std::string>());
            }
        }
    }
    if (!paths.empty()) {
        // Done whatever the call's status, since a call that failed may have changed something
        // before it did. A file tool that named no usable path is handled below like a command.
        context_builder_->forget_files(paths);
    } else if (!tool_is(call.name, &ToolSpec::looks_only)) {
        context_builder_->forget_project_view();
    }
    if (!indexer_ || !project || call.status != ToolStatus::OK) return;
    for (const std::string& path : paths) {
        try {
            // Caught for each path, so one that cannot be refreshed does not keep the others from
            // it.
            indexer_->refresh_path(*project, path);
        } catch (const std::exception& e) {
            engine_log()->debug("index refresh failed: {}", e.what());
        }
    }
}

bool AgentEngine::is_indexing() const { return indexing_.load(); }

namespace {

// A turn that starts while a small project is indexed waits this long for
// the index; on a large one it goes ahead at once and says the index is
// incomplete.
constexpr std::chrono::milliseconds INDEX_WAIT{2000};
constexpr int INDEX_WAIT_FILES = 5000;

}  // namespace

// Tells a starting turn whether the index can be relied on, waiting at most INDEX_WAIT for it. It
// is true at once when no indexing runs.
bool AgentEngine::index_ready_for_turn() {
    const auto deadline = std::chrono::steady_clock::now() + INDEX_WAIT;
    std::unique_lock<std::mutex> lock(index_mutex_);
    while (indexing_.load()) {
        // The total is -1 until the first progress report, which counts as small, so the wait goes
        // on. Once a report says 12000 files, the next round gives up, at most about 50 ms later.
        if (index_total_.load() >= INDEX_WAIT_FILES) return false;
        // In slices: the file count is learnt while the indexing runs.
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        index_done_.wait_until(lock, slice, [this] { return !indexing_.load(); });
        // Looks once more at the deadline, so an index finished in the last slice still counts as
        // ready.
        if (std::chrono::steady_clock::now() >= deadline) return !indexing_.load();
    }
    return true;
}

// Must not be called on the indexing thread, which would be joining itself.
void AgentEngine::wait_for_indexing() {
    if (index_thread_.joinable()) index_thread_.join();
}

void AgentEngine::cancel_indexing() {
    // The flag is null until the first start_indexing. The thread notices it only where it polls,
    // so the join that follows can take a moment.
    if (index_cancel_) index_cancel_->store(true);
    wait_for_indexing();
}

void AgentEngine::start_indexing(const std::optional<std::string>& project, const std::filesystem::path& root) {
    // Assigning to a std::thread that is still joinable ends the program, so the previous run has
    // to be joined first.
    cancel_indexing();
    // Each run has its own flag, shared with its thread, so a new run starts uncancelled without
    // resetting the old flag.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    index_cancel_ = cancel;
    // Set before the thread starts, so a turn beginning right away already waits. It stays false
    // without an indexer or a project id.
    indexing_ = indexer_ && project;
    index_total_ = -1;
    index_thread_ = std::thread([this, cancel, project, root, indexer = indexer_] {
        // Before the index sees them: what writers killed part-way left in
        // the project (all writes of this process are newer, so none is taken).
        const int removed = fs_util::remove_stale_temporaries_below(root, [cancel] { return cancel->load(); });
        if (removed > 0) {
            engine_log()->info("removed {} temporary files left by an interrupted write", removed);
        }
        // Leaves without clearing indexing_, which is already false in this case.
        if (!indexer || !project) return;
        const QLocale locale(QLocale::English);
        // Set one second back so that the first report passes the 100 ms limit below.
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        const auto progress = [&](int done, int total) {
            // Stored before the limit on reports, because index_ready_for_turn needs the total
            // even when no status is shown.
            index_total_ = total;
            const auto now = std::chrono::steady_clock::now();
            // Reports at 0, 40 and 120 ms show the first and third. The final count is shown
            // however soon it comes, so the line does not stop short of the total.
            if (done != total && now - last < std::chrono::milliseconds(100)) return;
            last = now;
            emit statusChanged(QStringLiteral("Indexing %1 / %2 files%3")
                                   .arg(locale.toString(done), locale.toString(total), qs(kEllipsis)));
        };
        try {
            const Indexer::UpdateResult result = indexer->update(*project, progress, [cancel] { return cancel->load(); });
            // A cancelled run says nothing, so it does not claim an up-to-date index for a project
            // just left.
            if (!result.cancelled) {
                const int files = result.indexed + result.kept;
                emit statusChanged(QStringLiteral("Index up to date (%1 %2)")
                                       .arg(locale.toString(files), files == 1 ? QStringLiteral("file")
                                                                              : QStringLiteral("files")));
            }
        } catch (const std::exception& e) {
            engine_log()->warn("indexing failed: {}", e.what());
            // Otherwise the status line would keep the last progress count as if still at work.
            emit statusChanged(QStringLiteral("Indexing failed: %1").arg(QString::fromStdString(e.what())));
        }
        {
            // Changed under the mutex the waiter holds while it tests the flag. Otherwise the
            // change could fall between its test and its sleep, and the wake-up would be missed
            // until the slice ends.
            const std::lock_guard<std::mutex> lock(index_mutex_);
            indexing_ = false;
        }
        index_done_.notify_all();
    });
}

// ---------------------------------------------------------------- internals

ApprovalBridge& detail::EngineInternals::approvals(AgentEngine& engine) { return *engine.approvals_; }

}  // namespace brenvik
