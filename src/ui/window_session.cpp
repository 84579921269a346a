#include "ui/window_session.h"

#include "core/logging.h"
#include "db/database.h"
#include "ui/meta_probe.h"
#include "ui/panel_contracts.h"

#include <QMainWindow>
#include <QStringList>

#include <spdlog/spdlog.h>

#include <system_error>

namespace brenvik {

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.ui.window_session");
    return instance;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

WindowSession::WindowSession(QMainWindow* window, QWidget* editor_panel, Database* db, const Settings& settings)
    : window_(window), editor_(editor_panel), db_(db), settings_(settings) {}

Session WindowSession::fresh_chat(const std::optional<std::string>& project_id, const Settings& settings) {
    Session fresh;
    fresh.title = "New Chat";
    fresh.project_id = project_id;
    fresh.model = settings.model;
    fresh.autonomy_level = settings.autonomy_level;
    return fresh;
}

void WindowSession::keep_in(const std::filesystem::path& file) {
    memory_ = std::make_unique<WindowMemory>(file);
    memory_->load();
}

void WindowSession::restore_layout() {
    if (!memory_ || !window_) return;
    // Either may be missing or from another version; Qt then leaves the window as built.
    if (!memory_->geometry.isEmpty()) window_->restoreGeometry(memory_->geometry);
    if (!memory_->state.isEmpty()) window_->restoreState(memory_->state);
}

QString WindowSession::last_project() const {
    if (!memory_ || memory_->last_project.isEmpty()) return {};
    std::error_code ec;
    // A folder that went away is not worth a message box at start.
    if (!std::filesystem::is_directory(memory_->last_project.toStdString(), ec)) {
        log()->info("the last project {} is gone", memory_->last_project.toStdString());
        return {};
    }
    return memory_->last_project;
}

bool WindowSession::settle_editor() {
    bool settled = true;
    try {
        if (meta::has_method(editor_, panel::editor::CONFIRM_CLOSE_ALL)) {
            meta::invoke(editor_.data(), panel::editor::CONFIRM_CLOSE_ALL, Q_RETURN_ARG(bool, settled));
        }
    } catch (const std::exception& e) {
        // Not knowing whether edits would be lost counts as not settled.
        log()->warn("editor confirm_close_all failed: {}", e.what());
        return false;
    }
    return settled;
}

std::optional<Session> WindowSession::chat_for(const Project& project, const std::optional<Session>& current,
                                               bool restoring) {
    if (db_ == nullptr) return current;
    try {
        const bool current_here = current && current->project_id == project.id;
        const bool current_homeless = current && !current->project_id;
        if (!restoring && current_here) return current;
        const auto adopt = [&]() {
            db_->update_session(current->id, {SessionField("project_id", project.id)});
            Session adopted = *current;
            adopted.project_id = project.id;
            return adopted;
        };
        if (!restoring && current_homeless && !db_->list_messages(current->id, 1).empty()) return adopt();
        if (memory_) {
            if (const auto place = memory_->place_of(qs(project.root_path)); place && !place->chat_id.isEmpty()) {
                const auto kept = db_->get_session(place->chat_id.toStdString());
                if (kept && kept->project_id == project.id) return kept;
            }
        }
        if (current_here) return current;
        const std::vector<Session> latest = db_->list_sessions(project.id, 1);
        if (!latest.empty()) return latest.front();
        // An empty chat without a project (the one made at start) serves as
        // this project's first.
        if (current_homeless) return adopt();
        return db_->create_session(fresh_chat(project.id, settings_));
    } catch (const std::exception& e) {
        log()->warn("choosing the project's chat failed: {}", e.what());
        return std::nullopt;
    }
}

void WindowSession::leave(const Project& project, const std::optional<Session>& chat) {
    if (!memory_) return;
    WindowMemory::ProjectPlace place;
    place.root = qs(project.root_path);
    if (chat && chat->project_id == project.id) place.chat_id = qs(chat->id);
    try {
        meta::invoke(editor_.data(), panel::editor::OPEN_PATHS, Q_RETURN_ARG(QStringList, place.files));
        meta::invoke(editor_.data(), panel::editor::CURRENT_PATH, Q_RETURN_ARG(QString, place.current_file));
    } catch (const std::exception& e) {
        log()->debug("editor files not read: {}", e.what());
    }
    memory_->remember(std::move(place));
}

void WindowSession::enter(const Project& project, bool switched) {
    if (editor_.isNull()) return;
    try {
        // The files belong to the last project; the service is on the new one now.
        if (switched) meta::invoke(editor_.data(), panel::editor::CLOSE_ALL);
        QStringList open;
        meta::invoke(editor_.data(), panel::editor::OPEN_PATHS, Q_RETURN_ARG(QStringList, open));
        if (!open.isEmpty() || !memory_) return;
    } catch (const std::exception& e) {
        log()->warn("editor files not closed: {}", e.what());
        return;
    }
    const auto place = memory_->place_of(qs(project.root_path));
    if (!place) return;
    QStringList order = place->files;
    // Opening the current file again brings its tab to the front.
    if (order.contains(place->current_file)) order << place->current_file;
    for (const QString& file : order) {
        try {
            meta::invoke(editor_.data(), panel::editor::OPEN_FILE, Q_ARG(QString, file));
        } catch (const std::exception& e) {
            log()->info("{} not reopened: {}", file.toStdString(), e.what());  // deleted or renamed since
        }
    }
}

void WindowSession::save(const std::optional<Project>& project, const std::optional<Session>& chat) {
    if (!memory_ || !window_) return;
    if (project) leave(*project, chat);
    memory_->last_project = project ? qs(project->root_path) : QString();
    memory_->geometry = window_->saveGeometry();
    memory_->state = window_->saveState();
    try {
        memory_->save();
    } catch (const std::exception& e) {
        log()->warn("{} not written: {}", memory_->file().string(), e.what());
    }
}

}  // namespace brenvik
