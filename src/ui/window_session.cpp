/*
 * Carries the editor's files, the chat and the window layout across project switches and runs. The
 * memory exists only after keep_in(); until then the layout, chat and file records are neither
 * restored nor saved. On a switch, leave() has to run while the old project's files are still
 * open, because enter() closes them before it reopens those of the new one. The window and editor
 * are held by QPointer, so one that has been destroyed reads as null and is skipped.
 */
#include "ui/window_session.h"

#include "core/logging.h"
#include "ui/panel_interfaces.h"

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

WindowSession::WindowSession(QMainWindow* window, QWidget* editor_panel) : window_(window), editor_(editor_panel) {}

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
    // With an error code the check does not throw; a path that cannot be examined counts as gone.
    std::error_code ec;
    // A folder that went away is not worth a message box at start.
    if (!std::filesystem::is_directory(memory_->last_project.toStdString(), ec)) {
        log()->info("the last project {} is gone", memory_->last_project.toStdString());
        return {};
    }
    return memory_->last_project;
}

bool WindowSession::settle_editor() {
    auto* files = qobject_cast<panel::EditorFiles*>(editor_.data());
    // No editor, or one without the EditorFiles interface, has nothing to ask about and must not
    // block the caller.
    if (files == nullptr) return true;
    try {
        return files->confirm_close_all();
    } catch (const std::exception& e) {
        // Not knowing whether edits would be lost counts as not settled.
        log()->warn("editor confirm_close_all failed: {}", e.what());
        return false;
    }
}

QString WindowSession::kept_chat(const Project& project) const {
    if (!memory_) return {};
    const auto place = memory_->place_of(qs(project.root_path));
    return place ? place->chat_id : QString();
}

void WindowSession::leave(const Project& project, const std::optional<Session>& chat) {
    if (!memory_) return;
    WindowMemory::ProjectPlace place;
    place.root = qs(project.root_path);
    // A chat of another project is not noted. The id then stays empty and, as remember() replaces
    // the whole entry, the chat kept earlier for this project goes too.
    if (chat && chat->project_id == project.id) place.chat_id = qs(chat->id);
    try {
        if (const auto* files = qobject_cast<panel::EditorFiles*>(editor_.data())) {
            place.files = files->open_paths();
            place.current_file = files->current_path();
        }
    } catch (const std::exception& e) {
        // The place is still remembered below, with the root, the chat and whatever was read
        // before the failure.
        log()->debug("editor files not read: {}", e.what());
    }
    memory_->remember(std::move(place));
}

void WindowSession::enter(const Project& project, bool switched) {
    auto* files = qobject_cast<panel::EditorFiles*>(editor_.data());
    auto* editor = qobject_cast<panel::Editor*>(editor_.data());
    if (files == nullptr || editor == nullptr) return;
    try {
        // The files belong to the last project; the service is on the new one now.
        if (switched) files->close_all();
        // Files still open are left alone, so nothing is reopened on top of them. The memory is
        // tested only here because the closing above is needed without one too.
        if (!files->open_paths().isEmpty() || !memory_) return;
    } catch (const std::exception& e) {
        log()->warn("editor files not closed: {}", e.what());
        return;
    }
    const auto place = memory_->place_of(qs(project.root_path));
    if (!place) return;
    // With files a, b, c and b current, the order becomes a, b, c, b. A current file missing from
    // the list, for instance one cut off by MAX_FILES, is not opened.
    QStringList order = place->files;
    // Opening the current file again brings its tab to the front.
    if (order.contains(place->current_file)) order << place->current_file;
    for (const QString& file : order) {
        // Caught per file, so one that fails does not keep the others from opening.
        try {
            editor->open_file(file);
        } catch (const std::exception& e) {
            log()->info("{} not reopened: {}", file.toStdString(), e.what());  // deleted or renamed since
        }
    }
}

void WindowSession::save(const std::optional<Project>& project, const std::optional<Session>& chat) {
    if (!memory_ || !window_) return;
    // Puts the open project's place in the memory before it is written.
    if (project) leave(*project, chat);
    // Saving with no project open clears this, so last_project() returns nothing on the next run.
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
