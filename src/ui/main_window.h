#pragma once
// The application's single top-level window: toolbar, sidebar, the editor
// and chat work view with a diff page, the agent dock, the console dock and
// the status line. Every collaborator and every panel is optional; a missing
// one leaves a placeholder and a reduced window, never a failed one.
//
// The window assembles the parts, shows the engine's progress and holds the
// open project; its controllers hold the rest: the approval flow
// (ui/approval_flow.h), the user's commands (ui/user_commands.h), the chats
// (ui/session_list.h), the settings (ui/settings_controller.h), undo
// (ui/undo_controller.h) and what is kept between runs (ui/window_session.h).

#include "core/records.h"
#include "core/settings.h"
#include "ui/approval_flow.h"
#include "ui/menu_bar.h"
#include "ui/panel_registry.h"

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QDockWidget;
class QLabel;
class QSplitter;
class QStackedWidget;

namespace brenvik {

class AgentEngine;
class AgentPanel;
class BottomPanel;
class CommandRunner;
class Database;
class GitService;
class MainToolBar;
class ProjectService;
class SandboxStatus;
class SessionList;
class SettingsController;
class Sidebar;
class TemplatesService;
class UserCommands;
class WindowSession;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // `settings` is the application's live record and must outlive the
    // window. `panels` defaults to the application's panel registry.
    MainWindow(Database* db, Settings& settings, AgentEngine* agent_engine = nullptr,
               const PanelRegistry* panels = nullptr, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The start size: PREFERRED_SIZE, made smaller to fit a screen with this
    // free area (a 1366x768 laptop included).
    static constexpr QSize PREFERRED_SIZE{1280, 800};
    static QSize initial_size(const QSize& available);

    // Keeps the window's state (geometry, docks, project, chat, open files)
    // in `file` between runs: puts back what it holds now (the last project
    // too, with `reopen_last_project`) and writes it when the window closes.
    void keep_state_in(const std::filesystem::path& file, bool reopen_last_project);

    void open_project(const QString& path);
    void open_file_in_editor(const QString& rel_path);

    void toggle_chat();
    void show_diff_view();
    void show_work_view();
    bool is_diff_view_shown() const;
    // kind: "ok", "busy" or "error"; anything else is shown as "ok".
    void set_status(const QString& text, const QString& kind = QStringLiteral("ok"));
    // An error the user should see: in the status line and the Problems tab.
    void show_problem(const QString& text);
    // What loading the settings found wrong: its problems go to the Problems
    // tab, and a damaged file is named in a bar above the work view (with
    // the way to the settings) until the settings are saved or it is closed.
    void show_settings_report(const SettingsLoadReport& report);

    // Asks for a folder (title given); "" when cancelled. Replaceable so that
    // tests need no file dialog.
    using FolderChooser = std::function<QString(const QString& title)>;
    void set_folder_chooser(FolderChooser chooser) { choose_folder_ = std::move(chooser); }
    // Answers approval requests instead of the modal ApprovalDialog when set
    // (tests, scripted runs).
    void set_approval_answerer(ApprovalFlow::Answerer answerer);
    // Where New Project finds the starter templates (empty: the service's own default).
    void set_templates_dir(const QString& dir) { templates_dir_ = dir; }
    const QString& templates_dir() const { return templates_dir_; }

    // Collaborators and state; every one but the settings may be absent.
    Database* db() const { return db_; }
    AgentEngine* agent_engine() const { return agent_engine_; }
    ProjectService* project_service() const { return project_service_; }
    CommandRunner* command_runner() const { return command_runner_; }
    std::shared_ptr<GitService> git_service() const { return git_service_; }
    const std::optional<Project>& current_project() const { return current_project_; }
    const std::optional<Session>& current_session() const;

    // The panels (each the real one or its placeholder) and the docks' contents.
    QWidget* editor_panel() const { return editor_panel_; }
    QWidget* chat_panel() const { return chat_panel_; }
    QWidget* diff_viewer() const { return diff_viewer_; }
    QWidget* file_tree_panel() const { return file_tree_panel_; }
    QWidget* terminal_panel() const { return terminal_panel_; }
    AgentPanel* agent_panel() const { return agent_panel_; }
    BottomPanel* bottom_panel() const { return bottom_panel_; }
    const QLabel* status_label() const { return status_label_; }
    // Null without an engine.
    SandboxStatus* sandbox_status() const { return sandbox_status_; }

signals:
    void projectChanged(const QString& root_path);

protected:
    // Stops the agent (waiting a bounded time for its turn to end) and any
    // command started from the terminal, then saves the settings.
    void closeEvent(QCloseEvent* event) override;
    // Escape that no widget took: leaves the diff view, else stops a running turn.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _build_central_area();
    void _build_toolbar();
    void _build_sidebar();
    void _build_right_dock();
    void _build_bottom_dock();
    void _build_status_bar();
    void _build_controllers();
    void _wire_project_service();
    void _wire_chat_panel();
    void _wire_engine();

    // The toolbar's and the menus' actions.
    void on_new_project();
    void on_open_project();
    void on_new_chat();
    void on_save();
    void on_ask_brenvik();

    // The engine's progress.
    void _on_tool_call_started(const QVariantMap& call);
    void _on_plan_ready(const QVariantList& steps);
    void _on_engine_busy(bool busy);

    void _open_project(const QString& path, bool restoring);
    void _refresh_file_tree();
    // Back to the editor and the chat, with the keyboard in the chat's input.
    void _back_to_chat();

    Database* db_ = nullptr;
    Settings& settings_;
    AgentEngine* agent_engine_ = nullptr;
    ProjectService* project_service_ = nullptr;
    CommandRunner* command_runner_ = nullptr;
    std::shared_ptr<GitService> git_service_;
    std::optional<Project> current_project_;

    // Widgets, owned through Qt parenting.
    QWidget* editor_panel_ = nullptr;
    QWidget* chat_panel_ = nullptr;
    QWidget* diff_viewer_ = nullptr;
    QWidget* file_tree_panel_ = nullptr;
    QWidget* terminal_panel_ = nullptr;
    QSplitter* center_split_ = nullptr;
    QStackedWidget* center_stack_ = nullptr;
    MainToolBar* toolbar_ = nullptr;
    WindowActions actions_;  // the toolbar's and the menus' actions
    Sidebar* sidebar_ = nullptr;
    SessionList* session_list_ = nullptr;
    QDockWidget* sidebar_dock_ = nullptr;
    QDockWidget* right_dock_ = nullptr;
    QDockWidget* bottom_dock_ = nullptr;
    AgentPanel* agent_panel_ = nullptr;
    BottomPanel* bottom_panel_ = nullptr;
    QLabel* status_label_ = nullptr;
    SandboxStatus* sandbox_status_ = nullptr;

    // Controllers, owned through Qt parenting.
    SettingsController* settings_ui_ = nullptr;
    ApprovalFlow* approvals_ = nullptr;
    UserCommands* commands_ = nullptr;

    FolderChooser choose_folder_;
    QString templates_dir_;
    const PanelRegistry& panels_;
    // The window's own services when there is no engine to share them.
    std::unique_ptr<ProjectService> own_project_service_;
    std::unique_ptr<CommandRunner> own_command_runner_;
    std::unique_ptr<TemplatesService> templates_service_;
    bool agent_busy_ = false;  // as the engine last said
    std::unique_ptr<WindowSession> window_session_;
};

}  // namespace brenvik
