#pragma once
// Where the user was, for the window: which chat goes with a project as it
// opens, the editor's files as projects change, the question about unsaved
// edits before they would go, and (with a memory file) the project, chat,
// files, geometry and dock layout of the last run.
//
// A chat belongs to the project it was held in. Opening a project shows the
// chat on show there last time, else its latest, else a new one; a chat held
// without a project is taken over by the first project opened in it.

#include "core/records.h"
#include "core/settings.h"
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

class Database;

class WindowSession {
public:
    // None is owned; `db` and `editor_panel` may be null. `settings` gives a
    // new chat its model and autonomy level.
    WindowSession(QMainWindow* window, QWidget* editor_panel, Database* db, const Settings& settings);

    // A new chat record for the project (none: a chat without a project).
    static Session fresh_chat(const std::optional<std::string>& project_id, const Settings& settings);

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

    // The chat to show as `project` opens, with `current` on show now; a
    // chat taken over or made here is stored. With `restoring` the chat of
    // the last run comes first and none is taken over. Nullopt only when the
    // database fails.
    std::optional<Session> chat_for(const Project& project, const std::optional<Session>& current, bool restoring);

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
    Database* db_;
    const Settings& settings_;
    std::unique_ptr<WindowMemory> memory_;
};

}  // namespace brenvik
