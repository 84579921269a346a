#pragma once
// Where the user was, for the window: the editor's files as projects
// change, the question about unsaved edits before they would go, and (with a
// memory file) the project, chat, files, geometry and dock layout of the
// last run. Which chat goes with a project is the session list's to say.

#include "core/records.h"
#include "ui/window_memory.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QMainWindow;

namespace brenvik {

class WindowSession {
public:
    // Neither is owned; `editor_panel` may be null.
    WindowSession(QMainWindow* window, QWidget* editor_panel);

    // Keeps the window's state in `file` from now on and reads what it holds.
    void keep_in(const std::filesystem::path& file);
    bool keeps_state() const { return memory_ != nullptr; }
    // Puts back the geometry and dock layout of the last run.
    void restore_layout();
    // The project open at the end of the last run, when its folder is still there.
    QString last_project() const;

    // Asks about the editor's unsaved edits (Save / Discard / Cancel); true
    // when nothing is left unsettled.
    bool settle_editor();

    // The chat on show in `project` when it was last left ("" when not known).
    QString kept_chat(const Project& project) const;

    // Before the project changes or the window closes: notes its chat and files.
    void leave(const Project& project, const std::optional<Session>& chat);
    // After `project` opened: with `switched` the editor's files of the last
    // project close; an editor left without files reopens those kept for it.
    void enter(const Project& project, bool switched);

    // Notes the project and the window's layout and writes the memory file
    // (errors are logged).
    void save(const std::optional<Project>& project, const std::optional<Session>& chat);

private:
    QPointer<QMainWindow> window_;
    QPointer<QWidget> editor_;
    std::unique_ptr<WindowMemory> memory_;
};

}  // namespace brenvik
