#include "agent/agent_engine.h"

#include "agent/checkpoints.h"
#include "agent/context_builder.h"
#include "agent/planner.h"
#include "agent/prompts.h"
#include "agent/tool_executor.h"
#include "agent/tool_manager.h"
#include "core/logging.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/database.h"
#include "inference/brenvik_client.h"
#include "workspace/command_runner.h"
#include "workspace/git_service.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include <QJsonDocument>
#include <QLocale>
#include <QPointer>
#include <QThread>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace brenvik {

namespace {

const std::shared_ptr<spdlog::logger>& engine_log() {
    static const auto instance = logger("brenvik_studio.agent");
    return instance;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

const std::string kEllipsis = "\xE2\x80\xA6";  // U+2026

QVariant to_variant(const Json& value) {
    const std::string text = Json::array({value}).dump(-1, ' ', false, Json::error_handler_t::replace);
    const QVariantList wrapped = QJsonDocument::fromJson(QByteArray::fromStdString(text)).toVariant().toList();
    return wrapped.isEmpty() ? QVariant() : wrapped.front();
}

QVariantMap to_map(const Json& value) { return to_variant(value).toMap(); }

template <class Records>
QVariantList to_list(const Records& records) {
    Json all = Json::array();
    for (const auto& record : records) all.push_back(record.to_dict());
    return to_variant(all).toList();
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

const char* const kChangingTools[] = {"write_file", "create_file", "patch_file", "delete_file", "rename_file"};
// Tools that only look; any other call (a command above all) may change files.
const char* const kLookingTools[] = {"read_file",  "list_files", "search_project",      "git_status",
                                     "git_diff",   "detect_project_type", "summarize_project"};

}  // namespace

// ---------------------------------------------------------------- ApprovalReply

ApprovalReply::ApprovalReply(Fn fn, VerdictFn verdict_fn) : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
    state_->verdict_fn = std::move(verdict_fn);
}

void ApprovalReply::operator()(bool allowed, bool always) const {
    if (!state_ || state_->used.exchange(true)) return;
    if (state_->fn) state_->fn(allowed, always);
}

void ApprovalReply::answer(const DiffVerdict& verdict, bool always) const {
    if (!state_ || state_->used.exchange(true)) return;
    if (state_->verdict_fn) state_->verdict_fn(verdict, always);
    else if (state_->fn) state_->fn(verdict.accepted, always);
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
        emit engine_->errorOccurred(engine_->redacted(e.what()));
    } catch (...) {
        engine_log()->error("Agent turn failed\n(unknown error)");
        emit engine_->errorOccurred(QStringLiteral("Agent turn failed"));
    }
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
        prune_thread_ = std::thread([this] { prune_checkpoints(); });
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
    context.approve = [this](const std::string& action, const std::string& category) {
        return blocking_approval(action, category);
    };
    context.command_timeout = settings()->command_timeout;
    context.cancelled = [this] { return is_cancelled(); };  // Stop also ends a running command
    // The manager keeps its git service alive: a running turn may still use
    // it after set_project has moved on to another root.
    return std::shared_ptr<ToolManager>(new ToolManager(std::move(context)), [git](ToolManager* tools) { delete tools; });
}

std::unique_ptr<ToolExecutor> AgentEngine::build_executor(AutonomyLevel autonomy) {
    ToolExecutorOptions options;
    options.autonomy = autonomy;
    options.request_approval = [this](const std::string& action, const std::string& category) {
        return blocking_approval(action, category);
    };
    options.request_diff_review = [this](const std::vector<FileDiff>& diffs) { return blocking_diff_review(diffs); };
    options.on_tool_started = [this](const ToolCall& call) {
        emit statusChanged(qs("Running tool: " + call.name));
        emit toolCallStarted(to_map(call.to_dict()));
    };
    const std::optional<std::string> project = project_id();
    options.on_tool_finished = [this, project](const ToolCall& call) {
        emit toolCallFinished(to_map(call.to_dict()));
        on_tool_finished(call, project);
    };
    options.db = db_;
    options.session_id = session_id();
    options.cancel = [this] { return is_cancelled(); };
    options.project_id = project;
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
            id = project_service_->open_project(where).id;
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
    if (indexer_ && project_service_ && id) start_indexing(*id);
}

void AgentEngine::set_session(const std::optional<std::string>& session_id) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    session_id_ = session_id;
}

void AgentEngine::set_autonomy(AutonomyLevel level) {
    auto next = std::make_shared<Settings>(*settings());
    next->autonomy_level = level;
    std::atomic_store(&settings_, std::shared_ptr<const Settings>(std::move(next)));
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
}

// ---------------------------------------------------------------- approvals

bool AgentEngine::blocking_approval(const std::string& action, const std::string& category) {
    return blocking_review(action, category).accepted;
}

DiffVerdict AgentEngine::blocking_review(const std::string& action, const std::string& category) {
    if (is_cancelled()) return false;
    const std::optional<std::string> project = project_id();
    if (db_ != nullptr) {
        try {
            if (db_->find_always_allow(category, project)) return true;
        } catch (const std::exception& e) {
            engine_log()->debug("find_always_allow failed: {}", e.what());
        }
    }
    std::uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(approval_mutex_);
        approval_signalled_ = false;
        approval_result_ = false;
        number = ++approval_number_;
        if (is_cancelled()) return false;
    }
    Database* db = db_;
    const auto settle = [this, number, action, category, project, db](const DiffVerdict& verdict, bool always) {
        {
            std::lock_guard<std::mutex> lock(approval_mutex_);
            if (number != approval_number_ || approval_signalled_) return;  // stopped, or a later request
            approval_result_ = verdict;
            approval_signalled_ = true;
        }
        if (verdict.accepted && always && db != nullptr) {
            CommandApproval approval;
            approval.project_id = project;
            approval.command = action;
            approval.category = category;
            approval.decision = ApprovalDecision::ALWAYS_ALLOW;
            approval.always = true;
            try {
                db->add_command_approval(approval);
            } catch (const std::exception& e) {
                engine_log()->warn("add_command_approval failed: {}", e.what());
            }
        }
        approval_cv_.notify_all();
    };
    ApprovalReply reply([settle](bool allowed, bool always) { settle(DiffVerdict(allowed), always); }, settle);
    emit approvalRequested(qs(action + "  [" + category + "]"), reply);
    std::unique_lock<std::mutex> lock(approval_mutex_);
    approval_cv_.wait(lock, [&] { return approval_signalled_ || approval_number_ != number; });
    if (approval_signalled_ && approval_number_ == number) return approval_result_;
    return false;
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
    return blocking_review("apply changes to " + paths, "edit");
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
        engine_log()->warn("add_message failed: {}", e.what());
        return std::nullopt;
    }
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
        engine_log()->warn("add_message failed: {}", e.what());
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
        emit errorOccurred(qs("Model request failed: ") + redacted(e.what()));
        return {};
    }
}

// ---------------------------------------------------------------- the turn

void AgentEngine::run_turn(const std::string& text) {
    if (!session_id() && db_ != nullptr) {
        try {
            Session session;
            session.project_id = project_id();
            const Session made = db_->create_session(session);
            std::lock_guard<std::mutex> lock(state_mutex_);
            session_id_ = made.id;
        } catch (const std::exception& e) {
            engine_log()->warn("create_session failed: {}", e.what());
        }
    }
    persist_message(MessageRole::USER, text);

    const std::shared_ptr<BrenvikClient> client = ensure_client();
    if (!client) {
        emit errorOccurred(QStringLiteral("No inference client is configured. Check the endpoint in Settings."));
        return;
    }
    const std::shared_ptr<const Settings> start = settings();
    const AutonomyLevel autonomy = start->autonomy_level;
    const bool tools_enabled = allows_tools(autonomy);

    emit statusChanged(qs("Gathering context" + kEllipsis));
    std::vector<Message> conversation = load_history();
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
        checkpoints_->begin_turn(session_id(), *root);
        tools->context().before_change = [checkpoints = checkpoints_, project = project_service_](const std::string& p) {
            checkpoints->capture(*project, p);
        };
    }
    std::optional<Message> final_message;
    std::string final_text;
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
        const std::string reply = stream_model(client, fitted.messages);
        if (is_cancelled()) {
            left_early = true;
            break;
        }
        final_text = reply;
        final_message = persist_message(MessageRole::ASSISTANT, reply);
        if (!tools_enabled || !has_tool_calls(reply)) {
            left_early = true;
            break;
        }
        Message assistant;
        assistant.role = MessageRole::ASSISTANT;
        assistant.content = reply;
        conversation.push_back(std::move(assistant));

        const ExecutionResult result = executor->execute(reply);
        if (!result.diffs.empty()) emit diffProposed(to_list(result.diffs));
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
            if (i < result.tool_calls.size()) row.metadata = Json{{"status", value(result.tool_calls[i].status)}};
            persist_tool_message(row);
            conversation.push_back(std::move(row));
        }
    }
    if (!left_early) emit statusChanged(QStringLiteral("Reached iteration limit."));
    emit assistantMessage(qs(final_text));
    close_checkpoint(final_message);
    emit statusChanged(is_cancelled() ? QStringLiteral("Cancelled.") : QStringLiteral("Ready"));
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

void AgentEngine::start_indexing(const std::string& project) {
    cancel_indexing();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    index_cancel_ = cancel;
    indexing_ = true;
    index_thread_ = std::thread([this, cancel, project, indexer = indexer_] {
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
            const Indexer::UpdateResult result = indexer->update(project, progress, [cancel] { return cancel->load(); });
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
