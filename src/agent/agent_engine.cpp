#include "agent/agent_engine.h"

#include "agent/checkpoints.h"
#include "agent/context_builder.h"
#include "agent/planner.h"
#include "agent/prompts.h"
#include "agent/tool_executor.h"
#include "agent/tool_executor_p.h"
#include "agent/tool_manager.h"
#include "core/logging.h"
#include "core/redact.h"
#include "core/chat_title.h"
#include "core/text.h"
#include "core/utf8.h"
#include "db/database.h"
#include "db/database_error.h"
#include "inference/brenvik_client.h"
#include "workspace/command_runner.h"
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
#include <cstdio>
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
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<qlonglong>::max())) {
                return static_cast<qlonglong>(number);
            }
            return static_cast<double>(number);
        }
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::null:
            return QVariant::fromValue(nullptr);
        default:
            return {};
    }
}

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
    for (FileDiff& diff : diffs) list.push_back(to_variant(std::move(diff).to_dict()));
    diffs.clear();
    return list;
}

// "950" or "3.1k".
std::string token_count_text(std::int64_t tokens) {
    if (tokens < 1000) return std::to_string(tokens);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1fk", static_cast<double>(tokens) / 1000.0);
    return buffer;
}

std::string correction_text(const UnreadToolCall& unread) {
    return "Your last reply has a ```tool_call block, but no tool call could be read from it (" + unread.error +
           "). The block began with:\n" + unread.body_start +
           "\n\nRepeat the call as one fenced block tagged tool_call whose body is a single JSON object, for "
           "example:\n```tool_call\n{\"tool\": \"read_file\", \"arguments\": {\"path\": \"README.md\"}}\n```\n"
           "Use valid JSON only: double-quoted keys and strings, no comments, no trailing commas.";
}

// A reply the user stopped: what streamed, a fence it left open closed (so
// that the note is not read as code), and the note.
std::string stopped_reply(const std::string& partial) {
    if (partial.empty()) return AgentEngine::STOPPED_NOTE;
    std::string text = partial;
    const std::vector<CodeBlock> blocks = extract_code_blocks(text);
    if (text.find("```", blocks.empty() ? 0 : blocks.back().end) != std::string::npos) {
        text += text.back() == '\n' ? "```" : "\n```";
    }
    return text + "\n\n" + AgentEngine::STOPPED_NOTE;
}

// The arguments of a call as its stored tool message keeps them, for the
// chat to show which file or command it was: scalars only, long texts cut.
Json stored_arguments(const Json& arguments) {
    constexpr std::size_t MAX_CHARS = 300;
    Json kept = Json::object();
    if (!arguments.is_object()) return kept;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (it.value().is_string()) {
            kept[it.key()] = std::string(utf8_prefix(it.value().get<std::string>(), MAX_CHARS));
        } else if (it.value().is_primitive() && !it.value().is_null()) {
            kept[it.key()] = it.value();
        }
    }
    return kept;
}

const char* const kChangingTools[] = {"write_file", "create_file", "patch_file", "delete_file", "rename_file"};
// Tools that only look; any other call (a command above all) may change files.
const char* const kLookingTools[] = {"read_file",  "list_files", "search_project",      "git_status",
                                     "git_diff",   "detect_project_type", "summarize_project"};

}  // namespace

// ---------------------------------------------------------------- ApprovalReply

ApprovalReply::ApprovalReply(ApprovalRequest request, AnswerFn fn, VerdictFn verdict_fn)
    : state_(std::make_shared<State>()) {
    state_->request = std::move(request);
    state_->fn = std::move(fn);
    state_->verdict_fn = std::move(verdict_fn);
}

const ApprovalRequest& ApprovalReply::request() const {
    static const ApprovalRequest none;
    return state_ ? state_->request : none;
}

void ApprovalReply::operator()(bool allowed, bool always) const {
    ApprovalAnswer given;
    given.decision = !allowed ? ApprovalDecision::DENY
                     : always ? ApprovalDecision::ALWAYS_ALLOW
                              : ApprovalDecision::APPROVE_ONCE;
    answer(given);
}

void ApprovalReply::answer(const ApprovalAnswer& given) const {
    if (!state_ || state_->used.exchange(true)) return;
    if (state_->fn) {
        state_->fn(given);
    } else if (state_->verdict_fn) {
        state_->verdict_fn(DiffVerdict(given.allowed()), given);
    }
}

void ApprovalReply::answer(const DiffVerdict& verdict, bool always) const {
    if (!state_ || state_->used.exchange(true)) return;
    ApprovalAnswer given;
    given.decision = !verdict.accepted ? ApprovalDecision::DENY
                     : always          ? ApprovalDecision::ALWAYS_ALLOW
                                       : ApprovalDecision::APPROVE_ONCE;
    if (state_->verdict_fn) {
        state_->verdict_fn(verdict, given);
    } else if (state_->fn) {
        state_->fn(given);
    }
}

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

bool ApprovalReply::answered() const { return state_ && state_->used.load(); }

// ---------------------------------------------------------------- AgentWorker

void AgentWorker::run() {
    try {
        engine_->run_turn(text_);
    } catch (const std::exception& e) {
        engine_log()->error("Agent turn failed\n{}", redact(e.what(), {engine_->settings()->api_key}));
        engine_->turn_error(engine_->redacted(e.what()));
    } catch (...) {
        engine_log()->error("Agent turn failed\n(unknown error)");
        engine_->turn_error(QStringLiteral("Agent turn failed"));
    }
    engine_->title_session();
    engine_->set_busy(false);
    // The worker touches the engine for the last time above. Qt's event queue
    // already orders that before the engine's end; this release (acquired by
    // the engine's thread once the worker's thread has finished) states it in
    // plain C++ atomics too, which race checkers that do not look inside Qt see.
    engine_->worker_done_.fetch_add(1, std::memory_order_release);
    emit finished();
}

// ---------------------------------------------------------------- construction

AgentEngine::AgentEngine(const Settings& settings, AgentCollaborators with, QObject* parent)
    : QObject(parent),
      settings_(std::make_shared<const Settings>(settings)),
      db_(with.db),
      project_service_(std::move(with.project_service)),
      command_runner_(std::move(with.command_runner)),
      indexer_(std::move(with.indexer)),
      client_(std::move(with.client)),
      git_service_(std::move(with.git_service)) {
    qRegisterMetaType<ApprovalReply>("brenvik::ApprovalReply");
    tool_manager_ = with.tool_manager ? std::move(with.tool_manager) : build_tool_manager();
    planner_ = std::make_shared<Planner>(ensure_client());
    context_builder_ = std::make_shared<ContextBuilder>(project_service_, indexer_, ContextBuilder::DEFAULT_MAX_CHARS,
                                                        std::vector<std::string>{settings.api_key});
    std::filesystem::path store;
    if (project_service_ && project_service_->snapshots_dir()) {
        store = *project_service_->snapshots_dir();
    } else if (const Paths paths = Paths::resolve(); !paths.app_data_dir.empty()) {
        store = paths.snapshots_dir();
    }
    if (db_ != nullptr && !store.empty()) {
        checkpoints_ = std::make_shared<Checkpoints>(db_, store);
        prune_thread_ = std::thread([this] {
            recover_interrupted_turns(std::nullopt);
            prune_checkpoints();
        });
    }
}

AgentEngine::~AgentEngine() { shutdown(); }

void AgentEngine::shutdown() {
    if (prune_thread_.joinable()) prune_thread_.join();
    cancel_indexing();
    if (worker_thread_ != nullptr) {
        cancel_ = true;
        release_approval();
        worker_thread_->quit();
        worker_thread_->wait();
    }
    // Whichever way the last worker ended (waited for here, or finished and
    // deleted through the event loop), its last touch of the engine is over.
    worker_done_.load(std::memory_order_acquire);
}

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

void AgentEngine::turn_error(const QString& text) {
    emit errorOccurred(text);
    persist_message(MessageRole::ASSISTANT, text.toStdString(), Json{{"kind", ERROR_KIND}});
}

std::shared_ptr<BrenvikClient> AgentEngine::ensure_client() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (client_) return client_;
    try {
        client_ = std::make_shared<BrenvikClient>(settings());
    } catch (const std::exception& e) {
        engine_log()->debug("BrenvikClient unavailable: {}", redact(e.what(), {settings()->api_key}));
        return nullptr;
    }
    return client_;
}

std::shared_ptr<ToolManager> AgentEngine::build_tool_manager() {
    const std::shared_ptr<GitService> git = git_service();
    ToolContext context;
    context.project_service = project_service_.get();
    context.git_service = git.get();
    context.command_runner = command_runner_.get();
    context.indexer = indexer_.get();
    context.db = db_;
    context.session_id = session_id();
    context.approve = [this](const ApprovalAction& action) { return blocking_approval(action); };
    context.command_timeout = settings()->command_timeout;
    context.cancelled = [this] { return is_cancelled(); };  // Stop also ends a running command
    // The manager keeps its git service alive: a running turn may still use
    // it after set_project has moved on to another root.
    return std::shared_ptr<ToolManager>(new ToolManager(std::move(context)), [git](ToolManager* tools) { delete tools; });
}

std::unique_ptr<ToolExecutor> AgentEngine::build_executor(AutonomyLevel autonomy) {
    ToolExecutorOptions options;
    options.autonomy = autonomy;
    options.request_approval = [this](const ApprovalAction& action) { return blocking_approval(action); };
    options.request_diff_review = [this](const std::vector<FileDiff>& diffs) { return blocking_diff_review(diffs); };
    options.on_tool_started = [this](const ToolCall& call) {
        emit statusChanged(qs("Running tool: " + call.name));
        emit toolCallStarted(to_map(call.to_dict()));
    };
    const std::optional<std::string> project = project_id();
    options.on_tool_finished = [this, project](const ToolCall& call) {
        note_change(call);
        emit toolCallFinished(to_map(call.to_dict()));
        on_tool_finished(call, project);
    };
    options.db = db_;
    options.session_id = session_id();
    options.cancel = [this] { return is_cancelled(); };
    options.project_id = project;
    options.secrets = {settings()->api_key};
    return std::make_unique<ToolExecutor>(tool_manager(), std::move(options));
}

// ---------------------------------------------------------------- GUI-thread operations

void AgentEngine::send_user_message(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return;
    if (busy_.load()) {
        emit errorOccurred(QStringLiteral("Agent is busy; stop the current run first."));
        return;
    }
    cancel_ = false;
    set_busy(true);
    auto* thread = new QThread;
    auto* worker = new AgentWorker(this, trimmed.toStdString());
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &AgentWorker::run);
    // Direct: the thread ends itself even when the GUI loop has already stopped.
    connect(worker, &AgentWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &AgentWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, &AgentEngine::on_thread_finished);
    worker_thread_ = thread;
    worker_ = worker;
    thread->start();
}

void AgentEngine::on_thread_finished() {
    worker_done_.load(std::memory_order_acquire);
    if (sender() != nullptr && sender() == worker_thread_.data()) {
        worker_thread_ = nullptr;
        worker_ = nullptr;
    }
}

void AgentEngine::set_busy(bool busy) {
    if (busy_.exchange(busy) != busy) emit busyChanged(busy);
}

void AgentEngine::stop() {
    cancel_ = true;
    release_approval();
    emit statusChanged(qs("Stopping" + kEllipsis));
}

void AgentEngine::release_approval() {
    {
        std::lock_guard<std::mutex> lock(approval_mutex_);
        approval_result_ = false;
        approval_signalled_ = true;
    }
    approval_cv_.notify_all();
}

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
    if (project_service_ && root) start_indexing(id, *root);
}

void AgentEngine::set_session(const std::optional<std::string>& session_id) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        session_id_ = session_id;
    }
    // A turn of this chat that a stopped program left open becomes undoable now.
    if (session_id) recover_interrupted_turns(session_id);
}

void AgentEngine::set_autonomy(AutonomyLevel level) {
    auto next = std::make_shared<Settings>(*settings());
    next->autonomy_level = level;
    std::atomic_store(&settings_, std::shared_ptr<const Settings>(std::move(next)));
    emit settingsChanged();
    emit statusChanged(qs("Autonomy: " + label(level)));
}

void AgentEngine::set_settings(const Settings& settings) {
    std::atomic_store(&settings_, std::make_shared<const Settings>(settings));
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        client_.reset();
    }
    auto planner = std::make_shared<Planner>(ensure_client());
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        planner_ = std::move(planner);
    }
    context_builder_->set_secrets({settings.api_key});
    budget_.forget();
    emit settingsChanged();
}

// ---------------------------------------------------------------- approvals

bool AgentEngine::blocking_approval(const ApprovalAction& action) { return blocking_review(action).accepted; }

DiffVerdict AgentEngine::blocking_review(const ApprovalAction& action) {
    if (is_cancelled()) return false;
    const std::optional<std::string> project = project_id();
    if (!ApprovalPolicy(db_).check(action, project).ask) return true;
    const ApprovalRequest request{action, changes_run_by(action)};
    std::uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(approval_mutex_);
        approval_signalled_ = false;
        approval_result_ = false;
        number = ++approval_number_;
        if (is_cancelled()) return false;
    }
    Database* db = db_;
    // Every answer is kept (the allow, when it is one) as the policy says.
    const auto settle = [this, number, action, project, db](const DiffVerdict& verdict, const ApprovalAnswer& answer) {
        {
            std::lock_guard<std::mutex> lock(approval_mutex_);
            if (number != approval_number_ || approval_signalled_) return;  // stopped, or a later request
            approval_result_ = verdict;
            approval_signalled_ = true;
        }
        ApprovalPolicy(db).record(action, project, answer);
        approval_cv_.notify_all();
    };
    ApprovalReply reply(
        request, [settle](const ApprovalAnswer& answer) { settle(DiffVerdict(answer.allowed()), answer); }, settle);
    emit approvalRequested(qs(request.question()), reply);
    std::unique_lock<std::mutex> lock(approval_mutex_);
    approval_cv_.wait(lock, [&] { return approval_signalled_ || approval_number_ != number; });
    if (approval_signalled_ && approval_number_ == number) return approval_result_;
    return false;
}

std::vector<FileDiff> AgentEngine::changes_run_by(const ApprovalAction& action) {
    if (action.cover() != AllowCover::COMMAND) return {};
    std::vector<FileDiff> changes;
    {
        std::lock_guard<std::mutex> lock(changes_mutex_);
        changes = turn_changes_;
    }
    std::vector<std::string> paths;
    paths.reserve(changes.size());
    for (const FileDiff& change : changes) paths.push_back(change.path);
    std::vector<FileDiff> run;
    for (const std::string& path : files_command_may_run(action.subject, paths)) {
        const auto it = std::find_if(changes.begin(), changes.end(), [&](const FileDiff& c) { return c.path == path; });
        if (it != changes.end()) run.push_back(*it);
    }
    return run;
}

void AgentEngine::note_change(const ToolCall& call) {
    if (call.status != ToolStatus::OK || !call.diff || !call.diff->is_object()) return;
    const auto text_size = [&call](const char* key) -> std::size_t {
        const auto it = call.diff->find(key);
        return it != call.diff->end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
    };
    // A large change is kept by name only: a question names it, nobody reads it.
    std::optional<FileDiff> diff;
    if (text_size("old_text") + text_size("new_text") > MAX_SHOWN_CHANGE_BYTES) {
        Json named = Json::object();
        for (const auto& [key, field] : call.diff->items()) {
            if (key != "old_text" && key != "new_text") named[key] = field;
        }
        diff = detail::_extract_diff(named);
    } else {
        diff = detail::_extract_diff(*call.diff);
    }
    if (!diff || diff->path.empty()) return;
    std::lock_guard<std::mutex> lock(changes_mutex_);
    const auto merge = [this](FileDiff change) {
        const auto it = std::find_if(turn_changes_.begin(), turn_changes_.end(),
                                     [&](const FileDiff& c) { return c.path == change.path; });
        if (it == turn_changes_.end()) {
            turn_changes_.push_back(std::move(change));
            return;
        }
        // The text before the turn stays; the text now is the latest.
        it->new_text = std::move(change.new_text);
        it->is_delete = change.is_delete;
    };
    merge(*diff);
    if (diff->is_rename && diff->new_path && !diff->new_path->empty()) {
        FileDiff moved;
        moved.path = *diff->new_path;
        moved.is_new = true;
        merge(std::move(moved));
    }
}

bool AgentEngine::blocking_diff_approval(const std::vector<FileDiff>& diffs) {
    return blocking_diff_review(diffs).accepted;
}

DiffVerdict AgentEngine::blocking_diff_review(const std::vector<FileDiff>& diffs) {
    if (is_cancelled()) return false;
    emit diffProposed(to_list(diffs));
    std::string paths;
    for (const FileDiff& diff : diffs) {
        if (!paths.empty()) paths += ", ";
        paths += diff.path;
    }
    if (paths.empty()) paths = "changes";
    return blocking_review(edit_action(CHANGE_SET_TOOL, "apply changes to " + paths, "edit"));
}

// ---------------------------------------------------------------- persistence

std::optional<Message> AgentEngine::persist_message(MessageRole role, const std::string& content,
                                                   const Json& metadata) {
    const std::optional<std::string> session = session_id();
    if (db_ == nullptr || !session || content.empty()) return std::nullopt;
    Message message;
    message.session_id = *session;
    message.role = role;
    message.content = content;
    message.metadata = metadata;
    try {
        return db_->add_message(message);
    } catch (const std::exception& e) {
        note_unsaved(e);
        return std::nullopt;
    }
}

void AgentEngine::note_unsaved(const std::exception& error) {
    engine_log()->warn("add_message failed: {}", error.what());
    const auto* db_error = dynamic_cast<const DatabaseError*>(&error);
    if (unsaved_.empty()) unsaved_ = db_error != nullptr ? db_error->problem() : error.what();
    last_turn_saved_ = false;
}

void AgentEngine::persist_tool_message(const Message& row) {
    const std::optional<std::string> session = session_id();
    if (db_ == nullptr || !session) return;
    Message message = row;
    message.id = new_id();
    message.session_id = *session;
    message.created_at = now_ts();
    try {
        db_->add_message(message);
    } catch (const std::exception& e) {
        note_unsaved(e);
    }
}

std::vector<Message> AgentEngine::load_history() {
    const std::optional<std::string> session = session_id();
    if (db_ == nullptr || !session) return {};
    try {
        return db_->latest_messages(*session, HISTORY_LIMIT);
    } catch (const std::exception& e) {
        engine_log()->warn("latest_messages failed: {}", e.what());
        return {};
    }
}

// ---------------------------------------------------------------- the model

std::int64_t AgentEngine::context_window(const std::shared_ptr<BrenvikClient>& client, const Settings& settings) {
    return budget_.window(*client, settings, [this] { return is_cancelled(); });
}

std::string AgentEngine::stream_model(const std::shared_ptr<BrenvikClient>& client, const Json& messages) {
    const std::shared_ptr<const Settings> s = settings();
    ChatOptions options;
    options.stream = s->streaming;
    if (s->streaming) {
        options.on_chunk = [this](const std::string& piece) {
            if (!piece.empty()) emit assistantChunk(qs(piece));
        };
    }
    options.temperature = s->temperature;
    options.max_tokens = s->max_tokens;
    options.model = s->model;
    options.cancel = [this] { return is_cancelled(); };
    try {
        ChatMessages items;
        items.reserve(messages.size());
        for (const Json& m : messages) items.emplace_back(m);
        return client->chat(items, options);
    } catch (const std::exception& e) {
        turn_error(qs("Model request failed: ") + redacted(e.what()));
        return {};
    }
}

// ---------------------------------------------------------------- the turn

void AgentEngine::run_turn(const std::string& text) {
    // What cannot be stored is not taken as stored: the turn ends, saying so.
    unsaved_.clear();
    last_turn_saved_ = true;
    {
        std::lock_guard<std::mutex> lock(changes_mutex_);
        turn_changes_.clear();
    }
    if (!session_id() && db_ != nullptr) {
        try {
            Session session;
            session.project_id = project_id();
            const Session made = db_->create_session(session);
            std::lock_guard<std::mutex> lock(state_mutex_);
            session_id_ = made.id;
        } catch (const std::exception& e) {
            note_unsaved(e);
        }
    }
    persist_message(MessageRole::USER, text);
    if (!unsaved_.empty()) {
        emit errorOccurred(qs("Your message was not saved: ") + redacted(unsaved_));
        return;
    }

    const std::shared_ptr<BrenvikClient> client = ensure_client();
    if (!client) {
        turn_error(QStringLiteral("No inference client is configured. Check the endpoint in Settings."));
        return;
    }
    const std::shared_ptr<const Settings> start = settings();
    const AutonomyLevel autonomy = start->autonomy_level;
    const bool tools_enabled = allows_tools(autonomy);

    emit statusChanged(qs("Gathering context" + kEllipsis));
    std::vector<Message> conversation = load_history();
    // Errors are the chat's record of what went wrong, not words of the model.
    conversation.erase(std::remove_if(conversation.begin(), conversation.end(),
                                      [](const Message& m) {
                                          return m.metadata.is_object() && m.metadata.value("kind", "") == ERROR_KIND;
                                      }),
                       conversation.end());
    ContextRequest request;
    request.user_request = text;
    request.history = conversation;
    request.project_id = project_id();
    if (conversation.empty() || conversation.back().role != MessageRole::USER || conversation.back().content != text) {
        Message user;
        user.role = MessageRole::USER;
        user.content = text;
        conversation.push_back(std::move(user));
    }
    const std::size_t request_index = conversation.size() - 1;
    // The context may take a third of what the window leaves for the prompt.
    const std::int64_t context_chars = RequestBudget::context_chars(
        RequestBudget::prompt_budget(context_window(client, *start), start->max_tokens.value_or(0)));
    context_builder_->set_max_chars(
        static_cast<std::size_t>(std::clamp<std::int64_t>(context_chars, 0, ContextBuilder::DEFAULT_MAX_CHARS)));
    const std::string context = context_builder_->build(request);

    if (tools_enabled && Planner::needs_plan(text) && !is_cancelled()) {
        emit statusChanged(qs("Planning" + kEllipsis));
        std::shared_ptr<Planner> planner;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            planner = planner_;
        }
        const PlanResult plan = planner->make_plan(start->system_prompt(), context, text, start->model, 0.2,
                                                   [this] { return is_cancelled(); });
        if (!plan.is_empty()) emit planReady(to_list(plan.steps));
    }
    if (is_cancelled()) {
        emit statusChanged(QStringLiteral("Cancelled."));
        return;
    }

    const std::shared_ptr<ToolManager> tools = tool_manager();
    const std::string system_prompt = build_system_prompt(
        tools_enabled ? std::optional<Json>(tools->list_tools()) : std::nullopt, start->system_prompt(), tools_enabled);
    Json head = Json::array();
    head.push_back(Json{{"role", "system"}, {"content", system_prompt}});
    if (!is_blank(context)) head.push_back(Json{{"role", "system"}, {"content", build_context_message(context)}});

    const std::unique_ptr<ToolExecutor> executor = build_executor(autonomy);
    const std::optional<std::filesystem::path> root = project_service_ ? project_service_->root() : std::nullopt;
    if (checkpoints_ && root) {
        checkpoints_->begin_turn(session_id(), *root, start->checkpoint_max_mb * 1024 * 1024);
        tools->context().before_change = [checkpoints = checkpoints_, project = project_service_](const std::string& p) {
            checkpoints->capture(*project, p);
        };
    }
    std::optional<Message> final_message;  // its identity: the text is kept apart, once
    const auto store_reply = [&](const std::string& text) {
        final_message = persist_message(MessageRole::ASSISTANT, text);
        if (final_message) std::string().swap(final_message->content);
    };
    std::string final_text;
    bool stopped_noted = false;
    QString unsaved_error;
    bool left_early = false;
    bool warned = false;
    int corrections = 0;
    for (int iteration = 0; iteration < MAX_TURN_ITERATIONS; ++iteration) {
        if (is_cancelled()) {
            left_early = true;
            break;
        }
        emit statusChanged(iteration == 0 ? qs("Thinking" + kEllipsis)
                                          : qs("Continuing (step " + std::to_string(iteration + 1) + ")" + kEllipsis));
        const std::shared_ptr<const Settings> now = settings();
        const std::int64_t window = context_window(client, *now);
        if (is_cancelled()) {
            left_early = true;
            break;
        }
        const RequestBudget::Fitted fitted = RequestBudget::fit(
            head, conversation, request_index, RequestBudget::prompt_budget(window, now->max_tokens.value_or(0)));
        emit statusChanged(qs("\xE2\x89\x88 " + token_count_text(fitted.tokens) + " / " + token_count_text(window) +
                              " tokens"));
        if (fitted.over_budget && !warned) {
            warned = true;
            emit errorOccurred(qs("The request (\xE2\x89\x88 " + token_count_text(fitted.tokens) +
                                  " tokens) does not fit the model's context window; the server may cut or refuse it."));
        }
        std::string reply = stream_model(client, fitted.messages);
        if (is_cancelled()) {
            // What streamed stays, marked as stopped (not run: the user stopped the turn).
            final_text = stopped_reply(reply);
            final_message = persist_message(MessageRole::ASSISTANT, final_text, Json{{"stopped", true}});
            stopped_noted = true;
            left_early = true;
            break;
        }
        if (!tools_enabled || !has_tool_calls(reply)) {
            // The calls are not run, and their blocks are not shown: say why.
            if (!tools_enabled && has_tool_calls(reply)) emit toolCallsAtChatOnly();
            store_reply(reply);
            final_text = std::move(reply);
            if (!unsaved_.empty()) unsaved_error = qs("The reply was not saved: ") + redacted(unsaved_);
            left_early = true;
            break;
        }
        // The calls get their arguments whole; the history (stored, and sent
        // with every later request) keeps their long texts shortened.
        ToolCallReading reading = read_tool_calls(reply);
        std::string kept = shortened_reply(reply, reading);
        std::string().swap(reply);
        store_reply(kept);
        final_text = kept;
        if (!unsaved_.empty()) {
            // Shown, but nothing more is done on a reply that the history lacks.
            unsaved_error = qs("The reply was not saved: ") + redacted(unsaved_);
            left_early = true;
            break;
        }
        Message assistant;
        assistant.role = MessageRole::ASSISTANT;
        assistant.content = std::move(kept);
        conversation.push_back(std::move(assistant));

        ExecutionResult result = executor->execute(std::move(reading));
        if (!result.diffs.empty()) emit diffProposed(to_list(std::move(result.diffs)), true);
        if (result.cancelled || is_cancelled()) {
            left_early = true;
            break;
        }
        if (!result.any_executed) {
            // A fence without a readable call: ask the model to repeat it.
            if (result.unread_tool_call && corrections < MAX_CORRECTIONS) {
                ++corrections;
                Message note;
                note.role = MessageRole::USER;
                note.content = correction_text(*result.unread_tool_call);
                note.metadata = Json{{"kind", "tool_call_correction"}};
                persist_message(MessageRole::USER, note.content, note.metadata);
                if (!unsaved_.empty()) {
                    unsaved_error = qs("The reply was not saved: ") + redacted(unsaved_);
                    left_early = true;
                    break;
                }
                conversation.push_back(std::move(note));
                continue;
            }
            left_early = true;
            break;
        }
        const std::vector<Json> tool_messages = result.tool_messages();
        for (std::size_t i = 0; i < tool_messages.size(); ++i) {
            const Json& m = tool_messages[i];
            Message row;
            row.role = MessageRole::TOOL;
            const Json& content = m["content"];
            row.content = content.is_string() ? content.get<std::string>() : (content.is_null() ? "" : content.dump());
            row.name = m.value("name", "");
            row.tool_call_id = m.value("tool_call_id", "");
            if (i < result.tool_calls.size()) {
                const ToolCall& call = result.tool_calls[i];
                row.metadata = Json{{"status", value(call.status)}, {"arguments", stored_arguments(call.arguments)}};
            }
            persist_tool_message(row);
            conversation.push_back(std::move(row));
        }
        if (!unsaved_.empty()) {
            unsaved_error = qs("The tool results were not saved: ") + redacted(unsaved_);
            left_early = true;
            break;
        }
    }
    if (!left_early) emit statusChanged(QStringLiteral("Reached iteration limit."));
    if (is_cancelled() && !stopped_noted) {
        // Stopped between model calls: the replies so far are stored and shown
        // already; the note says the turn did not finish.
        final_text = STOPPED_NOTE;
        final_message = persist_message(MessageRole::ASSISTANT, final_text, Json{{"stopped", true}});
    }
    emit assistantMessage(qs(final_text));
    // After the reply it is about, which stays shown.
    if (!unsaved_error.isEmpty()) emit errorOccurred(unsaved_error);
    close_checkpoint(final_message);
    emit statusChanged(is_cancelled() ? QStringLiteral("Cancelled.") : QStringLiteral("Ready"));
}

// ---------------------------------------------------------------- titles

void AgentEngine::title_session() {
    const std::optional<std::string> session = session_id();
    if (db_ == nullptr || !session) return;
    try {
        const std::optional<Session> stored = db_->get_session(*session);
        if (!stored || !is_untitled(stored->title)) return;  // named already, by a turn or by the user
        std::string title;
        for (const Message& message : db_->list_messages(*session, 20)) {
            if (message.role == MessageRole::USER) {
                title = chat_title_from_request(message.content);
                break;
            }
        }
        if (title.empty()) return;
        db_->update_session(*session, {{"title", title}});
        emit sessionTitled(qs(*session), qs(title));
    } catch (const std::exception& e) {
        engine_log()->warn("naming the chat failed: {}", e.what());
    }
}

// ---------------------------------------------------------------- checkpoints

void AgentEngine::close_checkpoint(const std::optional<Message>& message) {
    if (!checkpoints_) return;
    try {
        const std::optional<std::string> message_id = message ? std::optional<std::string>(message->id) : std::nullopt;
        if (const auto closed = checkpoints_->end_turn(message_id)) {
            QStringList files;
            for (const std::string& path : closed->files) files << qs(path);
            emit turnChangesRecorded(closed->id, message ? message->row_id : 0, files);
        }
    } catch (const std::exception& e) {
        engine_log()->warn("closing the turn's checkpoint failed: {}", e.what());
    }
    prune_checkpoints();
}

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

void AgentEngine::prune_checkpoints() {
    const std::shared_ptr<const Settings> s = settings();
    try {
        checkpoints_->prune(s->checkpoint_max_mb * 1024 * 1024, static_cast<double>(s->checkpoint_max_days) * 86400.0,
                            now_ts());
    } catch (const std::exception& e) {
        engine_log()->warn("pruning checkpoints failed: {}", e.what());
    }
}

// ---------------------------------------------------------------- the index

void AgentEngine::on_tool_finished(const ToolCall& call, const std::optional<std::string>& project) {
    if (std::none_of(std::begin(kLookingTools), std::end(kLookingTools),
                     [&](const char* name) { return call.name == name; })) {
        context_builder_->forget_project_view();
    }
    if (!indexer_ || !project || call.status != ToolStatus::OK) return;
    if (std::none_of(std::begin(kChangingTools), std::end(kChangingTools),
                     [&](const char* name) { return call.name == name; })) {
        return;
    }
    for (const char* key : {"path", "src", "dst"}) {
        const auto it = call.arguments.find(key);
        if (it == call.arguments.end() || !it->is_string() || it->get<std::string>().empty()) continue;
        try {
            indexer_->refresh_path(*project, it->get<std::string>());
        } catch (const std::exception& e) {
            engine_log()->debug("index refresh failed: {}", e.what());
        }
    }
}

bool AgentEngine::is_indexing() const { return indexing_.load(); }

void AgentEngine::wait_for_indexing() {
    if (index_thread_.joinable()) index_thread_.join();
}

void AgentEngine::cancel_indexing() {
    if (index_cancel_) index_cancel_->store(true);
    wait_for_indexing();
}

void AgentEngine::start_indexing(const std::optional<std::string>& project, const std::filesystem::path& root) {
    cancel_indexing();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    index_cancel_ = cancel;
    indexing_ = indexer_ && project;
    index_thread_ = std::thread([this, cancel, project, root, indexer = indexer_] {
        // Before the index sees them: what writers killed part-way left in
        // the project (all writes of this process are newer, so none is taken).
        const int removed = fs_util::remove_stale_temporaries_below(root, [cancel] { return cancel->load(); });
        if (removed > 0) {
            engine_log()->info("removed {} temporary files left by an interrupted write", removed);
        }
        if (!indexer || !project) return;
        const QLocale locale(QLocale::English);
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        const auto progress = [&](int done, int total) {
            const auto now = std::chrono::steady_clock::now();
            if (done != total && now - last < std::chrono::milliseconds(100)) return;
            last = now;
            emit statusChanged(QStringLiteral("Indexing %1 / %2 files%3")
                                   .arg(locale.toString(done), locale.toString(total), qs(kEllipsis)));
        };
        try {
            const Indexer::UpdateResult result = indexer->update(*project, progress, [cancel] { return cancel->load(); });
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
        indexing_ = false;
    });
}

}  // namespace brenvik
