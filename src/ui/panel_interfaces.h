#pragma once
// What the window asks of its optional panels: one small interface per
// panel role, and one per optional capability. A panel implements those it
// offers and names them in Q_INTERFACES; the window finds them with
// qobject_cast, so a panel without one simply goes without that feature,
// and a member renamed on either side fails the build instead.
//
// Signals are reached through the connect_* members: the panel connects its
// own signal to the handler (new-style, so the compiler checks it) for as
// long as `context` lives. A panel with nothing to report leaves the handler
// unconnected. Any other member may throw; the window catches and reports.
//
// Paths that are not UTF-8 travel in a QString as ui/path_text.h keeps them.

#include "core/records.h"
#include "core/settings.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

class QWidget;

namespace brenvik::panel {

// The code editor, made on the ProjectService; left of the work view.
class Editor {
public:
    virtual ~Editor() = default;
    // Opens a project-relative path, or shows its tab; throws with a
    // message when it cannot.
    virtual void open_file(const QString& path) = 0;
    // Saves the current file; throws when none is open or the write fails.
    virtual void save_current() = 0;
    // A save finished for that path.
    virtual void connect_saved(QObject* context, std::function<void(const QString& path)> handler) = 0;
    // Shows the open file's encoding and line ends, for the window's status
    // bar; null when the editor has none.
    virtual QWidget* status_widget() const = 0;
};

// The editor's open files, so that they follow the project and come back
// after a restart.
class EditorFiles {
public:
    virtual ~EditorFiles() = default;
    virtual QStringList open_paths() const = 0;
    virtual QString current_path() const = 0;
    // Asks Save / Discard / Cancel for every file with unsaved edits; false
    // when the user cancelled (or a save failed).
    virtual bool confirm_close_all() = 0;
    // Closes every file without asking.
    virtual void close_all() = 0;
};

// The conversation, made on the AgentEngine and the Database; right of the
// work view. It alone sends user text to the engine and shows its replies.
class Chat {
public:
    // What the user asked of the window from the chat's notices.
    struct Requests {
        std::function<void()> settings;
        std::function<void()> test_connection;
        std::function<void(const QString& level)> autonomy;  // an AutonomyLevel value
    };

    virtual ~Chat() = default;
    virtual void load_session(const QString& session_id) = 0;
    // Puts the keyboard focus in the message input.
    virtual void focus_input() = 0;
    virtual void connect_requests(QObject* context, Requests handlers) = 0;
};

// An editor that puts the selection into the chat ("Add to Chat", Ctrl+L):
// the file and its first and last selected lines (from 1).
class EditorSelection {
public:
    using AddToChatHandler = std::function<void(const QString& path, int first_line, int last_line)>;
    virtual ~EditorSelection() = default;
    virtual void connect_add_to_chat(QObject* context, AddToChatHandler handler) = 0;
};

// A chat whose input takes a mention of a file ("src/a.cpp:3-9") from elsewhere.
class ChatMentions {
public:
    virtual ~ChatMentions() = default;
    // Adds "@<mention> " to the input and puts the focus there.
    virtual void add_mention(const QString& mention) = 0;
};

// The chat's record of the turns that changed files, with a way to undo each.
class ChatTurns {
public:
    virtual ~ChatTurns() = default;
    // Lists the files under the assistant message stored with `message_id`
    // (<= 0: the latest assistant message).
    virtual void show_turn_changes(qint64 turn_id, qint64 message_id, const QStringList& files) = 0;
    virtual void mark_turn_undone(qint64 turn_id) = 0;
    virtual void mark_turn_interrupted(qint64 turn_id) = 0;
    virtual void connect_undo_requested(QObject* context, std::function<void(qint64 turn_id)> handler) = 0;
};

// The project's files, made on the ProjectService; in the sidebar.
class FileTree {
public:
    virtual ~FileTree() = default;
    // Reads the tree of the open project again.
    virtual void refresh() = 0;
    virtual void connect_file_activated(QObject* context, std::function<void(const QString& path)> handler) = 0;
};

// The console's terminal, made on the CommandRunner.
class Terminal {
public:
    virtual ~Terminal() = default;
    // Starts the command line and shows its output; throws when it cannot.
    virtual void run(const QString& command) = 0;
};

// The diff page, made with no collaborator.
class DiffView {
public:
    using PathsHandler = std::function<void(const QStringList& paths)>;

    virtual ~DiffView() = default;
    // Shows proposed changes; may throw.
    virtual void set_diffs(const QList<FileDiff>& diffs) = 0;
    // The user accepted, or rejected, the changes to these paths.
    virtual void connect_verdicts(QObject* context, PathsHandler accepted, PathsHandler rejected) = 0;
};

// The diff view answering a pending "edit" approval itself.
class DiffReview {
public:
    // `decision` is an ApprovalDecision value; `edits` as verdict_from_review reads them.
    using FinishedHandler = std::function<void(const QString& decision, const QVariantList& edits)>;

    virtual ~DiffReview() = default;
    virtual void begin_review() = 0;
    // Withdraws the review without an answer.
    virtual void end_review() = 0;
    virtual void connect_review_finished(QObject* context, FinishedHandler handler) = 0;
};

// Changes already on disk, shown as such with a way to undo them.
class AppliedDiffs {
public:
    virtual ~AppliedDiffs() = default;
    virtual void show_applied(const QList<FileDiff>& diffs) = 0;
    // Whether the undo can be had now and, when not, why.
    virtual void set_undo_available(bool available, const QString& note) = 0;
    virtual void connect_undo_requested(QObject* context, std::function<void()> handler) = 0;
};

// The settings dialog, made on the Settings and the Database each time the
// settings action fires.
class SettingsForm {
public:
    virtual ~SettingsForm() = default;
    // The modal run; non-zero when the user accepted.
    virtual int exec() = 0;
    // The edited record.
    virtual Settings result_settings() const = 0;
    // Starts the connection test.
    virtual void test_connection() = 0;
};

// New Project, made on a TemplatesService each time.
class Wizard {
public:
    virtual ~Wizard() = default;
    virtual int exec() = 0;
    // The root path of the project just created.
    virtual void connect_project_created(QObject* context, std::function<void(const QString& root)> handler) = 0;
};

}  // namespace brenvik::panel

Q_DECLARE_INTERFACE(brenvik::panel::Editor, "brenvik.panel.Editor/1")
Q_DECLARE_INTERFACE(brenvik::panel::EditorFiles, "brenvik.panel.EditorFiles/1")
Q_DECLARE_INTERFACE(brenvik::panel::Chat, "brenvik.panel.Chat/1")
Q_DECLARE_INTERFACE(brenvik::panel::ChatTurns, "brenvik.panel.ChatTurns/1")
Q_DECLARE_INTERFACE(brenvik::panel::EditorSelection, "brenvik.panel.EditorSelection/1")
Q_DECLARE_INTERFACE(brenvik::panel::ChatMentions, "brenvik.panel.ChatMentions/1")
Q_DECLARE_INTERFACE(brenvik::panel::FileTree, "brenvik.panel.FileTree/1")
Q_DECLARE_INTERFACE(brenvik::panel::Terminal, "brenvik.panel.Terminal/1")
Q_DECLARE_INTERFACE(brenvik::panel::DiffView, "brenvik.panel.DiffView/1")
Q_DECLARE_INTERFACE(brenvik::panel::DiffReview, "brenvik.panel.DiffReview/1")
Q_DECLARE_INTERFACE(brenvik::panel::AppliedDiffs, "brenvik.panel.AppliedDiffs/1")
Q_DECLARE_INTERFACE(brenvik::panel::SettingsForm, "brenvik.panel.SettingsForm/1")
Q_DECLARE_INTERFACE(brenvik::panel::Wizard, "brenvik.panel.Wizard/1")
