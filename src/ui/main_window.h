#pragma once
// The application's single top-level window: toolbar, sidebar, the editor
// and chat work view with a diff page, the agent dock, the console dock and
// the status line. Every collaborator and every panel is optional; a missing
// one leaves a placeholder and a reduced window, never a failed one.

#include "agent/approval_policy.h"
#include "core/records.h"
#include "core/settings.h"
#include "ui/menu_bar.h"
#include "ui/panel_registry.h"

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QDockWidget;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QSplitter;
class QStackedWidget;
class QToolBar;

namespace brenvik {

class AgentEngine;
class AgentPanel;
class AppliedChanges;
class ApprovalReply;
class BottomPanel;
class CommandRunner;
class Database;
class GitService;
class ProjectService;
class SessionList;
class TemplatesService;
class WindowSession;

// Proposed changes as the engine sends them: FileDiff values and maps with
// the FileDiff keys; anything else is dropped.
QList<FileDiff> _coerce_diffs(const QVariantList& diffs);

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

    void toggle_chat();
    void show_diff_view();
    void show_work_view();
    // kind: "ok", "busy" or "error"; anything else is shown as "ok".
    void set_status(const QString& text, const QString& kind = QStringLiteral("ok"));
    // What loading the settings found wrong: its problems go to the Problems
    // tab, and a damaged file is named in a bar above the work view (with
    // the way to the settings) until the settings are saved or it is closed.
    void show_settings_report(const SettingsLoadReport& report);

    // Puts the request before the user in the approval box (or the
    // answerer) and returns the answer. Storing it is the asker's part.
    ApprovalAnswer request_approval(const ApprovalRequest& request);
    // Whether a command line of the user's own (Run, Build, a line typed in
    // the terminal) may run: a risky one is asked about unless an allow of
    // the user's scope covers it, and the answer is kept by the policy.
    bool _approve_user_command(const QString& command);

    // Asks for a folder (title given); "" when cancelled. Replaceable so that
    // tests need no file dialog.
    using FolderChooser = std::function<QString(const QString& title)>;
    void set_folder_chooser(FolderChooser chooser) { choose_folder_ = std::move(chooser); }
    // Answers approval requests instead of the modal ApprovalDialog when set
    // (tests, scripted runs).
    using ApprovalAnswerer = std::function<ApprovalAnswer(const ApprovalRequest& request)>;
    void set_approval_answerer(ApprovalAnswerer answerer) { approval_answerer_ = std::move(answerer); }
    // Where New Project finds the starter templates (empty: the service's own default).
    void set_templates_dir(const QString& dir) { templates_dir_ = dir; }
    const QString& templates_dir() const { return templates_dir_; }

    // The default Run and Build command lines of a project type ("" when
    // the type has none).
    static QString default_run_command(const std::string& project_type);
    static QString default_build_command(const std::string& project_type);
    // The open project's type, or "unknown".
    std::string _project_type() const;
    // A single-line command prompt; nullopt when cancelled or blank.
    std::optional<QString> _prompt_command(const QString& title, const QString& preset);
    // Runs a command line in the terminal after the risk check.
    void _run_in_terminal(const QString& command);

    QWidget* _placeholder_widget(const QString& title, const QString& note = QString()) const;
    std::optional<PanelType> _try_import(const std::string& component, const std::string& class_name) const;

    // Collaborators and state; every one but the settings may be absent.
    Database* db() const { return db_; }
    AgentEngine* agent_engine() const { return agent_engine_; }
    ProjectService* project_service() const { return project_service_; }
    CommandRunner* command_runner() const { return command_runner_; }
    std::shared_ptr<GitService> git_service() const { return git_service_; }
    const std::optional<Project>& current_project() const { return current_project_; }
    const std::optional<Session>& current_session() const { return current_session_; }

    // The panels (each the real one or its placeholder) and the docks' contents.
    QWidget* editor_panel() const { return editor_panel_; }
    QWidget* chat_panel() const { return chat_panel_; }
    QWidget* diff_viewer() const { return diff_viewer_; }
    QWidget* file_tree_panel() const { return file_tree_panel_; }
    QWidget* terminal_panel() const { return terminal_panel_; }
    AgentPanel* agent_panel() const { return agent_panel_; }
    BottomPanel* bottom_panel() const { return bottom_panel_; }
    const QLabel* status_label() const { return status_label_; }
    bool is_diff_view_shown() const;

protected:
    // Stops the agent (waiting a bounded time for its turn to end) and any
    // command started from the terminal, then saves the settings.
    void closeEvent(QCloseEvent* event) override;
    // Escape that no widget took: leaves the diff view, else stops a running turn.
    void keyPressEvent(QKeyEvent* event) override;

signals:
    void projectChanged(const QString& root_path);

public slots:
    void open_project(const QString& path);
    void open_file_in_editor(const QString& rel_path);
    void on_new_project();
    void on_open_project();
    void on_new_chat();
    void on_save();
    void on_run();
    void on_build();
    void on_ask_brenvik();
    void on_settings();
    void on_model_changed(const QString& model);
    void on_autonomy_changed(int index);

    void _on_approval_requested(const QString& text, const brenvik::ApprovalReply& reply);
    void _on_tool_call_started(const QVariantMap& call);
    void _on_tool_call_finished(const QVariantMap& call);
    void _on_plan_ready(const QVariantList& steps);
    void _on_engine_status(const QString& text);
    void _on_engine_error(const QString& text);
    void _on_engine_busy(bool busy);
    void _on_diff_proposed(const QVariantList& diffs, bool applied = false);
    void _on_diffs_accepted(const QStringList& paths);
    void _on_diffs_rejected(const QStringList& paths);
    void _on_review_finished(const QString& decision, const QVariantList& edits);

private slots:
    void _on_project_opened(const QString& root);
    void _on_save_reported(const QString& path);
    void _on_project_item_activated(QListWidgetItem* item);
    void _on_session_item_activated(QListWidgetItem* item);
    // A chat named after its first request, or renamed by the user.
    void _on_session_titled(const QString& id, const QString& title);
    void _open_link(const QString& url);
    // The chat panel's "test the connection" notice: the settings dialog,
    // with the test already started.
    void _on_test_connection_requested();
    // The chat's "switch to ..." notice: the autonomy picker moves, which
    // saves the level and tells the engine.
    void _on_autonomy_requested(const QString& level);

private:
    struct PanelPlace;

    QWidget* _build_panel(const PanelPlace& place, bool collaborator_present, const PanelCollaborators& with);
    void _build_central_area();
    void _build_toolbar();
    void _build_sidebar();
    void _build_right_dock();
    void _build_bottom_dock();
    void _build_status_bar();
    void _wire_project_service();
    void _wire_chat_panel();
    void _wire_engine();
    void _reload_projects();
    void _reload_sessions();
    void _ensure_session();
    // Makes the session current and tells the engine.
    void _make_session_current(const Session& session);
    void _load_session_in_chat(const QString& id);
    void _run_settings_dialog(bool test_connection);
    // Hands the settings to the engine and moves the pickers without a save.
    void _apply_settings();
    void _settings_to_engine();
    void _save_settings();
    // Hands a pending "edit" approval to the diff view's review bar; false
    // when there is no diff viewer that can review.
    bool _begin_review(const ApprovalReply& reply);
    void _drop_review();
    void _open_project(const QString& path, bool restoring);
    // Back to the editor and the chat, with the keyboard in the chat's input.
    void _back_to_chat();

    Database* db_ = nullptr;
    Settings& settings_;
    AgentEngine* agent_engine_ = nullptr;
    ProjectService* project_service_ = nullptr;
    CommandRunner* command_runner_ = nullptr;
    std::shared_ptr<GitService> git_service_;
    std::optional<Project> current_project_;
    std::optional<Session> current_session_;

    // Widgets, owned through Qt parenting.
    QWidget* editor_panel_ = nullptr;
    QWidget* chat_panel_ = nullptr;
    QWidget* diff_viewer_ = nullptr;
    QWidget* file_tree_panel_ = nullptr;
    QWidget* terminal_panel_ = nullptr;
    QSplitter* center_split_ = nullptr;
    QFrame* settings_notice_ = nullptr;  // above the work view, hidden until needed
    QStackedWidget* center_stack_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    WindowActions actions_;  // the toolbar's and the menus' actions
    QComboBox* model_combo_ = nullptr;
    QComboBox* autonomy_combo_ = nullptr;
    QListWidget* projects_list_ = nullptr;
    QListWidget* sessions_list_ = nullptr;  // inside session_list_
    SessionList* session_list_ = nullptr;
    QDockWidget* sidebar_dock_ = nullptr;
    QDockWidget* right_dock_ = nullptr;
    QDockWidget* bottom_dock_ = nullptr;
    AgentPanel* agent_panel_ = nullptr;
    BottomPanel* bottom_panel_ = nullptr;
    QLabel* status_label_ = nullptr;

    FolderChooser choose_folder_;
    ApprovalAnswerer approval_answerer_;
    QString templates_dir_;
    const PanelRegistry& panels_;
    // The window's own services when there is no engine to share them.
    std::unique_ptr<ProjectService> own_project_service_;
    std::unique_ptr<CommandRunner> own_command_runner_;
    std::unique_ptr<TemplatesService> templates_service_;
    // The "edit" approval the diff view's review bar is answering.
    struct PendingReview;
    std::unique_ptr<PendingReview> pending_review_;
    // A review was approved: the changes it lets through come back applied
    // and stay off screen, so that the chat shows the agent going on.
    bool review_approved_ = false;
    bool agent_busy_ = false;  // as the engine last said
    AppliedChanges* applied_changes_ = nullptr;
    std::unique_ptr<WindowSession> window_session_;
    Json settings_at_start_;
};

}  // namespace brenvik
