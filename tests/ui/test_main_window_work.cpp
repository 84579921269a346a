// The window at work: opening projects and files, saving, and answering the
// agent's approval requests, with a real database and project folders and
// small stand-in panels.

#include "agent/agent_engine.h"
#include "accessible_names.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "common/faulty_vfs.h"
#include "ui/approval_dialog.h"
#include "ui/bottom_panel.h"
#include "ui/agent_panel.h"
#include "ui/approval_flow.h"
#include "ui/main_window.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panels/diff/diff_text_view.h"
#include "ui/path_text.h"
#include "ui/panels/diff/diff_viewer.h"
#include "ui/widget_helpers.h"
#include "ui/qt_app_environment.h"
#include "ui/user_commands.h"
#include "ui/widget_walk.h"
#include "workspace/command_runner.h"
#include "workspace/templates_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QJsonDocument>
#include <QJsonObject>
#include <QInputDialog>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

namespace brenvik {

// Stand-ins for the panels, with just the interfaces the window looks for.
class FakeEditor : public QWidget, public panel::Editor {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Editor)
public:
    QStringList opened;
    QStringList calls;
    // One switch for opening and saving. Both throw before they record anything, so a failed call
    // leaves no trace in the lists, and the exception's text is what the window is expected to
    // report.
    bool fail = false;
    void open_file(const QString& path) override {
        if (fail) throw std::runtime_error("not readable");
        opened << path;
    }
    void save_current() override {
        if (fail) throw std::runtime_error("disk full");
        calls << "save";
    }
    // The interface has no signals of its own, so the handler is hung on the widget's signal. With
    // `context` as the receiver, Qt drops the connection when that object is destroyed.
    void connect_saved(QObject* context, std::function<void(const QString&)> handler) override {
        connect(this, &FakeEditor::saveRequested, context, std::move(handler));
    }
    QWidget* status_widget() const override { return file_status; }
signals:
    void saveRequested(const QString& path);

public:
    // Starts as a child of the editor. A test later looks at its parent to see that the window has
    // moved it into the status bar.
    QLabel* file_status = new QLabel(QStringLiteral("Windows-1252 \u00B7 CRLF"), this);
};

class FakeFileTree : public QWidget, public panel::FileTree {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::FileTree)
public:
    int refreshes = 0;
    void refresh() override { ++refreshes; }
    void connect_file_activated(QObject* context, std::function<void(const QString&)> handler) override {
        connect(this, &FakeFileTree::fileActivated, context, std::move(handler));
    }
signals:
    void fileActivated(const QString& path);
};

class FakeTerminal : public QWidget, public panel::Terminal {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Terminal)
public:
    QStringList ran;
    // When set, run() throws before it records the command, so `ran` holds just the commands that
    // got through.
    bool fail = false;
    void run(const QString& command) override {
        if (fail) throw std::runtime_error("no shell");
        ran << command;
    }
};

class FakeWizard : public QWidget, public panel::Wizard {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Wizard)
public:
    QString creates;
    // The signal is emitted directly, so the connected handler has finished before exec() returns
    // its 1 for "accepted". `creates` therefore has to be set before exec() runs; the test does
    // that in the factory.
    int exec() override {
        emit projectCreated(creates);
        return 1;
    }
    void connect_project_created(QObject* context, std::function<void(const QString&)> handler) override {
        connect(this, &FakeWizard::projectCreated, context, std::move(handler));
    }
signals:
    void projectCreated(const QString& root);
};

class FakeChat : public QWidget, public panel::Chat {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Chat)
public:
    QStringList loaded;
    int focus_calls = 0;
    void load_session(const QString& id) override { loaded << id; }
    void focus_input() override { ++focus_calls; }
    // `handlers` is taken by value, so its functions can be moved into the connections. Tests emit
    // the two signals themselves, as the chat's own links or buttons would.
    void connect_requests(QObject* context, Requests handlers) override {
        connect(this, &FakeChat::settingsRequested, context, std::move(handlers.settings));
        connect(this, &FakeChat::testConnectionRequested, context, std::move(handlers.test_connection));
    }
signals:
    void settingsRequested();
    void testConnectionRequested();
};

// Answers exec() through `answer`, which may edit the result first.
class FakeSettingsDialog : public QWidget, public panel::SettingsForm {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::SettingsForm)
public:
    // Static, because the window creates the dialog itself and a test has no instance to set up
    // beforehand. It outlives the test, and the functions put here capture locals by reference, so
    // a test sets it back to nullptr when done. With nothing set, exec() returns 0, which counts
    // as cancelled.
    static inline std::function<int(FakeSettingsDialog&)> answer;
    // What result_settings() hands to the window. It holds defaults until `answer` fills it, so an
    // accepting answer has to set it first.
    Settings edited;
    int tests_started = 0;
    int exec() override { return answer ? answer(*this) : 0; }
    Settings result_settings() const override { return edited; }
    void test_connection() override { ++tests_started; }
};

namespace {

using testing::TempDir;
using testing::find_object;
namespace fs = std::filesystem;

// Calls `answer` on the next modal box once it shows.
void on_next_modal(std::function<void(QWidget*)> answer) {
    // Has to be armed before the step that opens the box: that step does not return until the box
    // is closed, and the timer fires from the box's own event loop. It polls until it meets a
    // modal widget, so arm it only for a step that does open one.
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before the answer runs, since the answer may process events and a second
            // tick would answer the same box twice. Deletion is deferred because the timer is
            // still emitting its signal here.
            timer->stop();
            timer->deleteLater();
            answer(modal);
        }
    });
    timer->start();
}

QStringList texts(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

// Triggers the toolbar's action, as a click on its button does.
void trigger(MainWindow& window, const QString& text) {
    // Tools are found by their text, so renaming one fails the test by name instead of passing
    // over it in silence.
    for (QAction* action : find_object<QToolBar>(window, "TopToolBar")->actions()) {
        if (action->text() == text) {
            action->trigger();
            return;
        }
    }
    ADD_FAILURE() << "no tool " << text.toStdString();
}

// The window's answers to the engine's requests and proposals.
ApprovalFlow& approvals(MainWindow& window) { return *window.findChild<ApprovalFlow*>(); }

QListWidget* logs(MainWindow& window) { return window.bottom_panel()->findChild<QListWidget*>("LogsList"); }
QListWidget* problems(MainWindow& window) { return window.bottom_panel()->findChild<QListWidget*>("ProblemsList"); }

// The order of the members matters: the database file lies inside `data`, so `data` is made first
// and goes last, after the database has closed. Windows are locals of the tests, declared after
// the fixture, and so are destroyed before the database and settings they use.
struct Fixture {
    Fixture() : db(data.path() / "studio.db") {
        fs::create_directories(alpha);
        fs::create_directories(beta);
        std::ofstream(alpha / "main.py") << "print('hi')\n";
    }

    // The window keeps using what it is given here: a change to f.settings or to the registry
    // after this call is seen by it. The registry and the engine must therefore outlive the
    // window, and tests declare them first.
    std::unique_ptr<MainWindow> window(const PanelRegistry& panels, AgentEngine* engine = nullptr) {
        return std::make_unique<MainWindow>(&db, settings, engine, &panels);
    }

    TempDir data;
    TempDir projects;
    fs::path alpha = projects.path() / "alpha";
    fs::path beta = projects.path() / "beta";
    Database db;
    Settings settings;
};

// Registers a factory that makes a Panel and stores it through `made`. The caller's pointer stays
// null until the window asks for the panel, and must outlive the registry's use. The panel belongs
// to the parent widget, so a test never deletes it.
template <class Panel>
void add_fake(PanelRegistry& registry, const char* component, const char* class_name, Panel** made) {
    registry.add(component, class_name, [made](const PanelCollaborators&, QWidget* parent) {
        auto* panel = new Panel;
        panel->setParent(parent);
        *made = panel;
        return panel;
    });
}

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }
QString qs(const std::string& text) { return QString::fromStdString(text); }

TEST(MainWindowProjects, OpeningAFolderTellsEveryCollaborator) {
    Fixture f;
    PanelRegistry panels;
    FakeFileTree* tree = nullptr;
    add_fake(panels, panel::FILE_TREE_COMPONENT, panel::FILE_TREE_CLASS, &tree);
    auto window = f.window(panels);
    // Attached after the window is built, so the count covers just the opening that follows.
    QSignalSpy changed(window.get(), &MainWindow::projectChanged);

    window->open_project(qpath(f.alpha));

    ASSERT_TRUE(window->current_project().has_value());
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Brenvik Studio Qt \u2014 alpha"));
    EXPECT_EQ(window->status_label()->text(), "Opened alpha");
    EXPECT_EQ(window->command_runner()->cwd(), f.alpha.string());
    EXPECT_NE(window->git_service(), nullptr);
    // Exactly one refresh: neither building the window nor a repeated notice within the opening
    // may add another.
    EXPECT_EQ(tree->refreshes, 1);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), qpath(f.alpha));
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Project opened: " + qpath(f.alpha)));

    // The projects list names each project and opens it on a click, every click.
    window->open_project(qpath(f.beta));
    EXPECT_THAT(texts(find_object<QListWidget>(*window, "ProjectsList")), ::testing::UnorderedElementsAre("alpha", "beta"));
    QListWidgetItem* alpha_item = find_object<QListWidget>(*window, "ProjectsList")->findItems("alpha", Qt::MatchExactly).front();
    EXPECT_EQ(alpha_item->data(Qt::UserRole).toString(), qpath(f.alpha));
    // Forgets the two openings so far, so the number of signals can be compared with the number of
    // clicks.
    changed.clear();
    for (int click = 1; click <= 2; ++click) {
        // Looked up anew for each click, because opening a project can refill the list and leave
        // an older item pointer dangling. The second click is on the project that is already open
        // and must still be announced.
        QListWidgetItem* item = find_object<QListWidget>(*window, "ProjectsList")->findItems("alpha", Qt::MatchExactly).front();
        emit find_object<QListWidget>(*window, "ProjectsList")->itemClicked(item);
        EXPECT_TRUE(QTest::qWaitFor([&] { return changed.count() == click; }, 5000));
    }
    EXPECT_EQ(window->current_project()->name, "alpha");
}

TEST(MainWindowProjects, AFolderThatCannotBeOpenedChangesNothing) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    window->open_project(qpath(f.alpha));
    const QString missing = qpath(f.projects.path() / "gone");

    QString box_title;
    QString box_text;
    // Runs while open_project() is waiting for the box. The texts are copied out, because the box
    // may be gone once that call returns. The box is also checked to be plain text, as a folder's
    // name could otherwise be read as markup.
    on_next_modal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        box_title = box->windowTitle();
        box_text = box->text();
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);  // the error names the folder
        box->reject();
    });
    window->open_project(missing);

    EXPECT_EQ(box_title, "Open Project");
    EXPECT_TRUE(box_text.startsWith("Could not open project:\n")) << box_text.toStdString();
    // The reason is cut from the box and then looked for in the status line. That shows both give
    // the same reason without fixing its wording here.
    const QString error = box_text.mid(QStringLiteral("Could not open project:\n").size());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(window->status_label()->text(), "Open project failed: " + error);
    EXPECT_EQ(window->status_label()->objectName(), "StatusError");
    // The failed opening must leave the earlier project in place: current project, title and list
    // are still those of alpha, and the missing folder has not been added as a second entry.
    EXPECT_EQ(window->current_project()->name, "alpha");
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Brenvik Studio Qt \u2014 alpha"));
    EXPECT_EQ(find_object<QListWidget>(*window, "ProjectsList")->count(), 1);
}

// The home folder opens as a project only after the user says so.
TEST(MainWindowProjects, TheHomeFolderOpensOnlyAfterAYes) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    // Makes beta the home folder for this test, so the user's real one plays no part. It is set
    // after the window was built, so the comparison has to be made when a folder is opened.
    const testing::ScopedEnv home("HOME", f.beta.string());
    // Cancel comes first, while no project is open, so a wrongly opened one would show. The second
    // round asks about the same folder in the same window, which also shows that the earlier
    // refusal was not remembered as an answer.
    for (const QMessageBox::StandardButton button : {QMessageBox::Cancel, QMessageBox::Open}) {
        QString box_text;
        on_next_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            box_text = box->text();
            box->button(button)->click();
        });
        window->open_project(qpath(f.beta));
        EXPECT_TRUE(box_text.startsWith("Open your home folder as a project?")) << box_text.toStdString();
        if (button == QMessageBox::Cancel) {
            EXPECT_FALSE(window->current_project().has_value());
            EXPECT_EQ(window->status_label()->text(), "Open project cancelled");
        } else {
            ASSERT_TRUE(window->current_project().has_value());
            EXPECT_EQ(window->current_project()->name, "beta");
        }
    }
}

TEST(MainWindowProjects, OpenAndNewProjectAskForAFolderOrUseTheWizard) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    QStringList asked;
    QString answer;
    // Stands in for the system's folder dialog. `answer` is captured by reference, so assigning to
    // it changes what the next call returns; while it is empty, the choice counts as cancelled.
    window->set_folder_chooser([&](const QString& title) {
        asked << title;
        return answer;
    });

    trigger(*window, "Open Project");  // cancelled
    EXPECT_FALSE(window->current_project().has_value());
    answer = qpath(f.alpha);
    trigger(*window, "Open Project");
    EXPECT_EQ(window->current_project()->name, "alpha");
    answer = qpath(f.beta);
    trigger(*window, "New Project");  // no wizard: the plain folder choice
    EXPECT_EQ(window->current_project()->name, "beta");
    // Three tools were pressed and three titles asked, the cancelled one included. New Project
    // asks under a title of its own.
    EXPECT_THAT(asked, ::testing::ElementsAre("Open Project", "Open Project", "New Project Folder"));

    // With a wizard, the project it creates is opened and no folder is asked.
    FakeWizard* wizard = nullptr;
    window->set_templates_dir(qpath(f.projects.path() / "starters"));
    // The wizard is registered after the window was built, so the window must look for it when New
    // Project is pressed, not once at the start. The factory also checks that the templates folder
    // set above has reached the service the wizard is given.
    panels.add(panel::WIZARD_COMPONENT, panel::WIZARD_CLASS, [&](const PanelCollaborators& with, QWidget* parent) {
        EXPECT_EQ(with.templates_service->templates_dir(), f.projects.path() / "starters");
        wizard = new FakeWizard;
        wizard->setParent(parent);
        wizard->creates = qpath(f.alpha);
        return wizard;
    });
    asked.clear();
    trigger(*window, "New Project");
    EXPECT_EQ(window->current_project()->name, "alpha");
    EXPECT_TRUE(asked.isEmpty());
}

TEST(MainWindowFiles, ActivatedFilesOpenInTheEditorAndFailuresAreReported) {
    Fixture f;
    PanelRegistry panels;
    FakeEditor* editor = nullptr;
    FakeFileTree* tree = nullptr;
    add_fake(panels, panel::EDITOR_COMPONENT, panel::EDITOR_CLASS, &editor);
    add_fake(panels, panel::FILE_TREE_COMPONENT, panel::FILE_TREE_CLASS, &tree);
    auto window = f.window(panels);
    // Puts the diff view in front, so that opening a file has to switch back to the editor for the
    // check below to hold.
    window->show_diff_view();

    emit tree->fileActivated("src/main.py");
    EXPECT_THAT(editor->opened, ::testing::ElementsAre("src/main.py"));
    EXPECT_FALSE(window->is_diff_view_shown());

    editor->fail = true;
    emit tree->fileActivated("locked.bin");
    EXPECT_EQ(window->status_label()->text(), "Open failed: not readable");
    EXPECT_EQ(window->status_label()->objectName(), "StatusError");
    // The byte 0xFF is not valid UTF-8. path_text() carries it through a QString, and the list
    // shows it as the visible text \xff instead of losing it. `fail` is still set, so this is the
    // second row after locked.bin.
    emit tree->fileActivated(path_text("bad\xFFname.bin"));
    EXPECT_THAT(texts(problems(*window)),
                ::testing::ElementsAre("locked.bin: not readable", "bad\\xffname.bin: not readable"));
    // The editor's file status sits in the window's status bar.
    EXPECT_EQ(editor->file_status->parentWidget(), window->statusBar());

    // Without an editor the activation is only logged.
    PanelRegistry none;
    auto bare = f.window(none);
    // With an empty registry there is no editor to call. The request must neither throw nor
    // vanish, so the log line is the one trace of it.
    bare->open_file_in_editor("notes.md");
    EXPECT_THAT(texts(logs(*bare)), ::testing::Contains("Activate file: notes.md"));
}

TEST(MainWindowFiles, SaveCallsTheEditorAndReportsTheOutcome) {
    Fixture f;
    PanelRegistry panels;
    FakeEditor* editor = nullptr;
    add_fake(panels, panel::EDITOR_COMPONENT, panel::EDITOR_CLASS, &editor);
    auto window = f.window(panels);

    trigger(*window, "Save");
    EXPECT_THAT(editor->calls, ::testing::ElementsAre("save"));
    EXPECT_EQ(window->status_label()->text(), "Saved");

    editor->fail = true;
    trigger(*window, "Save");
    EXPECT_EQ(window->status_label()->text(), "Save failed: disk full");
    EXPECT_EQ(window->status_label()->objectName(), "StatusError");

    // `fail` is still set, yet the status says "Saved": this report comes from the editor's
    // signal, not from a call to save_current(). It also has to replace the error left by the
    // failed save.
    emit editor->saveRequested("src/app.py");
    EXPECT_EQ(window->status_label()->text(), "Saved src/app.py");
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Saved src/app.py"));

    PanelRegistry none;
    auto bare = f.window(none);
    trigger(*bare, "Save");
    // Having no editor is not an error, so the status keeps its normal style.
    EXPECT_EQ(bare->status_label()->text(), "Nothing to save");
    EXPECT_EQ(bare->status_label()->objectName(), "StatusOk");
}

// ---------------------------------------------------------------- approvals

ApprovalRequest request_for(const ApprovalAction& action) { return ApprovalRequest{action, {}}; }

// One approval request as the engine sends it; the answer it got.
std::optional<ApprovalAnswer> ask(MainWindow& window, const ApprovalRequest& request, const QString& text = {}) {
    // The reply writes into this local, so ask() is for requests that are answered before
    // on_approval_requested() returns, as the dialog and a set answerer do. Tests that leave a
    // review waiting build their own reply. An empty result means that no answer came. Without a
    // `text`, the request's own question is used.
    std::optional<ApprovalAnswer> answer;
    approvals(window).on_approval_requested(text.isEmpty() ? QString::fromStdString(request.question()) : text,
                                  ApprovalReply(request, [&](const ApprovalAnswer& given) { answer = given; }));
    return answer;
}

// The window takes the action and its category from the request, never
// from the text, and leaves keeping the answer to the engine.
TEST(MainWindowApprovals, TheRequestsOwnActionIsShownAndAnswered) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    window->open_project(qpath(f.alpha));
    std::vector<ApprovalRequest> asked;
    // An answer that has nothing to do with deleting a file, so that finding the same decision and
    // prefix in the reply shows that the window passes it on unchanged.
    ApprovalAnswer next;
    next.decision = ApprovalDecision::ALWAYS_ALLOW;
    next.prefix = "make";
    window->set_approval_answerer([&](const ApprovalRequest& request) {
        asked.push_back(request);
        return next;
    });
    // A text that pretends to be harmless does not change what is asked.
    const auto answer = ask(*window, request_for(deletion_action("src/core.py")), "note  [general]");
    ASSERT_EQ(asked.size(), 1u);
    // The text above ends in "[general]", while the request holds a deletion. Tool, category and
    // wording must all come from the request, or a misleading text could hide what is being
    // allowed.
    EXPECT_EQ(asked[0].action.tool, "delete_file");
    EXPECT_EQ(asked[0].action.category, "destructive");
    EXPECT_EQ(asked[0].action.text, "delete file src/core.py");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->decision, ApprovalDecision::ALWAYS_ALLOW);
    EXPECT_EQ(answer->prefix, "make");
    EXPECT_TRUE(f.db.list_command_approvals().empty()) << "the engine keeps answers";

    // An untyped request is shown as its text and asked as "general".
    asked.clear();
    // The request is default-made and carries no action text, so the window fills in the text it
    // was given and the category "general" before it asks.
    ask(*window, ApprovalRequest{}, "tidy up");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].action.text, "tidy up");
    EXPECT_EQ(asked[0].action.category, "general");
    EXPECT_FALSE(asked[0].action.cover());
}

TEST(MainWindowApprovals, EscapeInTheDialogDenies) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    window->open_project(qpath(f.alpha));
    QString shown;
    // No answerer is set here, so the real dialog opens and ask() blocks until it closes. The
    // answer is therefore prepared first, and the dialog's contents are read before Escape closes
    // it.
    on_next_modal([&](QWidget* modal) {
        auto* dialog = qobject_cast<ApprovalDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        shown = dialog->action_view()->toPlainText() + " | " + dialog->category_label()->text();
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    const auto answer = ask(*window, request_for(deletion_action("x")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->decision, ApprovalDecision::DENY);
    EXPECT_EQ(shown, "delete file x | Category: destructive");
}

TEST(MainWindowEngine, ProgressSignalsReachTheDocksAndStatusLine) {
    Fixture f;
    PanelRegistry panels;
    // An engine with nothing but settings. The tests emit its signals by hand, so no model is
    // needed. It is declared before the window and thus outlives it.
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);

    emit engine.toolCallStarted(QVariantMap{{"name", "read_file"}, {"status", "running"}});
    EXPECT_EQ(window->status_label()->text(), "Tool: read_file");
    EXPECT_EQ(window->status_label()->objectName(), "StatusBusy");
    // The number in the log line is the number of entries in the list: two maps, "2 steps".
    emit engine.planReady(QVariantList{QVariantMap{{"title", "a"}}, QVariantMap{{"title", "b"}}});
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Plan ready: 2 steps"));
    emit engine.busyChanged(true);
    EXPECT_EQ(window->status_label()->text(), QString::fromUtf8("Agent working\u2026"));
    emit engine.errorOccurred("model unreachable");
    EXPECT_EQ(window->status_label()->objectName(), "StatusError");
    EXPECT_THAT(texts(problems(*window)), ::testing::Contains("model unreachable"));
    // The end of the turn also clears the error style left by the line before, so an old failure
    // does not stay in the status line.
    emit engine.busyChanged(false);
    EXPECT_EQ(window->status_label()->text(), "Ready");
    EXPECT_EQ(window->status_label()->objectName(), "StatusOk");
}

// Text that looks like markup, a carriage return, a hidden-text escape
// sequence and a right-to-left override, and how the window shows it.
const QString HOSTILE = QString::fromUtf8("<b>x</b>\r\x1b[8m\u202Ey");
// Control characters become visible escapes: the carriage return a backslash and an r, the escape
// character \x1b, the override its code point in angle brackets. The tags stay as written, because
// the widgets show plain text. The doubled backslashes here are single ones on screen.
const QString HOSTILE_SHOWN = QString::fromUtf8("<b>x</b>\\r\\x1b[8m<U+202E>y");

// An empty list gives an empty string, so a missing row fails a comparison instead of following a
// null item.
QString last_text(const QListWidget* list) { return list->count() > 0 ? list->item(list->count() - 1)->text() : QString(); }

TEST(MainWindowEngine, OutsideTextShowsAsItIsEverywhere) {
    Fixture f;
    PanelRegistry panels;
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    const QLabel* status = window->status_label();
    AgentPanel* agent = window->agent_panel();

    // A tool's name comes from outside the window and shows in two places, the status line and the
    // agent panel. Both have to escape it on their own path, so both are checked.
    emit engine.toolCallStarted(QVariantMap{{"name", HOSTILE}, {"status", "running"}});
    EXPECT_EQ(status->text(), "Tool: " + HOSTILE_SHOWN);
    EXPECT_EQ(last_text(agent->tool_list), "-> " + HOSTILE_SHOWN + " (running)");
    emit engine.toolCallFinished(QVariantMap{{"name", HOSTILE}, {"status", HOSTILE}});
    EXPECT_EQ(last_text(agent->tool_list), "   " + HOSTILE_SHOWN + ": " + HOSTILE_SHOWN);
    emit engine.planReady(QVariantList{QVariantMap{{"title", HOSTILE}}});
    EXPECT_EQ(last_text(agent->plan_list), "[ ] " + HOSTILE_SHOWN);
    emit engine.statusChanged(HOSTILE);
    EXPECT_EQ(status->text(), HOSTILE_SHOWN);
    // One row, one line: a line break is written out too.
    emit engine.errorOccurred(HOSTILE + "\nsecond line");
    EXPECT_EQ(status->text(), HOSTILE_SHOWN + "\\nsecond line");
    EXPECT_EQ(last_text(problems(*window)), HOSTILE_SHOWN + "\\nsecond line");
    agent->set_build_status("Building: " + HOSTILE, false);
    EXPECT_EQ(agent->build_status->text(), "Building: " + HOSTILE_SHOWN);
    // The text checks alone would miss rendered markup: text() returns the source with its tags
    // even when a label draws it as bold. So the format itself is checked. The cast gives both
    // entries of the list one type.
    for (const QLabel* label : {status, static_cast<const QLabel*>(agent->build_status)}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }

    // A project's folder name, in the title, the status line, the list and the log.
    const fs::path odd = f.projects.path() / QString::fromUtf8("<i>p\r\u202Eq").toStdString();
    // The folder really exists under this name, since the window takes a project's name from its
    // folder. The file system must allow a carriage return in names.
    fs::create_directories(odd);
    window->open_project(qpath(odd));
    const QString name_shown = QString::fromUtf8("<i>p\\r<U+202E>q");
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Brenvik Studio Qt \u2014 ") + name_shown);
    EXPECT_EQ(status->text(), "Opened " + name_shown);
    EXPECT_THAT(texts(find_object<QListWidget>(*window, "ProjectsList")), ::testing::Contains(name_shown));
    // The log row holds the whole path, whose temporary part differs from run to run, so just its
    // end is compared with the shown name.
    EXPECT_EQ(last_text(logs(*window)).right(name_shown.size()), name_shown);
}


// ---------------------------------------------------------------- diffs

QVariantList two_diffs() {
    // Three entries of which two are diffs: a change, a new file without an old text, and a number
    // that is no diff at all. The tests therefore expect 2 wherever the changes are counted.
    return QVariantList{QVariantMap{{"path", "src/main.c"}, {"old_text", "a\n"}, {"new_text", "b\n"}},
                        QVariantMap{{"path", "README.md"}, {"new_text", "hello\n"}, {"is_new", true}},
                        QVariant(42)};
}

// The caller must keep the returned registry in a local, because the window is given a pointer to
// it.
PanelRegistry with_diff_viewer(DiffViewer** made) {
    PanelRegistry panels;
    add_fake(panels, panel::DIFF_COMPONENT, panel::DIFF_CLASS, made);
    return panels;
}

TEST(MainWindowDiffs, CoercionKeepsDiffsAndMapsAndDropsTheRest) {
    FileDiff kept;
    kept.path = "a.txt";
    kept.is_rename = true;
    kept.new_path = "b.txt";
    // Four entries go in: a ready FileDiff, a map, a plain string and an invalid value. The first
    // two come out, in their order. A string is dropped even if it looks like a path.
    const QList<FileDiff> out = detail::_coerce_diffs(
        {QVariant::fromValue(kept), QVariantMap{{"path", "c.txt"}, {"is_delete", true}, {"old_text", "x"}},
         QVariant("src/d.txt"), QVariant()});
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0].new_path, std::optional<std::string>("b.txt"));
    EXPECT_TRUE(out[0].is_rename);
    EXPECT_EQ(out[1].path, "c.txt");
    EXPECT_TRUE(out[1].is_delete);
    EXPECT_EQ(out[1].old_text, "x");
    // A key the map lacks leaves the optional empty; an empty string here would look like a rename
    // to nothing.
    EXPECT_FALSE(out[1].new_path.has_value());
    EXPECT_TRUE(detail::_coerce_diffs({}).isEmpty());
}

TEST(MainWindowDiffs, ProposalsShowInTheViewerAndOneVerdictLogsOnce) {
    Fixture f;
    DiffViewer* viewer = nullptr;
    const PanelRegistry panels = with_diff_viewer(&viewer);
    auto window = f.window(panels);

    approvals(*window).on_diff_proposed(two_diffs());
    // Proposed twice on purpose. The second set must replace the first, giving 2 files and not 4,
    // and must not connect the viewer's signals again, or the one verdict below would be logged
    // twice.
    approvals(*window).on_diff_proposed(two_diffs());
    EXPECT_EQ(viewer->file_count(), 2);
    EXPECT_TRUE(window->is_diff_view_shown());
    EXPECT_EQ(window->status_label()->text(), "2 change(s) proposed");
    EXPECT_EQ(window->status_label()->objectName(), "StatusBusy");

    // No approval request is waiting, so this verdict is the window's own to handle: it logs the
    // paths, leaves the diff view and sets the status.
    emit viewer->accepted({"src/main.c", "README.md"});
    EXPECT_EQ(logs(*window)->findItems("Accepted:", Qt::MatchStartsWith).size(), 1);
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Accepted: ['src/main.c', 'README.md']"));
    EXPECT_FALSE(window->is_diff_view_shown());
    EXPECT_EQ(window->status_label()->text(), "Changes applied");

    approvals(*window).on_diff_proposed(two_diffs());
    emit viewer->rejected({"README.md"});
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Rejected: ['README.md']"));
    EXPECT_FALSE(window->is_diff_view_shown());
    EXPECT_EQ(window->status_label()->text(), "Changes rejected");

    // A placeholder viewer: only a log line, the view stays.
    PanelRegistry none;
    auto bare = f.window(none);
    approvals(*bare).on_diff_proposed(two_diffs());
    // The number entry is dropped before counting, so the line says 2 even though three entries
    // were proposed.
    EXPECT_THAT(texts(logs(*bare)), ::testing::Contains("2 diff(s) proposed (no viewer)."));
    EXPECT_FALSE(bare->is_diff_view_shown());
}

TEST(MainWindowDiffs, TheDiffViewAnswersEditApprovals) {
    const struct {
        const char* name;
        // The viewer's method for the button under test. Each row pairs it with the two things the
        // reply must then report: whether the changes were accepted and which decision was given.
        void (DiffViewer::*press)();
        bool allowed;
        ApprovalDecision stored;
    } cases[] = {
        {"approve", &DiffViewer::approve, true, ApprovalDecision::APPROVE_ONCE},
        {"reject", &DiffViewer::reject, false, ApprovalDecision::DENY},
        {"always", &DiffViewer::always_allow, true, ApprovalDecision::ALWAYS_ALLOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        DiffViewer* viewer = nullptr;
        const PanelRegistry panels = with_diff_viewer(&viewer);
        auto window = f.window(panels);
        window->open_project(qpath(f.alpha));
        int dialogs = 0;
        // Always says yes and counts its calls. In the reject case a request that wrongly came
        // here would be approved, and in all cases the count would give it away.
        window->set_approval_answerer([&](const ApprovalRequest&) {
            ++dialogs;
            ApprovalAnswer once;
            once.decision = ApprovalDecision::APPROVE_ONCE;
            return once;
        });

        approvals(*window).on_diff_proposed(two_diffs());
        // Leaves the diff view after the proposal, so the request below has to bring it back by
        // itself.
        window->show_work_view();
        std::optional<bool> accepted;
        std::optional<ApprovalDecision> decision;
        // The call returns without an answer and the reply stays with the review until a button is
        // pressed. This reply takes the file verdict along with the answer; the plain callback is
        // null.
        approvals(*window).on_approval_requested(
            "apply changes to a.py  [edit]",
            ApprovalReply(request_for(edit_action(CHANGE_SET_TOOL, "apply changes to a.py", "edit")), nullptr,
                          [&](const DiffVerdict& verdict, const ApprovalAnswer& answer) {
                              accepted = verdict.accepted;
                              decision = answer.decision;
                          }));
        EXPECT_FALSE(accepted.has_value()) << "answered before the review";
        EXPECT_TRUE(viewer->is_reviewing());
        EXPECT_TRUE(window->is_diff_view_shown());
        (viewer->*c.press)();
        EXPECT_EQ(accepted, c.allowed);
        EXPECT_EQ(decision, c.stored);
        EXPECT_EQ(dialogs, 0);

        // Other actions keep the dialog while a viewer is present.
        EXPECT_EQ(ask(*window, request_for(deletion_action("x")))->decision, ApprovalDecision::APPROVE_ONCE);
        EXPECT_EQ(dialogs, 1);
    }
}

// Found by accessible name and counted only when visible, since a viewer may hold buttons that its
// present mode hides. Null is thus also a wanted result: it shows that a choice is not offered.
QPushButton* shown_button(QWidget* root, const QString& name) {
    for (auto* b : root->findChildren<QPushButton*>()) {
        if (b->accessibleName() == name && b->isVisible()) return b;
    }
    return nullptr;
}

TEST(MainWindowDiffs, ChangesOnDiskOfferUndoNotAVerdict) {
    Fixture f;
    DiffViewer* viewer = nullptr;
    const PanelRegistry panels = with_diff_viewer(&viewer);
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    window->show();
    window->activateWindow();
    // Without an active window the shortcuts sent further down would not be delivered.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    // Written at full autonomy while the turn goes on.
    emit engine.busyChanged(true);
    // The second argument says that the changes are already on disk. There is nothing left to
    // decide, so the viewer offers Undo in place of Accept and Reject and the status says
    // "applied", not "proposed".
    emit engine.diffProposed(two_diffs(), true);
    EXPECT_TRUE(window->is_diff_view_shown());
    EXPECT_EQ(window->status_label()->text(), "2 change(s) applied");
    EXPECT_EQ(shown_button(viewer, "Accept file"), nullptr);
    EXPECT_EQ(shown_button(viewer, "Reject file"), nullptr);
    QPushButton* undo = shown_button(viewer, "Undo this change");
    ASSERT_NE(undo, nullptr);
    EXPECT_FALSE(undo->isEnabled()) << "the turn's checkpoint is not closed yet";
    // The button was there but disabled; this signal, which names the files shown, enables it
    // while the turn is still running. The end of the turn is not what it waits for.
    emit engine.turnChangesRecorded(7, 0, {"src/main.c", "README.md"});
    EXPECT_TRUE(undo->isEnabled());
    emit engine.busyChanged(false);

    // Escape leaves the diff view; Ctrl+Shift+D brings it back.
    QTest::keyClick(viewer->text_view(), Qt::Key_Escape);
    EXPECT_FALSE(window->is_diff_view_shown());
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(window->is_diff_view_shown());

    // In a review a file's verdict stays in the review; the answer goes back to
    // the chat, and the changes it let through stay off screen.
    window->open_project(qpath(f.alpha));
    // Answers at once whatever reaches the dialog path. If the change set went there by mistake,
    // the test would not hang on a box; the checks that a review is open would fail instead.
    window->set_approval_answerer([](const ApprovalRequest&) {
        ApprovalAnswer once;
        once.decision = ApprovalDecision::APPROVE_ONCE;
        return once;
    });
    emit engine.busyChanged(true);
    emit engine.diffProposed(two_diffs());
    // Declared before the signal, because the reply keeps a reference to it. It stays empty
    // through the partial verdict and both key presses, and is set when Approve is clicked.
    std::optional<bool> answer;
    emit engine.approvalRequested(
        "apply changes to src/main.c, README.md  [edit]",
        ApprovalReply(request_for(edit_action(CHANGE_SET_TOOL, "apply changes to src/main.c, README.md", "edit")),
                      [&](const ApprovalAnswer& given) { answer = given.allowed(); }));
    ASSERT_NE(shown_button(viewer, "Reject file"), nullptr);
    QTest::mouseClick(shown_button(viewer, "Reject file"), Qt::LeftButton);
    // One file of two is rejected, which does not finish the review. Outside a review the same
    // verdict would leave the diff view and set "Changes rejected", as the earlier test shows.
    EXPECT_TRUE(window->is_diff_view_shown());
    EXPECT_TRUE(viewer->is_reviewing());
    EXPECT_NE(window->status_label()->text(), "Changes rejected");
    // Escape during the review leaves it waiting; Ctrl+Shift+D goes back to it.
    QTest::keyClick(viewer->text_view(), Qt::Key_Escape);
    EXPECT_FALSE(window->is_diff_view_shown());
    EXPECT_TRUE(window->status_label()->text().contains("waits for your review"));
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    // The review has kept its state while it was out of sight, so Approve can still answer the
    // original request.
    ASSERT_TRUE(viewer->is_reviewing());
    QTest::mouseClick(shown_button(viewer, "Approve"), Qt::LeftButton);
    EXPECT_EQ(answer, true);
    EXPECT_FALSE(window->is_diff_view_shown());
    emit engine.diffProposed(two_diffs(), true);
    EXPECT_FALSE(window->is_diff_view_shown());
    // The view stays closed, but the viewer has taken over the applied changes, so it no longer
    // holds the answered review.
    EXPECT_TRUE(viewer->is_showing_applied());
    emit engine.busyChanged(false);

    // Escape with a turn running and nothing else to leave stops the turn.
    emit engine.busyChanged(true);
    // Escape was already pressed during this test with a turn running, while the review was on
    // show. That press must have left just the view: the engine is still not cancelled.
    EXPECT_FALSE(engine.is_cancelled());
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(engine.is_cancelled());
}

TEST(MainWindowDiffs, EditApprovalsUseTheDialogWithoutAReviewingViewer) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    QStringList asked;
    window->set_approval_answerer([&](const ApprovalRequest& request) {
        asked << qs(request.action.category);
        // A default-made answer denies, so a test that forgets to choose a decision does not allow
        // anything.
        return ApprovalAnswer{};
    });
    EXPECT_EQ(ask(*window, request_for(edit_action(CHANGE_SET_TOOL, "apply changes to a.py", "edit")))->decision,
              ApprovalDecision::DENY);
    EXPECT_THAT(asked, ::testing::ElementsAre("edit"));
}

TEST(MainWindowDiffs, AnEndedTurnWithdrawsThePendingReview) {
    Fixture f;
    DiffViewer* viewer = nullptr;
    const PanelRegistry panels = with_diff_viewer(&viewer);
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    // The diffs have to come before the request: the review is held over the files the viewer is
    // showing.
    emit engine.diffProposed(two_diffs());
    std::optional<ApprovalDecision> answer;
    emit engine.approvalRequested(
        "apply changes to a.py  [edit]",
        ApprovalReply(request_for(edit_action(CHANGE_SET_TOOL, "apply changes to a.py", "edit")),
                      [&](const ApprovalAnswer& given) { answer = given.decision; }));
    ASSERT_TRUE(viewer->is_reviewing());
    EXPECT_FALSE(answer);
    // The end of a turn stands for any way it can stop with a question open. The reply must still
    // be called, with a denial, so that the asking side is not left waiting and a late click
    // cannot approve a change of a finished turn.
    emit engine.busyChanged(false);
    EXPECT_FALSE(viewer->is_reviewing());
    EXPECT_EQ(answer, ApprovalDecision::DENY);
}


// ---------------------------------------------------------------- sessions and settings

TEST(MainWindowSessions, FirstStartMakesOneSessionAndListsItOnlyAfterAReload) {
    Fixture f;
    // Set before the window is built, because the first session is made then and takes its model
    // from the settings.
    f.settings.model = "bvk-first";
    PanelRegistry panels;
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    ASSERT_TRUE(window->current_session().has_value());
    EXPECT_EQ(window->current_session()->model, std::optional<std::string>("bvk-first"));
    EXPECT_EQ(engine.session_id(), window->current_session()->id);
    EXPECT_EQ(f.db.list_sessions().size(), 1u);
    EXPECT_EQ(find_object<QListWidget>(*window, "SessionsList")->count(), 0);

    // The next start takes the latest session instead of making another.
    auto again = f.window(panels);
    EXPECT_EQ(again->current_session()->id, window->current_session()->id);
    EXPECT_EQ(f.db.list_sessions().size(), 1u);
}

// A chat that cannot be stored (a full disk) is said to the user, who
// stays in the chat on show.
TEST(MainWindowSessions, ANewChatThatCannotBeStoredIsReported) {
    // Declared before the fixture, so it is in place when the database opens and goes away after
    // the database has closed.
    testing::FaultyVfs vfs;
    Fixture f;
    const PanelRegistry panels;
    auto window = f.window(panels);
    const std::string before = window->current_session()->id;
    // The fault lasts for the one click. It is lifted before the checks, so that nothing after it
    // fails for the same reason.
    vfs.set(testing::FaultyVfs::Fault::FULL);
    trigger(*window, "New Chat");
    vfs.set(testing::FaultyVfs::Fault::NONE);
    EXPECT_EQ(window->current_session()->id, before);
    ASSERT_GT(problems(*window)->count(), 0);
    // Just the start is fixed; what follows is the storage error's own wording.
    EXPECT_TRUE(last_text(problems(*window)).startsWith("Could not start a new chat: "))
        << last_text(problems(*window)).toStdString();
}

TEST(MainWindowSessions, NewChatAndActivationMoveTheEngineAndTheChatPanel) {
    Fixture f;
    f.settings.model = "bvk-chat";
    f.settings.autonomy_level = AutonomyLevel::CHAT_ONLY;
    PanelRegistry panels;
    FakeChat* chat = nullptr;
    add_fake(panels, panel::CHAT_COMPONENT, panel::CHAT_CLASS, &chat);
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    const std::string at_start = window->current_session()->id;
    auto* list = find_object<QListWidget>(*window, "SessionsList");

    trigger(*window, "New Chat");
    // A copy, since the window's current session changes further down while this one is still
    // compared with.
    const Session first = *window->current_session();
    EXPECT_EQ(first.title, "New Chat");
    EXPECT_EQ(first.model, std::optional<std::string>("bvk-chat"));
    EXPECT_EQ(first.autonomy_level, AutonomyLevel::CHAT_ONLY);
    EXPECT_FALSE(first.project_id.has_value());
    EXPECT_EQ(engine.session_id(), first.id);
    // The start showed the current chat; New Chat shows the new one.
    EXPECT_THAT(chat->loaded,
                ::testing::ElementsAre(QString::fromStdString(at_start), QString::fromStdString(first.id)));
    EXPECT_EQ(window->status_label()->text(), "New chat");
    // No project open: every session, newest first.
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->data(Qt::UserRole).toString(), QString::fromStdString(first.id));
    EXPECT_EQ(list->item(1)->data(Qt::UserRole).toString(), QString::fromStdString(at_start));

    // In a project the list holds that project's chats only (the empty chat
    // on show became its first).
    window->open_project(qpath(f.alpha));
    // Two chats exist, but the project takes over just the one on show. The chat of the start was
    // not on show, belongs to no project and so is not listed here.
    EXPECT_EQ(list->count(), 1);
    trigger(*window, "New Chat");
    EXPECT_EQ(window->current_session()->project_id, std::optional<std::string>(window->current_project()->id));
    ASSERT_EQ(list->count(), 2);
    // The newest chat is in row 0, so row 1 is the one the project took over. Its id is copied
    // before the click, which may refill the list.
    const QString older = list->item(1)->data(Qt::UserRole).toString();

    emit list->itemClicked(list->item(1));
    EXPECT_EQ(QString::fromStdString(window->current_session()->id), older);
    EXPECT_EQ(engine.session_id(), older.toStdString());
    EXPECT_EQ(chat->loaded.back(), older);

    // A chat deleted meanwhile changes nothing.
    const QString gone = list->item(0)->data(Qt::UserRole).toString();
    f.db.delete_session(gone.toStdString());
    const int loads = chat->loaded.size();
    emit list->itemActivated(list->item(0));
    EXPECT_EQ(QString::fromStdString(window->current_session()->id), older);
    EXPECT_EQ(chat->loaded.size(), loads);

    // Without a database New Chat does nothing.
    Settings settings;
    // Built without a database or an engine. The tool is still there and can be pressed, but there
    // is nowhere to store a session, so none becomes current.
    MainWindow bare(nullptr, settings, nullptr, &panels);
    trigger(bare, "New Chat");
    EXPECT_FALSE(bare.current_session().has_value());
}

TEST(MainWindowChat, AskShowsTheChatAndTheChatsRequestsOpenTheSettings) {
    Fixture f;
    PanelRegistry panels;
    FakeChat* chat = nullptr;
    add_fake(panels, panel::CHAT_COMPONENT, panel::CHAT_CLASS, &chat);
    FakeSettingsDialog* dialog = nullptr;
    add_fake(panels, panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS, &dialog);
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    window->show();
    // The chat is hidden and the diff view put in front, so Ask has to undo both and then give the
    // chat the focus once.
    window->toggle_chat();
    window->show_diff_view();

    trigger(*window, "Ask Brenvik");
    EXPECT_TRUE(chat->isVisible());
    EXPECT_FALSE(window->is_diff_view_shown());
    EXPECT_EQ(chat->focus_calls, 1);

    // "Test connection" opens the dialog with its test under way.
    int tests_when_shown = -1;
    // Called from the dialog's exec(). The wait keeps processing events, so a test that is started
    // only after the dialog has opened is seen too. The starting value of -1 tells a dialog that
    // never opened from one that opened with no test.
    FakeSettingsDialog::answer = [&](FakeSettingsDialog& d) {
        testing::wait_until([&] { return d.tests_started > 0; }, 5000);
        tests_when_shown = d.tests_started;
        return 0;
    };
    emit chat->testConnectionRequested();
    EXPECT_EQ(tests_when_shown, 1);
    FakeSettingsDialog::answer = [&](FakeSettingsDialog& d) {
        tests_when_shown = d.tests_started;
        return 0;
    };
    // The plain request must open the dialog without starting a test, so the count read inside
    // exec() is 0, not 1.
    emit chat->settingsRequested();
    EXPECT_EQ(tests_when_shown, 0);
    FakeSettingsDialog::answer = nullptr;
}

QString settings_file() { return QString::fromStdString(Paths::resolve().config_path().string()); }

// A field of the saved settings file, as text.
QString saved(const char* field) {
    // A missing file, a missing field or a value that is no string gives an empty result, so the
    // caller's comparison fails with a readable message.
    QFile file(settings_file());
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String(field)).toString();
}

TEST(MainWindowSettings, AnAcceptedDialogMovesThePickersWithoutSavingAgain) {
    Fixture f;
    // Clears what an earlier run or test may have left, so that a file found at the end was
    // written here.
    QFile::remove(settings_file());
    PanelRegistry panels;
    FakeSettingsDialog* dialog = nullptr;
    add_fake(panels, panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS, &dialog);
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    auto* model = find_object<QComboBox>(*window, "ModelPicker");
    auto* autonomy = find_object<QComboBox>(*window, "AutonomyPicker");

    // Starts from the live settings and changes two fields, as a user would. The rest comes back
    // as it was.
    const auto edit = [&](FakeSettingsDialog& d) {
        d.edited = f.settings;
        d.edited.model = "bvk-edited";
        d.edited.autonomy_level = AutonomyLevel::CHAT_ONLY;
    };
    FakeSettingsDialog::answer = [&](FakeSettingsDialog& d) {
        edit(d);
        return 0;  // cancelled
    };
    trigger(*window, "Settings");
    // The edits were made in the dialog, but its 0 means cancelled, so they must not reach the
    // live settings.
    EXPECT_NE(f.settings.model, "bvk-edited");

    FakeSettingsDialog::answer = [&](FakeSettingsDialog& d) {
        edit(d);
        return 1;
    };
    trigger(*window, "Settings");
    FakeSettingsDialog::answer = nullptr;
    EXPECT_EQ(f.settings.model, "bvk-edited");
    EXPECT_EQ(model->currentText(), "bvk-edited");
    EXPECT_EQ(autonomy->currentData().toString(), "chat_only");
    EXPECT_EQ(engine.settings()->model, "bvk-edited");
    EXPECT_EQ(engine.settings()->autonomy_level, AutonomyLevel::CHAT_ONLY);
    EXPECT_EQ(window->status_label()->text(), "Settings saved");
    EXPECT_FALSE(QFile::exists(settings_file())) << "the pickers' handlers ran";
}

TEST(MainWindowSettings, AMissingOrBrokenDialogIsReportedInABox) {
    Fixture f;
    PanelRegistry missing;
    PanelRegistry broken;
    // Here the dialog is registered but fails while being made. The exception must stop at the
    // window and its text end up in the box, while the empty registry leads to the fixed message.
    broken.add(panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS,
               [](const PanelCollaborators&, QWidget*) -> QWidget* { throw std::runtime_error("no keyring"); });
    const struct {
        const PanelRegistry* panels;
        const char* text;
    } cases[] = {{&missing, "Settings dialog unavailable."}, {&broken, "Could not open settings:\nno keyring"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto window = f.window(*c.panels);
        QString title, text;
        on_next_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            box->accept();
        });
        trigger(*window, "Settings");
        EXPECT_EQ(title, "Settings");
        EXPECT_EQ(text, c.text);
    }
}

TEST(MainWindowSettings, TypingAModelSavesEachChangeAndClearingSavesNothing) {
    Fixture f;
    PanelRegistry panels;
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    auto* picker = find_object<QComboBox>(*window, "ModelPicker");
    picker->setFocus();
    // Selects and deletes the current model first, so the typed characters are the whole name and
    // not an addition to it.
    QTest::keyClick(picker, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(picker, Qt::Key_Delete);

    QString typed;
    for (const QChar c : QStringLiteral("qx7")) {
        // Removed before each key, so the file's existence shows that this key was saved. The
        // field must then read "q", "qx" and "qx7" in turn.
        QFile::remove(settings_file());
        QTest::keyClicks(picker, QString(c));
        typed += c;
        EXPECT_TRUE(QFile::exists(settings_file())) << typed.toStdString();
        EXPECT_EQ(saved("model"), typed);
    }
    EXPECT_EQ(engine.settings()->model, "qx7");
    EXPECT_EQ(window->status_label()->text(), "Model: qx7");

    QFile::remove(settings_file());
    QTest::keyClick(picker, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(picker, Qt::Key_Delete);
    EXPECT_FALSE(QFile::exists(settings_file()));
    // The cleared field is not taken as a model: the last name typed stays in force and no file is
    // written.
    EXPECT_EQ(f.settings.model, "qx7");

    // A new autonomy level is saved and reaches the engine.
    auto* autonomy = find_object<QComboBox>(*window, "AutonomyPicker");
    // The level is looked up by the value stored with the entry, "chat_only", not by the label
    // "Chat Only" that the status line shows.
    autonomy->setCurrentIndex(autonomy->findData("chat_only"));
    EXPECT_EQ(f.settings.autonomy_level, AutonomyLevel::CHAT_ONLY);
    EXPECT_EQ(saved("autonomy_level"), "chat_only");
    EXPECT_EQ(engine.settings()->autonomy_level, AutonomyLevel::CHAT_ONLY);
    EXPECT_EQ(window->status_label()->text(), "Autonomy: Chat Only");
    EXPECT_EQ(window->status_label()->objectName(), "StatusOk");
    // Leaves no settings file behind for the tests that run after this one.
    QFile::remove(settings_file());
}

// ---------------------------------------------------------------- run and build

// Types the answer into the next command prompt (nullopt cancels it) and
// returns the preset it showed.
std::shared_ptr<QString> answer_prompt(std::optional<QString> answer) {
    // Shared, because the text is written after this function has returned, when the prompt opens.
    // Read it only after the tool was triggered; it stays empty if no prompt came up.
    auto preset = std::make_shared<QString>();
    on_next_modal([preset, answer](QWidget* modal) {
        auto* dialog = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        *preset = dialog->windowTitle() + "|" + dialog->labelText() + "|" + dialog->textValue();
        if (answer) {
            dialog->setTextValue(*answer);
            dialog->accept();
        } else {
            dialog->reject();
        }
    });
    return preset;
}

TEST(MainWindowRun, PresetsFollowTheProjectTypeAndDefaultsAreNotRisky) {
    const struct {
        const char* type;
        const char* run;
        const char* build;
    } table[] = {
        {"python", "python main.py", "python -m build"}, {"node", "npm start", "npm run build"},
        {"rust", "cargo run", "cargo build"},            {"go", "go run .", "go build ./..."},
        {"react", "", ""},                               {"unknown", "", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(UserCommands::default_run_command(row.type), row.run);
        EXPECT_EQ(UserCommands::default_build_command(row.type), row.build);
        // A risky preset would raise the approval question whenever a user just accepts it. The
        // empty presets go through the same check.
        EXPECT_FALSE(CommandRunner::is_risky(row.run));
        EXPECT_FALSE(CommandRunner::is_risky(row.build));
    }

    Fixture f;
    // This file is what marks beta as a Rust project, so the prompts below must offer "cargo run"
    // and "cargo build".
    std::ofstream(f.beta / "Cargo.toml") << "[package]\nname = \"beta\"\n";
    PanelRegistry panels;
    FakeTerminal* terminal = nullptr;
    add_fake(panels, panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS, &terminal);
    auto window = f.window(panels);

    auto shown = answer_prompt(std::nullopt);
    trigger(*window, "Run");  // no project: empty preset; cancelled: nothing runs
    EXPECT_EQ(*shown, "Run command|Command:|");
    window->open_project(qpath(f.beta));
    // The blanks around the command are there to be trimmed: the terminal must receive "cargo run"
    // without them.
    shown = answer_prompt(QString("  cargo run  "));
    trigger(*window, "Run");
    EXPECT_EQ(*shown, "Run command|Command:|cargo run");
    shown = answer_prompt(QString("cargo build"));
    trigger(*window, "Build");
    EXPECT_EQ(*shown, "Build command|Command:|cargo build");
    EXPECT_THAT(terminal->ran, ::testing::ElementsAre("cargo run", "cargo build"));
    EXPECT_EQ(window->status_label()->text(), "Running: cargo build");
    EXPECT_EQ(window->status_label()->objectName(), "StatusBusy");
    EXPECT_EQ(window->bottom_panel()->currentIndex(), 0);

    shown = answer_prompt(QString("   "));  // blank: nothing runs
    trigger(*window, "Run");
    // Still the two commands from before. Neither the blank line nor the cancelled prompt at the
    // start has reached the terminal.
    EXPECT_EQ(terminal->ran.size(), 2);

    terminal->fail = true;
    shown = answer_prompt(QString("cargo test"));
    trigger(*window, "Run");
    EXPECT_EQ(window->status_label()->text(), "Run failed: no shell");
}

TEST(MainWindowRun, ARiskyBuildIsAskedForAndADenialStopsIt) {
    Fixture f;
    PanelRegistry panels;
    FakeTerminal* terminal = nullptr;
    add_fake(panels, panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS, &terminal);
    auto window = f.window(panels);
    QStringList asked;
    window->set_approval_answerer([&](const ApprovalRequest& request) {
        asked << qs(request.action.category + ": " + request.action.text);
        // The default answer is a denial, so the command must stop here and never arrive at the
        // terminal.
        return ApprovalAnswer{};
    });
    answer_prompt(QString("rm -rf dist"));
    trigger(*window, "Build");
    EXPECT_THAT(asked, ::testing::ElementsAre("destructive: rm -rf dist"));
    EXPECT_TRUE(terminal->ran.isEmpty());
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Denied: rm -rf dist"));
    EXPECT_EQ(window->status_label()->text(), "Command denied");
    EXPECT_EQ(window->agent_panel()->build_status->text(), "Building: rm -rf dist");
    EXPECT_EQ(window->agent_panel()->build_status->objectName(), "StatusBusy");
}

// Run, Build and the terminal's typed lines share the user's allows, which
// never cover the agent's commands; a risky line asks unless one covers it.
TEST(MainWindowApprovals, RunBuildAndTheTerminalShareTheUsersAllows) {
    Fixture f;
    CommandRunner runner;
    PanelRegistry builtin;
    // The built-in registry serves just as a source. The real terminal's factory is copied from
    // it, so typed lines take their real way, while the other panels stay out of this test.
    register_builtin_panels(builtin);
    PanelRegistry panels;
    panels.add(panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS,
               builtin.find(panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS)->create);
    auto window = f.window(panels);
    window->open_project(qpath(f.alpha));
    QStringList asked;
    // Read by the answerer on each call, so assigning to it later changes the answer for the
    // questions that follow.
    ApprovalDecision next = ApprovalDecision::ALWAYS_ALLOW;
    window->set_approval_answerer([&](const ApprovalRequest& request) {
        asked << qs(request.action.category + ": " + request.action.text);
        ApprovalAnswer answer;
        answer.decision = next;
        return answer;
    });
    // Commands run in the background on the window's runner, and a new one must not be sent while
    // the last is still running. The result is false after ten seconds, which makes the assertions
    // stop the test.
    const auto wait_idle = [&] {
        return QTest::qWaitFor([&] { return !window->command_runner()->is_running(); }, 10000);
    };
    // Risky by its form but without effect: the file does not exist, and -f keeps rm from failing
    // over that. The question is answered with "always allow", which is what the next step relies
    // on.
    answer_prompt(QString("rm -f gone.txt"));
    trigger(*window, "Build");
    ASSERT_TRUE(wait_idle());
    EXPECT_THAT(asked, ::testing::ElementsAre("destructive: rm -f gone.txt"));

    // The same line typed into the terminal runs without a question.
    auto* input = window->terminal_panel()->findChild<QLineEdit*>();
    ASSERT_NE(input, nullptr);
    const auto type = [&](const QString& line) {
        input->setText(line);
        QTest::keyClick(input, Qt::Key_Return);
        return wait_idle();
    };
    ASSERT_TRUE(type("rm -f gone.txt"));
    EXPECT_EQ(asked.size(), 1);
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Auto-approved (destructive): rm -f gone.txt"));

    next = ApprovalDecision::DENY;
    // The allow covers the line it was given for, not longer lines that begin with it. One more
    // argument makes another command, so it asks again, and this time the answer is no.
    ASSERT_TRUE(type("rm -f gone.txt other.txt"));
    EXPECT_EQ(asked.size(), 2) << "another command asks";
    ASSERT_TRUE(type("ls -la"));
    EXPECT_EQ(asked.size(), 2) << "nothing risky: no question";

    // Reads the same database, for the same project and the same line. The action's origin is all
    // that differs, so `ask` shows that the stored allow is bound to it.
    const ApprovalPolicy policy(&f.db);
    EXPECT_TRUE(policy.check(command_action("run_command", "rm -f gone.txt"), window->current_project()->id).ask)
        << "the user's allow is not the agent's";
}

}  // namespace
}  // namespace brenvik

#include "test_main_window_work.moc"
