#include "ui/main_window.h"
#include "ui/applied_changes.h"
#include "ui/undo_controller.h"
#include "ui/window_session.h"

#include "agent/agent_engine.h"

#include "core/enums.h"
#include "core/logging.h"
#include "db/database.h"
#include "ui/agent_panel.h"
#include "ui/approval_dialog.h"
#include "ui/bottom_panel.h"
#include "ui/console_sizer.h"
#include "ui/elided_label.h"
#include "ui/menu_bar.h"
#include "ui/meta_probe.h"
#include "ui/panel_contracts.h"
#include "ui/session_list.h"
#include "ui/path_text.h"
#include "ui/widget_helpers.h"
#include "workspace/command_runner.h"
#include "workspace/git_service.h"
#include "workspace/project_service.h"
#include "workspace/templates_service.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDockWidget>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QThread>
#include <QFrame>
#include <QHBoxLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QSignalBlocker>
#include <QSizePolicy>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string_view>
#include <stdexcept>

namespace brenvik {

namespace {

std::shared_ptr<spdlog::logger> window_log() {
    static const auto log = logger("brenvik_studio.ui.main_window");
    return log;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The sidebar's lists show this many rows at most and scroll beyond; the
// file tree takes the rest of the height.
constexpr int MAX_PROJECT_ROWS = 4;

std::optional<std::string> opt_id(const std::optional<Project>& project) {
    return project ? std::optional<std::string>(project->id) : std::nullopt;
}

}  // namespace

// One optional panel place: what to look up and what to show without it.
struct MainWindow::PanelPlace {
    const char* component;
    const char* class_name;
    const char* failure_prefix;  // followed by the error in the warning
    QString title;
    QString failed_note;
    QString missing_note;
};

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
    command_runner_ = agent_engine_ != nullptr ? agent_engine_->command_runner().get() : nullptr;
    // Without an engine the window makes its own services, as long as it has
    // a database to record projects in; a bare shell (no database) has none.
    if (project_service_ == nullptr && db_ != nullptr) {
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
    settings_at_start_ = settings_.to_dict();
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
    _build_central_area();
    _build_toolbar();
    _build_sidebar();
    _build_right_dock();
    _build_bottom_dock();
    _build_status_bar();

    _wire_project_service();
    _wire_chat_panel();
    _wire_engine();

    _reload_projects();
    _reload_sessions();
    _ensure_session();

    // Undo of agent turns: its toolbar action, and the chat's stored turns offered again.
    auto* undo = new UndoController(agent_engine_, chat_panel_, diff_viewer_, this);
    const QList<QAction*> tools = toolbar_->actions();
    const auto ask = std::find(tools.begin(), tools.end(), actions_.ask);
    toolbar_->insertAction(ask != tools.end() && ask + 1 != tools.end() ? *(ask + 1) : nullptr, undo->action());
    // A short button text keeps the toolbar within a 1,280-px window; the
    // button still speaks and shows the full name.
    undo->action()->setIconText(QStringLiteral("Undo Turn"));
    if (QWidget* button = toolbar_->widgetForAction(undo->action())) {
        button->setAccessibleName(undo->action()->text());
        button->setFocusPolicy(Qt::TabFocus);
    }
    // Changes the agent already wrote show as applied, undone through the turn's checkpoint.
    applied_changes_ = new AppliedChanges(agent_engine_, diff_viewer_, undo, this);
    connect(applied_changes_, &AppliedChanges::undone, this, [this] {
        _back_to_chat();
        set_status(QStringLiteral("Change undone"), QStringLiteral("ok"));
    });
    // Back to the changes after Escape, or to look at those already applied.
    auto* show_changes = new QAction(QStringLiteral("Show Changes"), this);
    show_changes->setObjectName(QStringLiteral("showChanges"));
    show_changes->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+D")));
    connect(show_changes, &QAction::triggered, this, [this] {
        show_diff_view();
        diff_viewer_->setFocus(Qt::ShortcutFocusReason);
    });
    addAction(show_changes);
    actions_.show_changes = show_changes;
    window_session_ = std::make_unique<WindowSession>(this, editor_panel_, db_, settings_);

    // Made last, its button would come last in the Tab order too.
    order_tab_stops_as_shown(toolbar_);
    actions_.undo_turn = undo->action();
    actions_.rename_chat = session_list_->rename_action();
    MenuBarParts menus;
    menus.actions = actions_;
    menus.chat_panel = chat_panel_;
    menus.docks = {sidebar_dock_, right_dock_, bottom_dock_};
    menus.autonomy_picker = autonomy_combo_;
    build_menu_bar(this, menus);
    // The chat the user left comes back with its messages and its undo offers.
    if (current_session_) _load_session_in_chat(qs(current_session_->id));

    set_status(QStringLiteral("Ready"), QStringLiteral("ok"));
    const QScreen* shown_on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    resize(initial_size(shown_on != nullptr ? shown_on->availableGeometry().size() : PREFERRED_SIZE));
}

QSize MainWindow::initial_size(const QSize& available) {
    // The title bar and frame come on top of the size set here.
    const QSize room = available - QSize(16, 48);
    return PREFERRED_SIZE.boundedTo(room).expandedTo(QSize(640, 480));
}

void MainWindow::keep_state_in(const std::filesystem::path& file, bool reopen_last_project) {
    window_session_->keep_in(file);
    window_session_->restore_layout();
    if (!reopen_last_project) return;
    const QString last = window_session_->last_project();
    if (!last.isEmpty()) _open_project(last, true);
}

struct MainWindow::PendingReview {
    ApprovalReply reply;
};

MainWindow::~MainWindow() = default;

// ---------------------------------------------------------------------------
// Panels

std::optional<PanelType> MainWindow::_try_import(const std::string& component, const std::string& class_name) const {
    try {
        std::string why;
        auto found = panels_.find(component, class_name, &why);
        if (!found) {
            window_log()->debug("Optional UI panel {}.{} unavailable: {}", component, class_name, why);
        }
        return found;
    } catch (const std::exception& e) {
        window_log()->debug("Optional UI panel {}.{} unavailable: {}", component, class_name, e.what());
        return std::nullopt;
    }
}

QWidget* MainWindow::_placeholder_widget(const QString& title, const QString& note) const {
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(section_header(title, widget));
    if (!note.isEmpty()) {
        auto* label = new QLabel(note, widget);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    layout->addStretch(1);
    return widget;
}

QWidget* MainWindow::_build_panel(const PanelPlace& place, bool collaborator_present, const PanelCollaborators& with) {
    const auto type = _try_import(place.component, place.class_name);
    if (!type || !collaborator_present) {
        return _placeholder_widget(place.title, place.missing_note);
    }
    try {
        QWidget* widget = type->create(with, this);
        if (widget == nullptr) {
            throw std::runtime_error("the factory made no widget");
        }
        return widget;
    } catch (const std::exception& e) {
        window_log()->warn("{}{}", place.failure_prefix, e.what());
    } catch (...) {
        window_log()->warn("{}unknown error", place.failure_prefix);
    }
    return _placeholder_widget(place.title, place.failed_note);
}

// ---------------------------------------------------------------------------
// Layout

void MainWindow::_build_central_area() {
    PanelCollaborators with;
    with.project_service = project_service_;
    with.agent_engine = agent_engine_;
    with.db = db_;
    with.command_runner = command_runner_;
    with.settings = &settings_;

    editor_panel_ = _build_panel({panel::EDITOR_COMPONENT, panel::EDITOR_CLASS, "EditorPanel failed: ",
                                 QStringLiteral("Editor"), QStringLiteral("Editor panel unavailable."),
                                 QStringLiteral("Open a project to edit files.")},
                                project_service_ != nullptr, with);
    chat_panel_ = _build_panel({panel::CHAT_COMPONENT, panel::CHAT_CLASS, "ChatPanel failed: ",
                               QStringLiteral("Ask Brenvik"), QStringLiteral("Chat panel unavailable."),
                               QStringLiteral("Agent engine not available.")},
                              agent_engine_ != nullptr, with);
    diff_viewer_ = _build_panel({panel::DIFF_COMPONENT, panel::DIFF_CLASS, "DiffViewer failed: ",
                                QStringLiteral("Diff"), QStringLiteral("Diff viewer unavailable."),
                                QStringLiteral("No pending changes.")},
                               true, with);

    center_split_ = new QSplitter(Qt::Horizontal, this);
    center_split_->setObjectName(QStringLiteral("CenterSplit"));
    center_split_->addWidget(editor_panel_);
    center_split_->addWidget(chat_panel_);
    center_split_->setStretchFactor(0, 3);
    center_split_->setStretchFactor(1, 2);

    // The work view: a notice bar (hidden until something needs saying) over
    // the editor and the chat.
    auto* work = new QWidget(this);
    work->setObjectName(QStringLiteral("WorkView"));
    auto* work_column = new QVBoxLayout(work);
    work_column->setContentsMargins(0, 0, 0, 0);
    work_column->setSpacing(0);
    settings_notice_ = new QFrame(work);
    settings_notice_->setObjectName(QStringLiteral("SettingsNotice"));
    settings_notice_->setAccessibleName(QStringLiteral("Settings notice"));
    settings_notice_->hide();
    auto* notice_row = new QHBoxLayout(settings_notice_);
    notice_row->setContentsMargins(10, 6, 6, 6);
    auto* notice_text = new QLabel(settings_notice_);
    notice_text->setObjectName(QStringLiteral("SettingsNoticeText"));
    notice_text->setTextFormat(Qt::PlainText);
    notice_text->setWordWrap(true);
    notice_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* open_settings = new QPushButton(QStringLiteral("Open Settings"), settings_notice_);
    open_settings->setAccessibleName(QStringLiteral("Open Settings"));
    auto* dismiss = new QToolButton(settings_notice_);
    dismiss->setText(QStringLiteral("\u2715"));
    dismiss->setAccessibleName(QStringLiteral("Dismiss the settings notice"));
    dismiss->setToolTip(QStringLiteral("Dismiss"));
    notice_row->addWidget(notice_text, 1);
    notice_row->addWidget(open_settings);
    notice_row->addWidget(dismiss);
    connect(open_settings, &QPushButton::clicked, this, &MainWindow::on_settings);
    connect(dismiss, &QToolButton::clicked, settings_notice_, &QWidget::hide);
    work_column->addWidget(settings_notice_);
    work_column->addWidget(center_split_, 1);

    center_stack_ = new QStackedWidget(this);
    center_stack_->addWidget(work);
    center_stack_->addWidget(diff_viewer_);
    center_stack_->setCurrentIndex(0);
    setCentralWidget(center_stack_);
}

void MainWindow::_build_toolbar() {
    toolbar_ = new QToolBar(QStringLiteral("Main"), this);
    toolbar_->setObjectName(QStringLiteral("TopToolBar"));
    toolbar_->setMovable(false);
    addToolBar(Qt::TopToolBarArea, toolbar_);

    const auto make_action = [this](const QString& text, const char* shortcut, void (MainWindow::*slot)()) {
        auto* action = new QAction(text, this);
        if (shortcut != nullptr) {
            action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
        }
        connect(action, &QAction::triggered, this, slot);
        toolbar_->addAction(action);
        // Tool buttons take no focus by default; two of these have no
        // shortcut, so Tab is the keyboard's way to them.
        if (QWidget* button = toolbar_->widgetForAction(action)) {
            button->setFocusPolicy(Qt::TabFocus);
        }
        return action;
    };

    actions_.new_project = make_action(QStringLiteral("New Project"), "Ctrl+Shift+N", &MainWindow::on_new_project);
    actions_.open_project = make_action(QStringLiteral("Open Project"), "Ctrl+O", &MainWindow::on_open_project);
    toolbar_->addSeparator();
    actions_.new_chat = make_action(QStringLiteral("New Chat"), "Ctrl+N", &MainWindow::on_new_chat);
    actions_.save = make_action(QStringLiteral("Save"), "Ctrl+S", &MainWindow::on_save);
    toolbar_->addSeparator();
    actions_.run = make_action(QStringLiteral("Run"), "Ctrl+R", &MainWindow::on_run);
    actions_.build = make_action(QStringLiteral("Build"), "Ctrl+B", &MainWindow::on_build);
    toolbar_->addSeparator();
    actions_.ask = make_action(QStringLiteral("Ask Brenvik"), nullptr, &MainWindow::on_ask_brenvik);

    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);

    // Each picker shares one toolbar item with its label, so that a narrow
    // window moves the two into the extension menu together instead of
    // leaving the label behind at the edge.
    const auto add_labelled = [this](const QString& text, QComboBox* picker) {
        auto* item = new QWidget(toolbar_);
        auto* row = new QHBoxLayout(item);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* label = new QLabel(text, item);
        label->setBuddy(picker);
        row->addWidget(label);
        row->addWidget(picker);
        toolbar_->addWidget(item);
    };

    model_combo_ = new QComboBox(toolbar_);
    model_combo_->setObjectName(QStringLiteral("ModelPicker"));
    model_combo_->setAccessibleName(QStringLiteral("Model"));
    model_combo_->setEditable(true);
    model_combo_->lineEdit()->setAccessibleName(QStringLiteral("Model"));
    QStringList models;
    if (!settings_.model.empty()) {
        models << qs(settings_.model);
    }
    for (const std::string& model : DEFAULT_MODELS) {
        if (!models.contains(qs(model))) {
            models << qs(model);
        }
    }
    model_combo_->addItems(models);
    if (!settings_.model.empty()) {
        model_combo_->setCurrentText(qs(settings_.model));
    }
    add_labelled(QStringLiteral("Model:"), model_combo_);

    autonomy_combo_ = new QComboBox(toolbar_);
    autonomy_combo_->setObjectName(QStringLiteral("AutonomyPicker"));
    autonomy_combo_->setAccessibleName(QStringLiteral("Autonomy"));
    for (const AutonomyLevel level : members<AutonomyLevel>()) {
        autonomy_combo_->addItem(qs(label(level)), qs(value(level)));
    }
    const int current = autonomy_combo_->findData(qs(value(settings_.autonomy_level)));
    if (current >= 0) {
        autonomy_combo_->setCurrentIndex(current);
    }
    add_labelled(QStringLiteral("Autonomy:"), autonomy_combo_);

    // Connected only now, so that filling the pickers saves nothing.
    connect(model_combo_, &QComboBox::currentTextChanged, this, &MainWindow::on_model_changed);
    connect(autonomy_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, &MainWindow::on_autonomy_changed);

    toolbar_->addSeparator();
    actions_.settings = make_action(QStringLiteral("Settings"), "Ctrl+,", &MainWindow::on_settings);

    // Qt's button for the items a narrow window cannot show has no name of
    // its own, and the keyboard could not reach the pickers behind it.
    if (auto* more = toolbar_->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) {
        more->setAccessibleName(QStringLiteral("More tools"));
        more->setToolTip(QStringLiteral("More tools"));
        more->setFocusPolicy(Qt::TabFocus);
    }
}

void MainWindow::_build_sidebar() {
    auto* sidebar = new QFrame(this);
    sidebar->setObjectName(QStringLiteral("Sidebar"));
    sidebar->setMinimumWidth(240);
    sidebar->setMaximumWidth(420);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(10, 12, 10, 12);
    layout->setSpacing(8);

    auto* brand = new QLabel(QStringLiteral("Brenvik Studio"), sidebar);
    brand->setObjectName(QStringLiteral("BrandTitle"));
    layout->addWidget(brand);

    layout->addWidget(section_header(QStringLiteral("Projects"), sidebar));
    projects_list_ = new QListWidget(sidebar);
    projects_list_->setObjectName(QStringLiteral("ProjectsList"));
    projects_list_->setAccessibleName(QStringLiteral("Projects"));
    fit_rows(projects_list_, 1, MAX_PROJECT_ROWS);
    connect(projects_list_, &QListWidget::itemActivated, this, &MainWindow::_on_project_item_activated);
    connect(projects_list_, &QListWidget::itemClicked, this, &MainWindow::_on_project_item_activated);
    layout->addWidget(projects_list_);

    layout->addWidget(section_header(QStringLiteral("Files"), sidebar));
    PanelCollaborators with;
    with.project_service = project_service_;
    with.db = db_;
    with.settings = &settings_;
    file_tree_panel_ = _build_panel({panel::FILE_TREE_COMPONENT, panel::FILE_TREE_CLASS, "FileTreePanel failed: ",
                                    QStringLiteral("Files"), QStringLiteral("File tree unavailable."),
                                    QStringLiteral("Open a project.")},
                                   project_service_ != nullptr, with);
    layout->addWidget(file_tree_panel_, 3);

    layout->addWidget(section_header(QStringLiteral("Recent Chats"), sidebar));
    session_list_ = new SessionList(db_, sidebar);
    sessions_list_ = session_list_->list();
    connect(sessions_list_, &QListWidget::itemActivated, this, &MainWindow::_on_session_item_activated);
    connect(sessions_list_, &QListWidget::itemClicked, this, &MainWindow::_on_session_item_activated);
    connect(session_list_, &SessionList::sessionRenamed, this, &MainWindow::_on_session_titled);
    layout->addWidget(session_list_);

    layout->addWidget(section_header(QStringLiteral("Brenvik Ecosystem"), sidebar));
    auto* links = new QVBoxLayout;
    links->setSpacing(2);  // a tight block of lines, leaving the room to the files
    layout->addLayout(links);
    for (const EcosystemLink& link : ECOSYSTEM_LINKS) {
        const QString anchor = QStringLiteral("<a href=\"%1\" style=\"color:#16d9c3;\">%2</a>")
                                   .arg(qs(link.url).toHtmlEscaped(), qs(link.label).toHtmlEscaped());
        auto* label = new QLabel(anchor, sidebar);
        label->setObjectName(QStringLiteral("EcosystemLink"));
        label->setProperty("role", QStringLiteral("link"));
        label->setTextFormat(Qt::RichText);
        label->setOpenExternalLinks(false);
        connect(label, &QLabel::linkActivated, this, &MainWindow::_open_link);
        links->addWidget(label);
    }

    sidebar_dock_ = new QDockWidget(QStringLiteral("Workspace"), this);
    sidebar_dock_->setObjectName(QStringLiteral("SidebarDock"));
    sidebar_dock_->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    sidebar_dock_->setAllowedAreas(Qt::LeftDockWidgetArea);
    sidebar_dock_->setWidget(sidebar);
    addDockWidget(Qt::LeftDockWidgetArea, sidebar_dock_);
}

void MainWindow::_build_right_dock() {
    agent_panel_ = new AgentPanel(this);
    right_dock_ = new QDockWidget(QStringLiteral("Agent"), this);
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
    with.approve_command = [this](const QString& command) { return _approve_user_command(command); };
    terminal_panel_ = _build_panel({panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS, "TerminalPanel failed: ",
                                   QStringLiteral("Terminal"), QStringLiteral("Terminal unavailable."),
                                   QStringLiteral("Command runner unavailable.")},
                                  command_runner_ != nullptr, with);
    bottom_panel_ = new BottomPanel(terminal_panel_, this);
    bottom_dock_ = new QDockWidget(QStringLiteral("Console"), this);
    bottom_dock_->setObjectName(QStringLiteral("BottomDock"));
    bottom_dock_->setAllowedAreas(Qt::BottomDockWidgetArea);
    bottom_dock_->setWidget(bottom_panel_);
    addDockWidget(Qt::BottomDockWidgetArea, bottom_dock_);
    new ConsoleSizer(this, bottom_dock_, command_runner_);  // small until a command runs
}

void MainWindow::_build_status_bar() {
    // One line, cut when long: a status never widens the window.
    status_label_ = new ElidedLabel(QStringLiteral("Starting\u2026"), this);
    status_label_->setObjectName(QStringLiteral("StatusOk"));
    statusBar()->addWidget(status_label_, 1);
    // The open file's encoding and line ends, at the right.
    QWidget* file_status = nullptr;
    if (meta::invoke(editor_panel_, panel::editor::STATUS_WIDGET, Q_RETURN_ARG(QWidget*, file_status)) &&
        file_status != nullptr) {
        statusBar()->addPermanentWidget(file_status);
    }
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
    repolish(status_label_);
}

void MainWindow::show_settings_report(const SettingsLoadReport& report) {
    for (const std::string& problem : report.problems) bottom_panel_->add_problem(qs(problem));
    const bool damaged = report.defaults_in_use || !report.unusable_fields.empty();
    if (!damaged) return;
    const QString kept = report.damaged_copy ? qs(report.damaged_copy->filename().string()) : QString();
    QString text;
    if (!report.defaults_in_use) {
        QStringList fields;
        for (const std::string& field : report.unusable_fields) fields << qs(field);
        text = QStringLiteral("Your settings file had values of the wrong type (%1)").arg(fields.join(QStringLiteral(", ")));
        text += kept.isEmpty() ? QStringLiteral("; their defaults are in use.")
                               : QStringLiteral(" and was kept as %1; their defaults are in use.").arg(kept);
    } else if (!kept.isEmpty()) {
        text = QStringLiteral("Your settings file was damaged and was kept as %1; defaults are in use.").arg(kept);
    } else {
        text = QStringLiteral("Your settings file could not be read; defaults are in use.");
    }
    auto* label = settings_notice_->findChild<QLabel*>(QStringLiteral("SettingsNoticeText"));
    label->setText(visible(text));
    label->setAccessibleName(visible(text));
    settings_notice_->show();
}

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
    connect(project_service_, &ProjectService::projectOpened, this, &MainWindow::_on_project_opened);
    if (meta::has_signal(file_tree_panel_, panel::file_tree::FILE_ACTIVATED)) {
        connect(file_tree_panel_, SIGNAL(fileActivated(QString)), this, SLOT(open_file_in_editor(QString)));
    }
    if (meta::has_signal(editor_panel_, panel::editor::SAVE_REQUESTED)) {
        connect(editor_panel_, SIGNAL(saveRequested(QString)), this, SLOT(_on_save_reported(QString)));
    }
}

void MainWindow::_wire_chat_panel() {
    if (meta::has_signal(chat_panel_, panel::chat::SETTINGS_REQUESTED)) {
        connect(chat_panel_, SIGNAL(settingsRequested()), this, SLOT(on_settings()));
    }
    if (meta::has_signal(chat_panel_, panel::chat::TEST_CONNECTION_REQUESTED)) {
        connect(chat_panel_, SIGNAL(testConnectionRequested()), this, SLOT(_on_test_connection_requested()));
    }
    if (meta::has_signal(chat_panel_, panel::chat::AUTONOMY_REQUESTED)) {
        connect(chat_panel_, SIGNAL(autonomyRequested(QString)), this, SLOT(_on_autonomy_requested(QString)));
    }
}

void MainWindow::_on_autonomy_requested(const QString& level) {
    const int index = autonomy_combo_->findData(level);
    if (index >= 0) autonomy_combo_->setCurrentIndex(index);
}

void MainWindow::_on_test_connection_requested() { _run_settings_dialog(true); }

void MainWindow::_wire_engine() {
    if (agent_engine_ == nullptr) {
        return;
    }
    AgentEngine* engine = agent_engine_;
    connect(engine, &AgentEngine::toolCallStarted, this, &MainWindow::_on_tool_call_started);
    connect(engine, &AgentEngine::toolCallFinished, this, &MainWindow::_on_tool_call_finished);
    connect(engine, &AgentEngine::approvalRequested, this, &MainWindow::_on_approval_requested);
    connect(engine, &AgentEngine::planReady, this, &MainWindow::_on_plan_ready);
    connect(engine, &AgentEngine::statusChanged, this, &MainWindow::_on_engine_status);
    connect(engine, &AgentEngine::errorOccurred, this, &MainWindow::_on_engine_error);
    connect(engine, &AgentEngine::diffProposed, this, [this](const QVariantList& diffs, bool applied) {
        _on_diff_proposed(diffs, applied);
    });
    connect(engine, &AgentEngine::busyChanged, this, &MainWindow::_on_engine_busy);
    connect(engine, &AgentEngine::sessionTitled, this, &MainWindow::_on_session_titled);
}

void MainWindow::_reload_projects() {
    if (db_ == nullptr) {
        return;
    }
    projects_list_->clear();
    try {
        for (const Project& project : db_->list_projects()) {
            auto* item = new QListWidgetItem(visible_line(qs(project.name.empty() ? project.root_path : project.name)));
            item->setData(Qt::UserRole, qs(project.root_path));
            projects_list_->addItem(item);
        }
    } catch (const std::exception& e) {
        window_log()->debug("list_projects failed: {}", e.what());
        projects_list_->clear();
    }
    fit_rows(projects_list_, 1, MAX_PROJECT_ROWS);
}

void MainWindow::_reload_sessions() {
    if (db_ == nullptr) {
        return;
    }
    session_list_->clear();
    try {
        session_list_->show_sessions(db_->list_sessions(opt_id(current_project_)),
                                     current_session_ ? qs(current_session_->id) : QString());
    } catch (const std::exception& e) {
        window_log()->debug("list_sessions failed: {}", e.what());
        session_list_->clear();
    }
}

void MainWindow::_on_session_titled(const QString& id, const QString& title) {
    if (current_session_ && qs(current_session_->id) == id) current_session_->title = title.toStdString();
    // A chat not listed yet (the one made at start) comes in with its name.
    if (!session_list_->set_title(id, title)) _reload_sessions();
}

void MainWindow::_ensure_session() {
    if (current_session_ || db_ == nullptr) {
        return;
    }
    Session session;
    try {
        const std::vector<Session> latest = db_->list_sessions(std::nullopt, 1);
        if (!latest.empty()) {
            session = latest.front();
        } else {
            Session fresh;
            fresh.model = settings_.model;
            session = db_->create_session(fresh);
        }
    } catch (const std::exception& e) {
        window_log()->debug("ensure_session failed: {}", e.what());
        return;
    }
    _make_session_current(session);
}

// ---------------------------------------------------------------------------
// Projects and files

void MainWindow::open_project(const QString& path) { _open_project(path, false); }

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
    const bool switching =
        current_project_ && !std::filesystem::equivalent(path.toStdString(), current_project_->root_path, same_error);
    // The editor's files go with the project they belong to: edits not yet
    // saved are asked about first.
    if (switching && !window_session_->settle_editor()) {
        set_status(QStringLiteral("Open project cancelled"), QStringLiteral("ok"));
        return;
    }
    if (current_project_) window_session_->leave(*current_project_, current_session_);
    Project project;
    try {
        project = project_service_->open_project(path.toStdString());
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        plain_message(this, QMessageBox::Critical, QStringLiteral("Open Project"),
                      QStringLiteral("Could not open project:\n") + error);
        set_status(QStringLiteral("Open project failed: ") + error, QStringLiteral("error"));
        return;
    }
    current_project_ = project;

    git_service_.reset();
    try {
        git_service_ = std::make_shared<GitService>(path.toStdString());
    } catch (const std::exception& e) {
        window_log()->warn("GitService unavailable: {}", e.what());
    }
    if (agent_engine_ != nullptr) {
        try {
            agent_engine_->set_project(path);
        } catch (const std::exception& e) {
            window_log()->debug("engine.set_project failed: {}", e.what());
        }
    }
    if (command_runner_ != nullptr) {
        try {
            command_runner_->set_cwd(path.toStdString());
        } catch (const std::exception&) {
        }
    }
    setWindowTitle(qs(APP_NAME) + QStringLiteral(" \u2014 ") + visible_line(qs(project.name)));

    try {
        meta::invoke(file_tree_panel_, panel::file_tree::REFRESH);
    } catch (const std::exception& e) {
        window_log()->debug("file tree refresh failed: {}", e.what());
    }
    _reload_projects();
    // The chat goes with the project: its own, or the one held without a project.
    if (const auto chat = window_session_->chat_for(project, current_session_, restoring)) {
        const bool changed = !current_session_ || current_session_->id != chat->id;
        _make_session_current(*chat);
        if (changed) _load_session_in_chat(qs(chat->id));
    }
    _reload_sessions();
    window_session_->enter(project, switching);
    emit projectChanged(path);
    set_status(QStringLiteral("Opened ") + qs(project.name), QStringLiteral("ok"));
}

void MainWindow::_on_project_opened(const QString& root) { bottom_panel_->log(QStringLiteral("Project opened: ") + root); }

void MainWindow::_on_project_item_activated(QListWidgetItem* item) {
    const QString root = item != nullptr ? item->data(Qt::UserRole).toString() : QString();
    if (!root.isEmpty()) {
        // Opening rebuilds this list; the item that was clicked must outlive
        // the view's handling of the click, so the open waits for it.
        QMetaObject::invokeMethod(this, [this, root] { open_project(root); }, Qt::QueuedConnection);
    }
}

void MainWindow::on_open_project() {
    const QString folder = choose_folder_ ? choose_folder_(QStringLiteral("Open Project")) : QString();
    if (!folder.isEmpty()) {
        open_project(folder);
    }
}

void MainWindow::on_new_project() {
    const auto wizard_type = _try_import(panel::WIZARD_COMPONENT, panel::WIZARD_CLASS);
    std::unique_ptr<TemplatesService> templates;
    try {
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
            templates_service_ = std::move(templates);
            PanelCollaborators with;
            with.templates_service = templates_service_.get();
            with.db = db_;
            with.settings = &settings_;
            QWidget* wizard = wizard_type->create(with, this);
            if (wizard == nullptr) {
                throw std::runtime_error("the factory made no wizard");
            }
            wizard->setAttribute(Qt::WA_DeleteOnClose);
            if (meta::has_signal(wizard, panel::wizard::PROJECT_CREATED)) {
                connect(wizard, SIGNAL(projectCreated(QString)), this, SLOT(open_project(QString)));
            }
            if (meta::has_method(wizard, panel::wizard::EXEC)) {
                // Closing deletes it (WA_DeleteOnClose) when exec returns; only
                // a wizard that is still there is left to the event loop.
                const QPointer<QWidget> still_there(wizard);
                int result = 0;
                meta::invoke(wizard, panel::wizard::EXEC, Q_RETURN_ARG(int, result));
                if (still_there) still_there->deleteLater();
            } else {
                wizard->show();
            }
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
    if (!meta::has_method(editor_panel_, panel::editor::OPEN_FILE)) {
        bottom_panel_->log(QStringLiteral("Activate file: ") + rel_path);
        return;
    }
    try {
        meta::invoke(editor_panel_, panel::editor::OPEN_FILE, Q_ARG(QString, rel_path));
        show_work_view();
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        set_status(QStringLiteral("Open failed: ") + error, QStringLiteral("error"));
        bottom_panel_->add_problem(shown_path(rel_path) + QStringLiteral(": ") + error);
    }
}

void MainWindow::on_save() {
    const char* save = meta::first_method(
        editor_panel_, {panel::editor::SAVE_CURRENT, panel::editor::SAVE, panel::editor::SAVE_ACTIVE});
    if (save == nullptr) {
        set_status(QStringLiteral("Nothing to save"), QStringLiteral("ok"));
        return;
    }
    try {
        meta::invoke(editor_panel_, save);
        set_status(QStringLiteral("Saved"), QStringLiteral("ok"));
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Save failed: ") + QString::fromUtf8(e.what()), QStringLiteral("error"));
    }
}

void MainWindow::_on_save_reported(const QString& path) {
    bottom_panel_->log(QStringLiteral("Saved ") + path);
    set_status(QStringLiteral("Saved ") + path, QStringLiteral("ok"));
}

// ---------------------------------------------------------------------------
// The engine's progress

void MainWindow::_on_tool_call_started(const QVariantMap& call) {
    agent_panel_->add_tool_call(call);
    const QString name = call.value(QStringLiteral("name")).toString();
    set_status(QStringLiteral("Tool: ") + (name.isEmpty() ? QStringLiteral("tool") : name), QStringLiteral("busy"));
}

void MainWindow::_on_tool_call_finished(const QVariantMap& call) { agent_panel_->finish_tool_call(call); }

void MainWindow::_on_plan_ready(const QVariantList& steps) {
    agent_panel_->set_plan(steps);
    bottom_panel_->log(QStringLiteral("Plan ready: %1 steps").arg(steps.size()));
}

void MainWindow::_on_engine_status(const QString& text) { set_status(text, QStringLiteral("busy")); }

void MainWindow::_on_engine_error(const QString& text) {
    set_status(text, QStringLiteral("error"));
    bottom_panel_->add_problem(text);
}

void MainWindow::_on_engine_busy(bool busy) {
    agent_busy_ = busy;
    if (busy) {
        set_status(QStringLiteral("Agent working\u2026"), QStringLiteral("busy"));
    } else {
        set_status(QStringLiteral("Ready"), QStringLiteral("ok"));
        agent_panel_->set_build_status(QStringLiteral("Idle"), true);
        _drop_review();  // a turn that ended no longer waits for an answer
        review_approved_ = false;
    }
}

// ---------------------------------------------------------------------------
// Approvals

void MainWindow::_on_approval_requested(const QString& text, const ApprovalReply& reply) {
    // The engine has asked the policy already: this request needs the user.
    // The action and its category come with the reply, never from the text.
    ApprovalRequest request = reply.request();
    if (request.action.tool.empty()) {
        request.action.text = text.toStdString();  // an untyped request: shown, answered once
        request.action.category = "general";
    }
    if (request.action.tool == CHANGE_SET_TOOL && _begin_review(reply)) {
        return;  // answered from the diff view, where the change can be read
    }
    const ApprovalAnswer answer = request_approval(request);
    try {
        reply.answer(answer);
    } catch (const std::exception& e) {
        window_log()->warn("approval callback failed: {}", e.what());
    }
}

ApprovalAnswer MainWindow::request_approval(const ApprovalRequest& request) {
    if (approval_answerer_) {
        return approval_answerer_(request);
    }
    ApprovalDialog dialog(request, this);
    dialog.exec();
    return dialog.answer();
}

bool MainWindow::_approve_user_command(const QString& command) {
    const ApprovalAction action = command_action(USER_COMMAND_TOOL, command.toStdString(), ApprovalScope::USER);
    const ApprovalPolicy policy(db_);
    const ApprovalVerdict verdict = policy.check(action, opt_id(current_project_));
    if (!verdict.ask) {
        if (CommandRunner::is_risky(action.subject)) {
            bottom_panel_->log(QStringLiteral("Auto-approved (") + qs(action.category) + QStringLiteral("): ") + command);
        }
        return true;
    }
    const ApprovalAnswer answer = request_approval(ApprovalRequest{action, {}});
    policy.record(action, opt_id(current_project_), answer);
    return answer.allowed();
}

bool MainWindow::_begin_review(const ApprovalReply& reply) {
    if (!meta::has_method(diff_viewer_, panel::diff::BEGIN_REVIEW) ||
        !meta::has_signal(diff_viewer_, panel::diff::REVIEW_FINISHED)) {
        return false;
    }
    try {
        connect(diff_viewer_, SIGNAL(reviewFinished(QString, QVariantList)), this,
                SLOT(_on_review_finished(QString, QVariantList)), Qt::UniqueConnection);
        _drop_review();
        pending_review_ = std::make_unique<PendingReview>(PendingReview{reply});
        meta::invoke(diff_viewer_, panel::diff::BEGIN_REVIEW);
        show_diff_view();
        return true;
    } catch (const std::exception& e) {
        window_log()->warn("diff viewer begin_review failed: {}", e.what());
        pending_review_.reset();
        return false;
    }
}

void MainWindow::_drop_review() {
    if (!pending_review_) {
        return;
    }
    const ApprovalReply reply = pending_review_->reply;
    pending_review_.reset();
    try {
        meta::invoke(diff_viewer_, panel::diff::END_REVIEW);
    } catch (const std::exception& e) {
        window_log()->debug("diff viewer end_review failed: {}", e.what());
    }
    reply(false);  // nobody waits any more; a late answer is ignored anyway
}

void MainWindow::_on_review_finished(const QString& decision, const QVariantList& edits) {
    if (!pending_review_) {
        return;
    }
    const std::unique_ptr<PendingReview> pending = std::move(pending_review_);
    review_approved_ = decision == QLatin1String("approve_once") || decision == QLatin1String("always_allow");
    _back_to_chat();  // the turn goes on in the chat
    try {
        // The verdict carries the hunks taken and any edited text, so that
        // exactly what the reviewer settled on is written; the engine keeps
        // the answer.
        pending->reply.answer(verdict_from_review(decision, edits), decision == QLatin1String("always_allow"));
    } catch (const std::exception& e) {
        window_log()->warn("approval callback failed: {}", e.what());
    }
}

// ---------------------------------------------------------------------------
// Diffs

QList<FileDiff> _coerce_diffs(const QVariantList& diffs) {
    QList<FileDiff> out;
    for (const QVariant& item : diffs) {
        if (item.metaType() == QMetaType::fromType<FileDiff>()) {
            out << item.value<FileDiff>();
        } else if (item.metaType() == QMetaType::fromType<QVariantMap>()) {
            const QVariantMap map = item.toMap();
            FileDiff diff;
            diff.path = map.value(QStringLiteral("path")).toString().toStdString();
            diff.old_text = map.value(QStringLiteral("old_text")).toString().toStdString();
            diff.new_text = map.value(QStringLiteral("new_text")).toString().toStdString();
            diff.is_new = map.value(QStringLiteral("is_new")).toBool();
            diff.is_delete = map.value(QStringLiteral("is_delete")).toBool();
            diff.is_rename = map.value(QStringLiteral("is_rename")).toBool();
            const QVariant new_path = map.value(QStringLiteral("new_path"));
            if (new_path.isValid() && !new_path.isNull()) {
                diff.new_path = new_path.toString().toStdString();
            }
            out << diff;
        }
    }
    return out;
}

void MainWindow::_on_diff_proposed(const QVariantList& diffs, bool applied) {
    const QList<FileDiff> changes = _coerce_diffs(diffs);
    if (applied && applied_changes_->show(changes)) {
        // After an approved review the chat stays, where the agent goes on.
        if (!review_approved_) show_diff_view();
        review_approved_ = false;
        set_status(QStringLiteral("%1 change(s) applied").arg(changes.size()), QStringLiteral("busy"));
        return;
    }
    if (meta::has_method(diff_viewer_, panel::diff::SET_DIFFS)) {
        try {
            meta::invoke(diff_viewer_, panel::diff::SET_DIFFS, Q_ARG(QList<brenvik::FileDiff>, changes));
            if (meta::has_signal(diff_viewer_, panel::diff::ACCEPTED)) {
                connect(diff_viewer_, SIGNAL(accepted(QStringList)), this, SLOT(_on_diffs_accepted(QStringList)),
                        Qt::UniqueConnection);
            }
            if (meta::has_signal(diff_viewer_, panel::diff::REJECTED)) {
                connect(diff_viewer_, SIGNAL(rejected(QStringList)), this, SLOT(_on_diffs_rejected(QStringList)),
                        Qt::UniqueConnection);
            }
            show_diff_view();
            set_status(QStringLiteral("%1 change(s) proposed").arg(changes.size()), QStringLiteral("busy"));
            return;
        } catch (const std::exception& e) {
            window_log()->warn("diff viewer set_diffs failed: {}", e.what());
        }
    }
    bottom_panel_->log(QStringLiteral("%1 diff(s) proposed (no viewer).").arg(changes.size()));
}

namespace {

// ['a.py', 'b.py']
QString quoted_list(const QStringList& paths) {
    QStringList quoted;
    for (const QString& path : paths) {
        quoted << QLatin1Char('\'') + path + QLatin1Char('\'');
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

void MainWindow::_on_diffs_accepted(const QStringList& paths) {
    bottom_panel_->log(QStringLiteral("Accepted: ") + quoted_list(paths));
    if (pending_review_) {
        // One file of a review: the review's answer writes, or not.
        set_status(QStringLiteral("Accepted ") + paths.join(QStringLiteral(", ")) +
                       QStringLiteral(": approve the review to apply"),
                   QStringLiteral("busy"));
        return;
    }
    show_work_view();
    try {
        meta::invoke(file_tree_panel_, panel::file_tree::REFRESH);
    } catch (const std::exception& e) {
        window_log()->debug("file tree refresh failed: {}", e.what());
    }
    set_status(QStringLiteral("Changes applied"), QStringLiteral("ok"));
}

void MainWindow::_on_diffs_rejected(const QStringList& paths) {
    bottom_panel_->log(QStringLiteral("Rejected: ") + quoted_list(paths));
    if (pending_review_) {
        set_status(QStringLiteral("Rejected ") + paths.join(QStringLiteral(", ")) +
                       QStringLiteral(": the review's answer decides the rest"),
                   QStringLiteral("busy"));
        return;
    }
    show_work_view();
    set_status(QStringLiteral("Changes rejected"), QStringLiteral("ok"));
}

// ---------------------------------------------------------------------------
// Run and Build

namespace {

struct DefaultCommands {
    const char* type;
    const char* run;
    const char* build;
};

constexpr DefaultCommands DEFAULT_COMMANDS[] = {
    {"python", "python main.py", "python -m build"},
    {"node", "npm start", "npm run build"},
    {"rust", "cargo run", "cargo build"},
    {"go", "go run .", "go build ./..."},
};

const DefaultCommands* defaults_for(const std::string& type) {
    for (const DefaultCommands& entry : DEFAULT_COMMANDS) {
        if (type == entry.type) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

QString MainWindow::default_run_command(const std::string& project_type) {
    const DefaultCommands* entry = defaults_for(project_type);
    return entry != nullptr ? QString::fromLatin1(entry->run) : QString();
}

QString MainWindow::default_build_command(const std::string& project_type) {
    const DefaultCommands* entry = defaults_for(project_type);
    return entry != nullptr ? QString::fromLatin1(entry->build) : QString();
}

std::string MainWindow::_project_type() const {
    if (project_service_ == nullptr || !project_service_->is_open()) {
        return "unknown";
    }
    try {
        return project_service_->detect_project_type();
    } catch (const std::exception&) {
        return "unknown";
    }
}

std::optional<QString> MainWindow::_prompt_command(const QString& title, const QString& preset) {
    bool ok = false;
    const QString text =
        QInputDialog::getText(this, title, QStringLiteral("Command:"), QLineEdit::Normal, preset, &ok).trimmed();
    if (!ok || text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

void MainWindow::_run_in_terminal(const QString& command) {
    if (command_runner_ == nullptr) {
        bottom_panel_->log(QStringLiteral("No command runner available."));
        return;
    }
    if (!_approve_user_command(command)) {
        bottom_panel_->log(QStringLiteral("Denied: ") + command);
        set_status(QStringLiteral("Command denied"), QStringLiteral("error"));
        return;
    }
    bottom_dock_->show();
    bottom_panel_->setCurrentIndex(0);
    try {
        if (meta::has_method(terminal_panel_, panel::terminal::RUN)) {
            meta::invoke(terminal_panel_, panel::terminal::RUN, Q_ARG(QString, command));
        } else {
            command_runner_->run(command);
        }
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Run failed: ") + QString::fromUtf8(e.what()), QStringLiteral("error"));
        return;
    }
    set_status(QStringLiteral("Running: ") + command, QStringLiteral("busy"));
}

void MainWindow::on_run() {
    if (const auto command = _prompt_command(QStringLiteral("Run command"), default_run_command(_project_type()))) {
        _run_in_terminal(*command);
    }
}

void MainWindow::on_build() {
    const auto command = _prompt_command(QStringLiteral("Build command"), default_build_command(_project_type()));
    if (!command) {
        return;
    }
    agent_panel_->set_build_status(QStringLiteral("Building: ") + *command, false);
    _run_in_terminal(*command);
}

// ---------------------------------------------------------------------------
// Closing

void MainWindow::closeEvent(QCloseEvent* event) {
    // Unsaved edits first: a Cancel keeps the window, and the agent, going.
    if (!window_session_->settle_editor()) {
        event->ignore();
        return;
    }
    window_session_->save(current_project_, current_session_);
    if (agent_engine_ != nullptr && agent_engine_->is_busy()) {
        try {
            agent_engine_->stop();  // also releases a pending approval
        } catch (const std::exception&) {
        }
        _drop_review();
        // The turn's thread must end before the engine and the services go;
        // a bounded wait keeps a hung model call from holding the window.
        QDeadlineTimer deadline(3000);
        while (agent_engine_->is_busy() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
    }
    if (command_runner_ != nullptr) {
        try {
            command_runner_->stop();  // with its process group: no orphaned dev server
        } catch (const std::exception&) {
        }
    }
    // Unchanged settings are not written again: quitting leaves the file as it was.
    if (settings_.to_dict() != settings_at_start_) {
        _save_settings();
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QMainWindow::keyPressEvent(event);
        return;
    }
    if (is_diff_view_shown()) {
        _back_to_chat();
        if (pending_review_) {
            set_status(QStringLiteral("The agent waits for your review (Ctrl+Shift+D shows the changes)"),
                       QStringLiteral("busy"));
        }
    } else if (agent_engine_ != nullptr && (agent_busy_ || agent_engine_->is_busy())) {
        agent_engine_->stop();  // as the chat's Stop button does
    } else {
        QMainWindow::keyPressEvent(event);
        return;
    }
    event->accept();
}

void MainWindow::_back_to_chat() {
    show_work_view();
    try {
        if (chat_panel_->isVisible() && meta::invoke(chat_panel_, panel::chat::FOCUS_INPUT)) return;
    } catch (const std::exception& e) {
        window_log()->debug("chat panel focus_input failed: {}", e.what());
    }
    center_split_->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------------------
// Sessions

void MainWindow::_make_session_current(const Session& session) {
    current_session_ = session;
    if (agent_engine_ != nullptr) {
        try {
            agent_engine_->set_session(session.id);
        } catch (const std::exception&) {
        }
    }
}

void MainWindow::_load_session_in_chat(const QString& id) {
    try {
        meta::invoke(chat_panel_, panel::chat::LOAD_SESSION, Q_ARG(QString, id));
    } catch (const std::exception& e) {
        window_log()->debug("chat panel load_session failed: {}", e.what());
    }
    // A stored chat offers undo again for its turns whose checkpoints remain.
    if (auto* undo = findChild<UndoController*>()) undo->offer_stored_turns(id);
}

void MainWindow::on_new_chat() {
    if (db_ == nullptr) {
        return;
    }
    Session made;
    try {
        made = db_->create_session(WindowSession::fresh_chat(opt_id(current_project_), settings_));
    } catch (const std::exception& e) {
        window_log()->warn("create_session failed: {}", e.what());
        return;
    }
    _make_session_current(made);
    // The transcript of the previous chat must not stand above the new one.
    _load_session_in_chat(qs(made.id));
    _reload_sessions();
    set_status(QStringLiteral("New chat"), QStringLiteral("ok"));
}

void MainWindow::_on_session_item_activated(QListWidgetItem* item) {
    const QString id = item != nullptr ? item->data(Qt::UserRole).toString() : QString();
    if (id.isEmpty() || db_ == nullptr) {
        return;
    }
    std::optional<Session> found;
    try {
        found = db_->get_session(id.toStdString());
    } catch (const std::exception& e) {
        window_log()->debug("get_session failed: {}", e.what());
    }
    if (!found) {
        return;
    }
    // A chat held in another project is continued there.
    if (found->project_id && found->project_id != opt_id(current_project_)) {
        std::optional<Project> home;
        try {
            home = db_->get_project(*found->project_id);
        } catch (const std::exception& e) {
            window_log()->debug("get_project failed: {}", e.what());
        }
        if (home) {
            // Opening rebuilds this list: the clicked item must outlive the
            // view's handling of the click, so the open waits for it.
            QMetaObject::invokeMethod(
                this,
                [this, chat = *found, root = qs(home->root_path), home_id = home->id] {
                    _open_project(root, false);
                    if (!current_project_ || current_project_->id != home_id) return;  // not opened, or cancelled
                    _make_session_current(chat);
                    _load_session_in_chat(qs(chat.id));
                },
                Qt::QueuedConnection);
            return;
        }
    }
    _make_session_current(*found);
    _load_session_in_chat(id);
}

void MainWindow::on_ask_brenvik() {
    chat_panel_->setVisible(true);
    show_work_view();
    bool focused = false;
    try {
        focused = meta::invoke(chat_panel_, panel::chat::FOCUS_INPUT);
    } catch (const std::exception& e) {
        window_log()->debug("chat panel focus_input failed: {}", e.what());
    }
    if (!focused) {
        chat_panel_->setFocus(Qt::ShortcutFocusReason);
    }
}

// ---------------------------------------------------------------------------
// Settings

void MainWindow::on_settings() { _run_settings_dialog(false); }

void MainWindow::_run_settings_dialog(bool test_connection) {
    const auto type = _try_import(panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS);
    if (!type) {
        QMessageBox::information(this, QStringLiteral("Settings"), QStringLiteral("Settings dialog unavailable."));
        return;
    }
    PanelCollaborators with;
    with.settings = &settings_;
    with.db = db_;
    std::unique_ptr<QWidget> dialog;
    try {
        dialog.reset(type->create(with, this));
        if (dialog == nullptr) {
            throw std::runtime_error("the factory made no dialog");
        }
    } catch (const std::exception& e) {
        plain_message(this, QMessageBox::Warning, QStringLiteral("Settings"),
                      QStringLiteral("Could not open settings:\n") + QString::fromUtf8(e.what()));
        return;
    }
    int accepted = 0;
    try {
        if (test_connection) {
            // Started once the dialog shows, so that its answer lands in it.
            QMetaObject::invokeMethod(
                dialog.get(),
                [d = dialog.get()] {
                    try {
                        meta::invoke(d, panel::settings_dialog::TEST_CONNECTION);
                    } catch (const std::exception& e) {
                        window_log()->debug("settings dialog test_connection failed: {}", e.what());
                    }
                },
                Qt::QueuedConnection);
        }
        meta::invoke(dialog.get(), panel::settings_dialog::EXEC, Q_RETURN_ARG(int, accepted));
    } catch (const std::exception& e) {
        window_log()->warn("settings dialog failed: {}", e.what());
        return;
    }
    if (accepted == 0) {
        return;
    }
    settings_notice_->hide();  // the settings are stored afresh
    if (meta::has_method(dialog.get(), panel::settings_dialog::RESULT_SETTINGS)) {
        try {
            Settings edited;
            meta::invoke(dialog.get(), panel::settings_dialog::RESULT_SETTINGS, Q_RETURN_ARG(brenvik::Settings, edited));
            settings_ = edited;
        } catch (const std::exception& e) {
            window_log()->warn("result_settings failed: {}", e.what());
        }
    }
    _apply_settings();
}

void MainWindow::_settings_to_engine() {
    if (agent_engine_ == nullptr) {
        return;
    }
    try {
        agent_engine_->set_settings(settings_);
    } catch (const std::exception& e) {
        window_log()->debug("engine.set_settings failed: {}", e.what());
    }
}

void MainWindow::_apply_settings() {
    _settings_to_engine();
    // Blocked: moving the pickers must neither save again nor tell the engine twice.
    if (!settings_.model.empty()) {
        const QSignalBlocker block(model_combo_);
        model_combo_->setCurrentText(qs(settings_.model));
    }
    const int index = autonomy_combo_->findData(qs(value(settings_.autonomy_level)));
    if (index >= 0) {
        const QSignalBlocker block(autonomy_combo_);
        autonomy_combo_->setCurrentIndex(index);
    }
    set_status(QStringLiteral("Settings saved"), QStringLiteral("ok"));
}

void MainWindow::_save_settings() {
    try {
        settings_.save();
    } catch (const std::exception& e) {
        window_log()->debug("settings.save failed: {}", e.what());
    }
}

void MainWindow::on_model_changed(const QString& text) {
    const QString model = text.trimmed();
    if (model.isEmpty()) {
        return;
    }
    settings_.model = model.toStdString();
    _save_settings();
    _settings_to_engine();
    set_status(QStringLiteral("Model: ") + model, QStringLiteral("ok"));
}

void MainWindow::on_autonomy_changed(int index) {
    AutonomyLevel level = AutonomyLevel::SUGGEST;
    try {
        level = from_value<AutonomyLevel>(autonomy_combo_->itemData(index).toString().toStdString());
    } catch (const std::exception& e) {
        window_log()->debug("unknown autonomy level: {}", e.what());
        return;
    }
    settings_.autonomy_level = level;
    _save_settings();
    if (agent_engine_ != nullptr) {
        try {
            agent_engine_->set_autonomy(level);
        } catch (const std::exception&) {
        }
    }
    set_status(QStringLiteral("Autonomy: ") + qs(label(level)), QStringLiteral("ok"));
}

void MainWindow::_open_link(const QString& url) {
    if (!QDesktopServices::openUrl(QUrl(url))) {
        window_log()->debug("open link failed: {}", "no handler accepted " + url.toStdString());
    }
    bottom_panel_->log(QStringLiteral("Opened ") + url);
}

}  // namespace brenvik
