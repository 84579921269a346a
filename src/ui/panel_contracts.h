#pragma once
// What the main window expects of its seven optional panels.
//
// Every panel is a QWidget (or QDialog) made by a factory in the
// PanelRegistry. The window never includes a panel's header: it finds the
// members below through the Qt meta-object system by their exact normalized
// signatures, so each member must be a slot, a Q_INVOKABLE method or a
// signal with precisely the parameter types written here. A member the panel
// does not declare is simply absent and the window falls back on its own;
// a member that throws is caught by the window and reported.
//
// EditorPanel        made on the ProjectService; left of the work view.
//   open_file(QString)           open a project-relative path; may throw
//   save_current() | save() | save_active()
//                                save methods, tried in this order, the first
//                                one present is called; may throw
//   signal saveRequested(QString)  a save finished for that path
//   open_paths(), current_path()   optional: the open files (QStringList) and
//                                the current one (QString), to reopen them
//   confirm_close_all()          optional: asks Save / Discard / Cancel for
//                                every file with unsaved edits; false when
//                                the user cancelled (or a save failed)
//   close_all()                  optional: closes every file without asking
//   status_widget()              optional: returns a QWidget* that shows the
//                                open file's encoding and line ends; the
//                                window puts it in its status bar
//   Paths that are not UTF-8 travel in a QString as ui/path_text.h keeps them.
//
// ChatPanel          made on the AgentEngine and the Database; right of the
//                    work view. It alone sends user text to the engine and
//                    shows the engine's replies.
//   load_session(QString)        load that chat session
//   focus_input()                put the keyboard focus in the message input
//   signal settingsRequested(), signal testConnectionRequested()
//                                optional: the user asked for the settings, or
//                                for a connection test
//   signal autonomyRequested(QString)
//                                optional: the user asked for this autonomy
//                                level (its value text)
//
// FileTreePanel      made on the ProjectService; in the sidebar.
//   refresh()                    re-read the tree of the open project
//   signal fileActivated(QString)  a project-relative path was activated
//
// TerminalPanel      made on the CommandRunner; the "Terminal" tab.
//   run(QString)                 start a command line and show its output;
//                                may throw
//
// DiffViewer         made with no collaborator; the diff page.
//   set_diffs(QList<brenvik::FileDiff>)  show proposed changes; may throw
//   signal accepted(QStringList)   the user accepted the changes to these paths
//   signal rejected(QStringList)   the user rejected them
//   begin_review(), end_review(), signal reviewFinished(QString, QVariantList)
//                                optional: the diff view answers a pending
//                                "edit" approval itself (decision is an
//                                ApprovalDecision value)
//   show_applied(QList<brenvik::FileDiff>), set_undo_available(bool, QString),
//   signal undoRequested()       optional: changes already on disk, shown as
//                                such with a way to undo them
//
// SettingsDialog     made on the Settings and the Database each time the
//                    settings action fires.
//   exec()                       QDialog's modal run; non-zero when accepted
//   result_settings()            returns the edited brenvik::Settings
//   test_connection()            optional: start the connection test
//
// ProjectWizard      made on a TemplatesService at each New Project.
//   exec() or, when absent, show()
//   signal projectCreated(QString)  root path of the project just created

#include "core/records.h"
#include "core/settings.h"

#include <QList>
#include <QMetaType>

namespace brenvik::panel {

// Component and class names of the seven panels.
inline constexpr const char* EDITOR_COMPONENT = "editor_panel";
inline constexpr const char* EDITOR_CLASS = "EditorPanel";
inline constexpr const char* CHAT_COMPONENT = "chat_panel";
inline constexpr const char* CHAT_CLASS = "ChatPanel";
inline constexpr const char* DIFF_COMPONENT = "diff_viewer";
inline constexpr const char* DIFF_CLASS = "DiffViewer";
inline constexpr const char* FILE_TREE_COMPONENT = "file_tree_panel";
inline constexpr const char* FILE_TREE_CLASS = "FileTreePanel";
inline constexpr const char* TERMINAL_COMPONENT = "terminal_panel";
inline constexpr const char* TERMINAL_CLASS = "TerminalPanel";
inline constexpr const char* SETTINGS_COMPONENT = "settings_dialog";
inline constexpr const char* SETTINGS_CLASS = "SettingsDialog";
inline constexpr const char* WIZARD_COMPONENT = "project_wizard";
inline constexpr const char* WIZARD_CLASS = "ProjectWizard";

// Member signatures, normalized as QMetaObject::indexOfMethod expects them.
namespace editor {
inline constexpr const char* OPEN_FILE = "open_file(QString)";
inline constexpr const char* SAVE_CURRENT = "save_current()";
inline constexpr const char* SAVE = "save()";
inline constexpr const char* SAVE_ACTIVE = "save_active()";
inline constexpr const char* SAVE_REQUESTED = "saveRequested(QString)";
inline constexpr const char* OPEN_PATHS = "open_paths()";
inline constexpr const char* CURRENT_PATH = "current_path()";
inline constexpr const char* CONFIRM_CLOSE_ALL = "confirm_close_all()";
inline constexpr const char* CLOSE_ALL = "close_all()";
inline constexpr const char* STATUS_WIDGET = "status_widget()";
}  // namespace editor

namespace chat {
inline constexpr const char* LOAD_SESSION = "load_session(QString)";
inline constexpr const char* FOCUS_INPUT = "focus_input()";
inline constexpr const char* SETTINGS_REQUESTED = "settingsRequested()";
inline constexpr const char* TEST_CONNECTION_REQUESTED = "testConnectionRequested()";
inline constexpr const char* AUTONOMY_REQUESTED = "autonomyRequested(QString)";
}  // namespace chat

namespace file_tree {
inline constexpr const char* REFRESH = "refresh()";
inline constexpr const char* FILE_ACTIVATED = "fileActivated(QString)";
}  // namespace file_tree

namespace terminal {
inline constexpr const char* RUN = "run(QString)";
}  // namespace terminal

namespace diff {
inline constexpr const char* SET_DIFFS = "set_diffs(QList<brenvik::FileDiff>)";
inline constexpr const char* ACCEPTED = "accepted(QStringList)";
inline constexpr const char* REJECTED = "rejected(QStringList)";
inline constexpr const char* BEGIN_REVIEW = "begin_review()";
inline constexpr const char* END_REVIEW = "end_review()";
inline constexpr const char* REVIEW_FINISHED = "reviewFinished(QString,QVariantList)";
inline constexpr const char* SHOW_APPLIED = "show_applied(QList<brenvik::FileDiff>)";
inline constexpr const char* SET_UNDO_AVAILABLE = "set_undo_available(bool,QString)";
inline constexpr const char* UNDO_REQUESTED = "undoRequested()";
}  // namespace diff

namespace settings_dialog {
inline constexpr const char* EXEC = "exec()";
inline constexpr const char* RESULT_SETTINGS = "result_settings()";
inline constexpr const char* TEST_CONNECTION = "test_connection()";
}  // namespace settings_dialog

namespace wizard {
inline constexpr const char* EXEC = "exec()";
inline constexpr const char* SHOW = "show()";
inline constexpr const char* PROJECT_CREATED = "projectCreated(QString)";
}  // namespace wizard

}  // namespace brenvik::panel

Q_DECLARE_METATYPE(brenvik::FileDiff)
Q_DECLARE_METATYPE(brenvik::Settings)
