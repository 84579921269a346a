/*
 * Assembles the main window and passes user actions and engine signals between its panels, the
 * project service and the command runner. The constructor settles which services exist, builds the
 * panels and docks around them, wires their signals, and then makes the controllers that need
 * finished widgets. Opening a project is the central path: it settles the editor, moves the git
 * service, engine and runner to the new folder, and then changes the file tree, sidebar and chat.
 * Results come back through the status line and the console's lists. Closing runs the other way:
 * edits are settled and the session saved before the agent and the running command are stopped.
 */
#include "ui/main_window.h"

#include "agent/agent_engine.h"
#include "core/logging.h"
#include "db/database.h"
#include "ui/agent_panel.h"
#include "ui/bottom_panel.h"
#include "ui/console_sizer.h"
#include "ui/elided_label.h"
#include "ui/main_tool_bar.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/path_text.h"
#include "ui/session_list.h"
#include "ui/settings_controller.h"
#include "ui/tool_servers_dialog.h"
#include "ui/sidebar.h"
#include "ui/undo_controller.h"
#include "ui/user_commands.h"
#include "ui/widget_helpers.h"
#include "ui/window_session.h"
#include "ui/sandbox_status.h"
#include "workspace/command_runner.h"
#include "workspace/git_service.h"
#include "workspace/project_service.h"
#include "workspace/templates_service.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDockWidget>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThread>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <stdexcept>

namespace brenvik {

namespace {

// The logger is looked up on the first call and kept; C++ makes the initialisation of a local
// static thread safe.
std::shared_ptr<spdlog::logger> window_log() {
    static const auto log = logger("brenvik_studio.ui.main_window");
    return log;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

MainWindow::MainWindow(Database* database, Settings& live_settings, AgentEngine* engine, const PanelRegistry* panels,
                       QWidget* parent)
    : QMainWindow(parent),
      db_(database),
      settings_(live_settings),
      agent_engine_(engine),
      panels_(panels != nullptr ? *panels : PanelRegistry::global()) {
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(qs(APP_NAME));

    // The window acts on the same project and runs commands through the same
    // runner as the engine; without an engine it has neither (editor, file
    // tree and terminal show placeholders).
    project_service_ = agent_engine_ != nullptr ? agent_engine_->project_service().get() : nullptr;
    // Bare pointers are kept here, so the engine has to hold both services for as long as the
    // window uses them. The own_ members are filled below when the engine supplied none.
    command_runner_ = agent_engine_ != nullptr ? agent_engine_->command_runner().get() : nullptr;
    // Without an engine the window makes its own services, as long as it has
    // a database to record projects in; a bare shell (no database) has none.
    if (project_service_ == nullptr && db_ != nullptr) {
        // A service that cannot be made leaves its pointer null and the window still opens. The
        // builders below test these pointers and tell the panel registry that the dependency is
        // absent.
        try {
            own_project_service_ = std::make_unique<ProjectService>(db_);
            project_service_ = own_project_service_.get();
        } catch (const std::exception& e) {
            window_log()->warn("ProjectService unavailable: {}", e.what());
        }
    }
    if (command_runner_ == nullptr && db_ != nullptr) {
        try {
            own_command_runner_ = std::make_unique<CommandRunner>();
            command_runner_ = own_command_runner_.get();
        } catch (const std::exception& e) {
            window_log()->warn("CommandRunner unavailable: {}", e.what());
        }
    }
    // Made before the builders run: the central area takes its notice bar from this controller,
    // and the toolbar takes both pickers.
    settings_ui_ = new SettingsController(*this, settings_, panels_, this);
    // Both folder prompts go through this callable. on_open_project and on_new_project test it
    // before the call and treat an unset one like a cancelled dialog, which returns an empty
    // string.
    choose_folder_ = [this](const QString& title) {
        return QFileDialog::getExistingDirectory(this, title, QDir::homePath());
    };

    // The sidebar runs the full height beside the console, so that the two
    // need not fit above each other on a 768-px screen.
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    // Without animation: once the toolbar's extension has been opened and
    // closed with animation on, Qt skips the toolbar's layout on the next
    // resize, and a narrower window then cuts off the tools at its edge.
    setAnimated(false);
    // The order matters. The session list in the sidebar is given the chat panel made by the
    // central area, the status bar asks the editor panel for its widget, and the controllers
    // further down need the toolbar, the session list and the bottom dock.
    _build_central_area();
    _build_toolbar();
    _build_sidebar();
    _build_right_dock();
    _build_bottom_dock();
    _build_status_bar();

    // Wired after the builders, because the handlers connected here write to the status label, the
    // agent panel and the console lists, and wired before the session list starts.
    _wire_project_service();
    _wire_chat_panel();
    _wire_engine();

    sidebar_->reload_projects();
    session_list_->start();
    // This connects the session list's chatShown signal to the undo controller, so it has to come
    // before show_current() below; otherwise the first chat would appear without its undo offers.
    _build_controllers();

    // The tool servers the agent may use, with their state and log.
    if (agent_engine_ != nullptr && agent_engine_->tool_servers()) {
        actions_.tool_servers = new QAction(QStringLiteral("&MCP Servers\u2026"), this);
        connect(actions_.tool_servers, &QAction::triggered, this, [this] {
            auto* dialog = new ToolServersDialog(agent_engine_->tool_servers(), this);
            // open() returns at once and leaves the dialog on screen, so no code here is left to
            // delete it; the attribute has it delete itself on closing.
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->open();
        });
    }
    MenuBarParts menus;
    // Assigned once the toolbar, the controllers and the block above have filled actions_. An
    // action created after this line would be missing from the menus.
    menus.actions = actions_;
    menus.chat_panel = chat_panel_;
    menus.docks = {sidebar_dock_, right_dock_, bottom_dock_};
    menus.autonomy_picker = settings_ui_->autonomy_picker();
    build_menu_bar(this, menus);
    // The chat the user left comes back with its messages and its undo offers.
    session_list_->show_current();

    set_status(QStringLiteral("Ready"), QStringLiteral("ok"));
    const QScreen* shown_on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    // Without a screen to ask, PREFERRED_SIZE stands in for the available area, so the window
    // comes out smaller than that by the frame allowance, though not below the minimum in
    // initial_size().
    resize(initial_size(shown_on != nullptr ? shown_on->availableGeometry().size() : PREFERRED_SIZE));
}

// Defaulted here rather than inline, since destroying a unique_ptr needs the complete type of what
// it holds, and this file includes those types.
MainWindow::~MainWindow() = default;

QSize MainWindow::initial_size(const QSize& available) {
    // The title bar and frame come on top of the size set here.
    const QSize room = available - QSize(16, 48);
    // The lower bound is applied last and wins over the screen. An available area of 600 x 400
    // leaves room for 584 x 352, and the result is still 640 x 480; one of 1366 x 768 caps the
    // size at 1350 x 720.
    return PREFERRED_SIZE.boundedTo(room).expandedTo(QSize(640, 480));
}

// Layout and project are separate: the layout is restored whatever the flag says, and the flag
// decides whether the last project opens as well. The file has to be set first, as the later calls
// take no path of their own.
void MainWindow::keep_state_in(const std::filesystem::path& file, bool reopen_last_project) {
    window_session_->keep_in(file);
    window_session_->restore_layout();
    if (!reopen_last_project) return;
    const QString last = window_session_->last_project();
    // The true marks this as a restore and is handed on to the session list; projects the user
    // picks pass false. The question about a home or root folder is asked in either case.
    if (!last.isEmpty()) _open_project(last, true);
}

const std::optional<Session>& MainWindow::current_session() const { return session_list_->current(); }

void MainWindow::set_approval_answerer(ApprovalFlow::Answerer answerer) { approvals_->set_answerer(std::move(answerer)); }

// ---------------------------------------------------------------------------
// Layout

void MainWindow::_build_central_area() {
    PanelCollaborators with;
    with.project_service = project_service_;
    with.agent_engine = agent_engine_;
    with.db = db_;
    with.command_runner = command_runner_;
    with.settings = &settings_;

    // The flag after the description tells the registry whether what the panel depends on is
    // there: a project service for the editor, the engine for the chat. The diff viewer has no
    // such condition and passes true.
    editor_panel_ =
        panels_.build({panel::EDITOR_COMPONENT, panel::EDITOR_CLASS, QStringLiteral("Editor"),
                       QStringLiteral("Editor panel unavailable."), QStringLiteral("Open a project to edit files.")},
                      project_service_ != nullptr, with, this);
    chat_panel_ =
        panels_.build({panel::CHAT_COMPONENT, panel::CHAT_CLASS, QStringLiteral("Ask Brenvik"),
                       QStringLiteral("Chat panel unavailable."), QStringLiteral("Agent engine not available.")},
                      agent_engine_ != nullptr, with, this);
    diff_viewer_ = panels_.build({panel::DIFF_COMPONENT, panel::DIFF_CLASS, QStringLiteral("Diff"),
                                  QStringLiteral("Diff viewer unavailable."), QStringLiteral("No pending changes.")},
                                 true, with, this);

    center_split_ = new QSplitter(Qt::Horizontal, this);
    center_split_->setObjectName(QStringLiteral("CenterSplit"));
    center_split_->addWidget(editor_panel_);
    center_split_->addWidget(chat_panel_);
    // The indexes follow the two addWidget calls above: 0 is the editor, 1 the chat. Swapping
    // those calls would also swap which side is favoured when the width is shared out.
    center_split_->setStretchFactor(0, 3);
    center_split_->setStretchFactor(1, 2);

    // The work view: a notice bar (hidden until something needs saying) over
    // the editor and the chat.
    auto* work = new QWidget(this);
    work->setObjectName(QStringLiteral("WorkView"));
    auto* work_column = new QVBoxLayout(work);
    work_column->setContentsMargins(0, 0, 0, 0);
    work_column->setSpacing(0);
    work_column->addWidget(settings_ui_->notice());
    // The stretch of 1 gives the splitter the spare height, so the notice bar above takes no more
    // than it needs.
    work_column->addWidget(center_split_, 1);

    center_stack_ = new QStackedWidget(this);
    // The order sets the page numbers: work view 0, diff viewer 1. show_work_view(),
    // show_diff_view() and is_diff_view_shown() use those numbers directly, so a page inserted
    // before either one would break them.
    center_stack_->addWidget(work);
    center_stack_->addWidget(diff_viewer_);
    center_stack_->setCurrentIndex(0);
    setCentralWidget(center_stack_);
}

void MainWindow::_build_toolbar() {
    toolbar_ = new MainToolBar(this);
    addToolBar(Qt::TopToolBarArea, toolbar_);
    // The action is taken by reference to a pointer, so each call fills its field of actions_,
    // which the menu bar and the undo button's placement use later. The window owns the actions
    // and is the context of their connections.
    const auto add_tool = [this](QAction*& action, const QString& text, const char* shortcut, auto slot) {
        action = toolbar_->add_tool(text, shortcut, this);
        connect(action, &QAction::triggered, this, slot);
    };
    add_tool(actions_.new_project, QStringLiteral("New Project"), "Ctrl+Shift+N", [this] { on_new_project(); });
    add_tool(actions_.open_project, QStringLiteral("Open Project"), "Ctrl+O", [this] { on_open_project(); });
    toolbar_->addSeparator();
    add_tool(actions_.new_chat, QStringLiteral("New Chat"), "Ctrl+N", [this] { on_new_chat(); });
    add_tool(actions_.save, QStringLiteral("Save"), "Ctrl+S", [this] { on_save(); });
    toolbar_->addSeparator();
    // commands_ is still unset while the toolbar is built. The lambda captures the window and
    // reads the member when the action is triggered, by which time _build_controllers() has made
    // it.
    add_tool(actions_.run, QStringLiteral("Run"), "Ctrl+R", [this] { commands_->run(); });
    add_tool(actions_.build, QStringLiteral("Build"), "Ctrl+B", [this] { commands_->build(); });
    toolbar_->addSeparator();
    add_tool(actions_.ask, QStringLiteral("Ask Brenvik"), nullptr, [this] { on_ask_brenvik(); });
    toolbar_->add_spacer();
    // The toolbar shows the settings controller's own picker widgets, so a choice made here goes
    // straight to the controller and needs no copying back.
    toolbar_->add_labelled(QStringLiteral("Model:"), settings_ui_->model_picker());
    toolbar_->add_labelled(QStringLiteral("Autonomy:"), settings_ui_->autonomy_picker());
    toolbar_->addSeparator();
    add_tool(actions_.settings, QStringLiteral("Settings"), "Ctrl+,", [this] { settings_ui_->open_dialog(); });
}

void MainWindow::_build_sidebar() {
    PanelCollaborators with;
    with.project_service = project_service_;
    with.db = db_;
    with.settings = &settings_;
    file_tree_panel_ = panels_.build({panel::FILE_TREE_COMPONENT, panel::FILE_TREE_CLASS, QStringLiteral("Files"),
                                      QStringLiteral("File tree unavailable."), QStringLiteral("Open a project.")},
                                     project_service_ != nullptr, with, this);
    // The session list is given the chat panel, which is why the central area is built before the
    // sidebar. It gets a callback for opening projects, so that this too goes through
    // _open_project() with its questions about broad folders and unsaved edits.
    session_list_ = new SessionList(db_, agent_engine_, chat_panel_, settings_, this);
    session_list_->set_project_opener([this](const QString& root) { _open_project(root, false); });
    connect(session_list_, &SessionList::problem, this, &MainWindow::show_problem);
    sidebar_ = new Sidebar(db_, file_tree_panel_, session_list_, this);
    connect(sidebar_, &Sidebar::projectChosen, this, &MainWindow::open_project);
    // The bottom panel does not exist yet at this point; the lambda reads the member when a link
    // is opened.
    connect(sidebar_, &Sidebar::linkOpened, this,
            [this](const QString& url) { bottom_panel_->log(QStringLiteral("Opened ") + url); });

    sidebar_dock_ = new QDockWidget(QStringLiteral("Workspace"), this);
    sidebar_dock_->setObjectName(QStringLiteral("SidebarDock"));
    // DockWidgetClosable is left out, so the sidebar has no close button, though it can still be
    // moved and floated.
    sidebar_dock_->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    sidebar_dock_->setAllowedAreas(Qt::LeftDockWidgetArea);
    sidebar_dock_->setWidget(sidebar_);
    addDockWidget(Qt::LeftDockWidgetArea, sidebar_dock_);
}

void MainWindow::_build_right_dock() {
    agent_panel_ = new AgentPanel(this);
    right_dock_ = new QDockWidget(QStringLiteral("Agent"), this);
    // Qt's saveState() and restoreState() recognise docks by object name. Renaming one makes a
    // layout saved earlier lose its place.
    right_dock_->setObjectName(QStringLiteral("RightDock"));
    right_dock_->setAllowedAreas(Qt::RightDockWidgetArea);
    right_dock_->setWidget(agent_panel_);
    addDockWidget(Qt::RightDockWidgetArea, right_dock_);
}

void MainWindow::_build_bottom_dock() {
    PanelCollaborators with;
    with.command_runner = command_runner_;
    with.db = db_;
    with.settings = &settings_;
    // The terminal gets a callback rather than the UserCommands object, which is made later in
    // _build_controllers(). Asking for approval before the constructor has reached that step would
    // use an unset pointer.
    with.approve_command = [this](const QString& command) { return commands_->approve(command); };
    terminal_panel_ =
        panels_.build({panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS, QStringLiteral("Terminal"),
                       QStringLiteral("Terminal unavailable."), QStringLiteral("Command runner unavailable.")},
                      command_runner_ != nullptr, with, this);
    bottom_panel_ = new BottomPanel(terminal_panel_, this);
    bottom_dock_ = new QDockWidget(QStringLiteral("Console"), this);
    bottom_dock_->setObjectName(QStringLiteral("BottomDock"));
    bottom_dock_->setAllowedAreas(Qt::BottomDockWidgetArea);
    bottom_dock_->setWidget(bottom_panel_);
    addDockWidget(Qt::BottomDockWidgetArea, bottom_dock_);
    // The result is not stored: ConsoleSizer passes the window to QObject as its parent, so it
    // lives until the window deletes its children.
    new ConsoleSizer(this, bottom_dock_, command_runner_);  // small until a command runs
}

void MainWindow::_build_status_bar() {
    // One line, cut when long: a status never widens the window.
    status_label_ = new ElidedLabel(QStringLiteral("Starting\u2026"), this);
    status_label_->setObjectName(QStringLiteral("StatusOk"));
    statusBar()->addWidget(status_label_, 1);
    if (agent_engine_ != nullptr) {
        AgentEngine* engine = agent_engine_;
        // The sandbox setting is passed as a function, so each call reads the engine's current
        // value instead of the one at start-up. The connection below refreshes the display when
        // the settings change.
        sandbox_status_ = new SandboxStatus(
            engine->command_sandbox(), [engine] { return engine->settings()->command_sandbox; },
            [this](const QString& text) { show_problem(text); }, this);
        // Permanent widgets sit at the right and stay visible while the status bar shows a
        // temporary message.
        statusBar()->addPermanentWidget(sandbox_status_->label());
        connect(engine, &AgentEngine::settingsChanged, sandbox_status_, &SandboxStatus::refresh);
    }
    // The open file's encoding and line ends, at the right.
    if (const auto* editor = qobject_cast<panel::Editor*>(editor_panel_)) {
        if (QWidget* file_status = editor->status_widget()) statusBar()->addPermanentWidget(file_status);
    }
}

void MainWindow::_build_controllers() {
    // Order of construction follows the arguments: the approval flow takes the undo controller,
    // and the user commands take the approval flow and the bottom dock.
    window_session_ = std::make_unique<WindowSession>(this, editor_panel_);

    // Undo of agent turns: its toolbar action, and the chat's stored turns offered again.
    auto* undo = new UndoController(agent_engine_, chat_panel_, diff_viewer_, this);
    // A short button text keeps the toolbar within a 1,280-px window; the
    // button still speaks and shows the full name.
    toolbar_->insert_tool_after(actions_.ask, undo->action(), QStringLiteral("Undo Turn"));
    connect(session_list_, &SessionList::chatShown, undo, &UndoController::offer_stored_turns);

    approvals_ = new ApprovalFlow(*this, undo);
    connect(approvals_, &ApprovalFlow::backToChat, this, &MainWindow::_back_to_chat);
    commands_ = new UserCommands(*this, *approvals_, bottom_dock_);

    // Back to the changes after Escape, or to look at those already applied.
    auto* show_changes = new QAction(QStringLiteral("Show Changes"), this);
    show_changes->setObjectName(QStringLiteral("showChanges"));
    show_changes->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+D")));
    connect(show_changes, &QAction::triggered, this, [this] {
        show_diff_view();
        diff_viewer_->setFocus(Qt::ShortcutFocusReason);
    });
    // A parent alone does not make a shortcut work; the action must also be added to a widget.
    // Adding it to the window makes Ctrl+Shift+D work without a toolbar button.
    addAction(show_changes);
    actions_.show_changes = show_changes;

    // Made last, its button would come last in the Tab order too.
    toolbar_->finish();
    actions_.undo_turn = undo->action();
    actions_.rename_chat = session_list_->rename_action();
}

// ---------------------------------------------------------------------------
// Status and views

void MainWindow::set_status(const QString& text, const QString& kind) {
    QString name = QStringLiteral("StatusOk");
    if (kind == QLatin1String("busy")) {
        name = QStringLiteral("StatusBusy");
    } else if (kind == QLatin1String("error")) {
        name = QStringLiteral("StatusError");
    }
    status_label_->setText(visible_line(text));
    status_label_->setObjectName(name);
    // Qt does not work out a widget's style again when its object name changes, so without this
    // the label would keep the look of the previous status.
    repolish(status_label_);
}

void MainWindow::show_settings_report(const SettingsLoadReport& report) { settings_ui_->show_report(report); }

// Reported twice on purpose: the next status replaces the text in the status line, while the row
// in the Problems list stays.
void MainWindow::show_problem(const QString& text) {
    set_status(text, QStringLiteral("error"));
    bottom_panel_->add_problem(text);
}

// isHidden() tells whether the panel itself was hidden, not whether it can be seen now. While the
// diff view covers the chat, isVisible() would be false for a chat that is switched on, and a
// toggle based on it would do nothing.
void MainWindow::toggle_chat() { chat_panel_->setVisible(chat_panel_->isHidden()); }

void MainWindow::show_diff_view() { center_stack_->setCurrentIndex(1); }

void MainWindow::show_work_view() { center_stack_->setCurrentIndex(0); }

bool MainWindow::is_diff_view_shown() const { return center_stack_->currentIndex() == 1; }

// ---------------------------------------------------------------------------
// Collaborators

void MainWindow::_wire_project_service() {
    if (project_service_ == nullptr) {
        return;
    }
    connect(project_service_, &ProjectService::projectOpened, this,
            [this](const QString& root) { bottom_panel_->log(QStringLiteral("Project opened: ") + root); });
    // Panels are reached through interfaces. A widget that does not implement one, such as a
    // placeholder, casts to null and is left unwired; the same holds for the other casts in this
    // class.
    if (auto* tree = qobject_cast<panel::FileTree*>(file_tree_panel_)) {
        tree->connect_file_activated(this, [this](const QString& path) { open_file_in_editor(path); });
    }
    if (auto* editor = qobject_cast<panel::Editor*>(editor_panel_)) {
        editor->connect_saved(this, [this](const QString& path) {
            bottom_panel_->log(QStringLiteral("Saved ") + path);
            set_status(QStringLiteral("Saved ") + path, QStringLiteral("ok"));
        });
    }
}

void MainWindow::_wire_chat_panel() {
    if (auto* chat = qobject_cast<panel::Chat*>(chat_panel_)) {
        panel::Chat::Requests requests;
        requests.settings = [this] { settings_ui_->open_dialog(); };
        // Testing the connection opens the same settings dialog as the request above, with the
        // flag set.
        requests.test_connection = [this] { settings_ui_->open_dialog(true); };
        // The picker moves, which saves the level and tells the engine.
        requests.autonomy = [this](const QString& level) { settings_ui_->request_autonomy(level); };
        chat->connect_requests(this, std::move(requests));
    }
    // The editor's "Add to Chat" names the selected lines in the chat's input.
    auto* selection = qobject_cast<panel::EditorSelection*>(editor_panel_);
    // Wired only when the editor can report a selection and the chat can take a mention; with
    // either missing, the request would lead nowhere.
    if (selection != nullptr && qobject_cast<panel::ChatMentions*>(chat_panel_) != nullptr) {
        selection->connect_add_to_chat(this, [this](const QString& path, int first, int last) {
            auto* mentions = qobject_cast<panel::ChatMentions*>(chat_panel_);
            if (mentions == nullptr || path.isEmpty()) return;
            chat_panel_->setVisible(true);
            mentions->add_mention(path + QLatin1Char(':') + QString::number(first) + QLatin1Char('-') +
                                  QString::number(last));
        });
    }
}

void MainWindow::_wire_engine() {
    if (agent_engine_ == nullptr) {
        return;
    }
    AgentEngine* engine = agent_engine_;
    // The window is the context object of each connection, lambdas included. Qt therefore drops
    // them when the window goes, and a signal emitted from another thread is queued and handled in
    // the window's thread.
    connect(engine, &AgentEngine::toolCallStarted, this, &MainWindow::_on_tool_call_started);
    connect(engine, &AgentEngine::toolCallFinished, this,
            [this](const QVariantMap& call) { agent_panel_->finish_tool_call(call); });
    connect(engine, &AgentEngine::planReady, this, &MainWindow::_on_plan_ready);
    connect(engine, &AgentEngine::statusChanged, this,
            [this](const QString& text) { set_status(text, QStringLiteral("busy")); });
    connect(engine, &AgentEngine::errorOccurred, this, &MainWindow::show_problem);
    connect(engine, &AgentEngine::busyChanged, this, &MainWindow::_on_engine_busy);
}

void MainWindow::_on_tool_call_started(const QVariantMap& call) {
    agent_panel_->add_tool_call(call);
    const QString name = call.value(QStringLiteral("name")).toString();
    // A call without a name still gives a readable status, "Tool: tool".
    set_status(QStringLiteral("Tool: ") + (name.isEmpty() ? QStringLiteral("tool") : name), QStringLiteral("busy"));
}

void MainWindow::_on_plan_ready(const QVariantList& steps) {
    agent_panel_->set_plan(steps);
    bottom_panel_->log(QStringLiteral("Plan ready: %1 steps").arg(steps.size()));
}

void MainWindow::_on_engine_busy(bool busy) {
    // Keeps the last state the engine signalled. keyPressEvent() checks it next to is_busy(), so
    // Escape stops the agent when either of them says it is working.
    agent_busy_ = busy;
    if (busy) {
        set_status(QStringLiteral("Agent working\u2026"), QStringLiteral("busy"));
    } else {
        set_status(QStringLiteral("Ready"), QStringLiteral("ok"));
        agent_panel_->set_build_status(QStringLiteral("Idle"), true);
    }
}

// ---------------------------------------------------------------------------
// Projects and files

void MainWindow::open_project(const QString& path) { _open_project(path, false); }

// Common path for opening a project, whether chosen, created or restored. Everything that can be
// refused or can fail outright comes first: the broad folder question, unsaved edits and the
// project service. After that the switch is carried through, and a part that fails to follow is
// reported or logged without undoing the rest. An empty path, or a window without a project
// service, does nothing.
void MainWindow::_open_project(const QString& path, bool restoring) {
    if (path.isEmpty() || project_service_ == nullptr) {
        return;
    }
    // A home folder or "/" as the project puts every file of the user's
    // before the agent; that takes a yes from the user.
    if (const auto broad = ProjectService::broad_folder(path.toStdString());
        broad != ProjectService::BroadFolder::NONE) {
        const QString which = broad == ProjectService::BroadFolder::HOME ? QStringLiteral("your home folder")
                                                                         : QStringLiteral("the root folder /");
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Open Project"),
            QStringLiteral("Open %1 as a project?\n\nThe agent would see every file in it, your keys and "
                           "documents included. A project folder inside it is usually what you want.")
                .arg(which),
            QMessageBox::Open | QMessageBox::Cancel, QMessageBox::Cancel);
        if (answer != QMessageBox::Open) {
            set_status(QStringLiteral("Open project cancelled"), QStringLiteral("ok"));
            return;
        }
    }
    std::error_code same_error;
    // Compares what the paths lead to on disk, so a symbolic link to the open project does not
    // count as a switch. If the comparison fails it returns false, which counts as switching, so
    // the user is asked about edits rather than losing them.
    const bool switching =
        current_project_ && !std::filesystem::equivalent(path.toStdString(), current_project_->root_path, same_error);
    // The editor's files go with the project they belong to: edits not yet
    // saved are asked about first.
    if (switching && !window_session_->settle_editor()) {
        set_status(QStringLiteral("Open project cancelled"), QStringLiteral("ok"));
        return;
    }
    // Has to run while current_project_ and the session list still describe the project being
    // left; both are replaced further down.
    if (current_project_) window_session_->leave(*current_project_, session_list_->current());
    Project project;
    try {
        // When this throws, the function returns before current_project_, the git service, the
        // engine and the runner are touched, so they stay with the previous project.
        project = project_service_->open_project(path.toStdString());
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        plain_message(this, QMessageBox::Critical, QStringLiteral("Open Project"),
                      QStringLiteral("Could not open project:\n") + error);
        set_status(QStringLiteral("Open project failed: ") + error, QStringLiteral("error"));
        return;
    }
    current_project_ = project;

    // Cleared before the new one is made: if the constructor throws, the window has no git service
    // instead of one that still points at the previous project.
    git_service_.reset();
    try {
        git_service_ = std::make_shared<GitService>(path.toStdString());
    } catch (const std::exception& e) {
        window_log()->warn("GitService unavailable: {}", e.what());
    }
    if (agent_engine_ != nullptr) {
        try {
            agent_engine_->set_project(path);
            // A project's own tool servers wait for the user's word.
            offer_project_tool_servers(agent_engine_->tool_servers(), this);
        } catch (const std::exception& e) {
            window_log()->debug("engine.set_project failed: {}", e.what());
        }
    }
    if (command_runner_ != nullptr) {
        try {
            command_runner_->set_cwd(path.toStdString());
        } catch (const std::exception& e) {
            // Shown to the user and not just logged, because it affects where their commands run.
            // The project stays open.
            bottom_panel_->add_problem(QStringLiteral("Commands will not run in the project folder: ") +
                                       QString::fromUtf8(e.what()));
        }
    }
    setWindowTitle(qs(APP_NAME) + QStringLiteral(" \u2014 ") + visible_line(qs(project.name)));

    _refresh_file_tree();
    sidebar_->reload_projects();
    // The chat goes with the project: its own, or the one held without a project.
    session_list_->enter_project(project, window_session_->kept_chat(project), restoring);
    // switching is true only when another project was open before. The first project of a run and
    // the current one opened again both pass false.
    window_session_->enter(project, switching);
    // Emitted after the services, the file tree and the chat have been moved, so that a listener
    // finds the window in its new state.
    emit projectChanged(path);
    set_status(QStringLiteral("Opened ") + qs(project.name), QStringLiteral("ok"));
}

void MainWindow::on_open_project() {
    const QString folder = choose_folder_ ? choose_folder_(QStringLiteral("Open Project")) : QString();
    if (!folder.isEmpty()) {
        open_project(folder);
    }
}

// Prefers the project wizard and falls back to a plain folder prompt when the wizard type or the
// templates are not available, or when making the wizard throws.
void MainWindow::on_new_project() {
    const auto wizard_type = panels_.try_import(panel::WIZARD_COMPONENT, panel::WIZARD_CLASS);
    std::unique_ptr<TemplatesService> templates;
    try {
        // Left empty unless a templates folder was set, which leaves the choice of folder to
        // TemplatesService.
        std::optional<std::filesystem::path> dir;
        if (!templates_dir_.isEmpty()) {
            dir = std::filesystem::path(templates_dir_.toStdString());
        }
        templates = std::make_unique<TemplatesService>(dir);
    } catch (const std::exception& e) {
        window_log()->debug("TemplatesService unavailable: {}", e.what());
    }
    if (wizard_type && templates) {
        try {
            // Moved into a member because the wizard gets a bare pointer to it. On the show() path
            // below, the wizard is still open after this function has returned, when a local
            // object would be gone.
            templates_service_ = std::move(templates);
            PanelCollaborators with;
            with.templates_service = templates_service_.get();
            with.db = db_;
            with.settings = &settings_;
            QWidget* made = wizard_type->create(with, this);
            if (made == nullptr) {
                // Caught a few lines down in this same function, so a factory that returns null
                // ends at the folder prompt like one that throws.
                throw std::runtime_error("the factory made no wizard");
            }
            made->setAttribute(Qt::WA_DeleteOnClose);
            if (auto* wizard = qobject_cast<panel::Wizard*>(made)) {
                wizard->connect_project_created(this, [this](const QString& root) { open_project(root); });
                // Closing deletes it (WA_DeleteOnClose) when exec returns; only
                // a wizard that is still there is left to the event loop.
                const QPointer<QWidget> still_there(made);
                wizard->exec();
                if (still_there) still_there->deleteLater();
            } else {
                made->show();
            }
            // Reached whether the wizard created a project or was cancelled. Without it, the
            // folder prompt would follow a wizard the user had just closed.
            return;
        } catch (const std::exception& e) {
            window_log()->warn("ProjectWizard failed: {}", e.what());
        }
    }
    const QString folder = choose_folder_ ? choose_folder_(QStringLiteral("New Project Folder")) : QString();
    if (!folder.isEmpty()) {
        open_project(folder);
    }
}

void MainWindow::open_file_in_editor(const QString& rel_path) {
    auto* editor = qobject_cast<panel::Editor*>(editor_panel_);
    if (editor == nullptr) {
        bottom_panel_->log(QStringLiteral("Activate file: ") + rel_path);
        return;
    }
    try {
        editor->open_file(rel_path);
        // Comes after open_file(), so a file that cannot be opened leaves the current view,
        // perhaps a diff under review, in place.
        show_work_view();
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        set_status(QStringLiteral("Open failed: ") + error, QStringLiteral("error"));
        bottom_panel_->add_problem(shown_path(rel_path) + QStringLiteral(": ") + error);
    }
}

void MainWindow::on_save() {
    auto* editor = qobject_cast<panel::Editor*>(editor_panel_);
    if (editor == nullptr) {
        set_status(QStringLiteral("Nothing to save"), QStringLiteral("ok"));
        return;
    }
    try {
        editor->save_current();
        set_status(QStringLiteral("Saved"), QStringLiteral("ok"));
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Save failed: ") + QString::fromUtf8(e.what()), QStringLiteral("error"));
    }
}

// A tree that cannot be refreshed leaves a debug line and nothing more, so the caller, in the
// middle of opening a project, carries on.
void MainWindow::_refresh_file_tree() {
    auto* tree = qobject_cast<panel::FileTree*>(file_tree_panel_);
    if (tree == nullptr) return;
    try {
        tree->refresh();
    } catch (const std::exception& e) {
        window_log()->debug("file tree refresh failed: {}", e.what());
    }
}

// ---------------------------------------------------------------------------
// Closing

void MainWindow::closeEvent(QCloseEvent* event) {
    // Unsaved edits first: a Cancel keeps the window, and the agent, going.
    if (!window_session_->settle_editor()) {
        event->ignore();
        return;
    }
    // Saved before the agent and the command runner are stopped, so the session is recorded even
    // if one of them is slow to end or throws.
    window_session_->save(current_project_, session_list_->current());
    if (agent_engine_ != nullptr && agent_engine_->is_busy()) {
        try {
            agent_engine_->stop();  // also releases a pending approval
        } catch (const std::exception& e) {
            // The window is closing: a log line is all that is left to give.
            window_log()->warn("stopping the agent failed: {}", e.what());
        }
        // Placed outside the try block, so a review that is still open is withdrawn even when
        // stop() throws.
        approvals_->withdraw_review();
        // The turn's thread must end before the engine and the services go;
        // a bounded wait keeps a hung model call from holding the window.
        QDeadlineTimer deadline(3000);
        // Events are processed while waiting because signals queued for this thread are delivered
        // only when its event loop runs. Each pass handles events for up to about 20 ms and then
        // sleeps for 5, which keeps the loop from taking a whole core. After 3,000 ms the close
        // goes on even if the agent is still busy.
        while (agent_engine_->is_busy() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
    }
    if (command_runner_ != nullptr) {
        try {
            command_runner_->stop();  // with its process group: no orphaned dev server
        } catch (const std::exception& e) {
            // The window is closing: a log line is all that is left to give.
            window_log()->warn("stopping the running command failed: {}", e.what());
        }
    }
    settings_ui_->save_if_changed();
    QMainWindow::closeEvent(event);
}

// Escape does one thing at a time: it leaves the diff view if that is shown, otherwise it stops a
// working agent, and failing both it goes to Qt. With the diff open and the agent busy, it thus
// takes a second press to stop the agent. Escape together with a modifier key is not handled here.
void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QMainWindow::keyPressEvent(event);
        return;
    }
    if (is_diff_view_shown()) {
        _back_to_chat();
        // Asked after the view has changed: going back to the chat can leave a review pending, and
        // with the diff out of sight the status line is what tells the user that the agent is
        // waiting.
        if (approvals_->is_reviewing()) {
            set_status(QStringLiteral("The agent waits for your review (Ctrl+Shift+D shows the changes)"),
                       QStringLiteral("busy"));
        }
    } else if (agent_engine_ != nullptr && (agent_busy_ || agent_engine_->is_busy())) {
        agent_engine_->stop();  // as the chat's Stop button does
    } else {
        QMainWindow::keyPressEvent(event);
        return;
    }
    // Reached by the two handled cases; the others have returned. Accepting the event keeps Qt
    // from passing it on to a parent widget.
    event->accept();
}

void MainWindow::_back_to_chat() {
    show_work_view();
    auto* chat = qobject_cast<panel::Chat*>(chat_panel_);
    // isVisible() is right here, unlike in toggle_chat(): the work view is already in front, and a
    // chat the user has switched off should not receive the focus.
    if (chat != nullptr && chat_panel_->isVisible()) {
        try {
            chat->focus_input();
            return;
        } catch (const std::exception& e) {
            window_log()->debug("chat panel focus_input failed: {}", e.what());
        }
    }
    // Reached when the chat is hidden, has no input to focus or throws. The focus then moves to
    // the splitter instead of staying in the diff viewer that has just been covered.
    center_split_->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------------------
// Chats

void MainWindow::on_new_chat() {
    // The status changes only when a chat was really started; on false the previous text stays.
    if (session_list_->new_chat()) set_status(QStringLiteral("New chat"), QStringLiteral("ok"));
}

void MainWindow::on_ask_brenvik() {
    // Unlike _back_to_chat(), this switches a hidden chat on, since the user has asked for it.
    // Both calls come before the focus is set, because a widget that is not visible cannot take it
    // right away.
    chat_panel_->setVisible(true);
    show_work_view();
    bool focused = false;
    if (auto* chat = qobject_cast<panel::Chat*>(chat_panel_)) {
        try {
            chat->focus_input();
            focused = true;
        } catch (const std::exception& e) {
            window_log()->debug("chat panel focus_input failed: {}", e.what());
        }
    }
    // Covers a chat panel without the chat interface, such as a placeholder, and an input that
    // threw: the panel itself then gets the focus.
    if (!focused) {
        chat_panel_->setFocus(Qt::ShortcutFocusReason);
    }
}

}  // namespace brenvik
