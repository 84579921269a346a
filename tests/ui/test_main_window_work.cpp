// The window at work: opening projects and files, saving, and answering the
// agent's approval requests, with a real database and project folders and
// small stand-in panels.

#include "agent/agent_engine.h"
#include "accessible_names.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "ui/approval_dialog.h"
#include "ui/bottom_panel.h"
#include "ui/agent_panel.h"
#include "ui/main_window.h"
#include "ui/panel_contracts.h"
#include "ui/path_text.h"
#include "ui/panels/diff_viewer.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"
#include "workspace/command_runner.h"
#include "workspace/templates_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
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

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

namespace brenvik {

// Stand-ins for the panels, with just the members the window looks for.
class FakeEditor : public QWidget {
    Q_OBJECT
public:
    QStringList opened;
    QStringList calls;
    bool fail = false;
public slots:
    void open_file(const QString& path) {
        if (fail) throw std::runtime_error("not readable");
        opened << path;
    }
    void save() {
        if (fail) throw std::runtime_error("disk full");
        calls << "save";
    }
    void save_active() { calls << "save_active"; }
    QWidget* status_widget() { return file_status; }
signals:
    void saveRequested(const QString& path);

public:
    QLabel* file_status = new QLabel(QStringLiteral("Windows-1252 \u00B7 CRLF"), this);
};

class FakeFileTree : public QWidget {
    Q_OBJECT
public:
    int refreshes = 0;
public slots:
    void refresh() { ++refreshes; }
signals:
    void fileActivated(const QString& path);
};

class FakeTerminal : public QWidget {
    Q_OBJECT
public:
    QStringList ran;
    bool fail = false;
public slots:
    void run(const QString& command) {
        if (fail) throw std::runtime_error("no shell");
        ran << command;
    }
};

class FakeWizard : public QWidget {
    Q_OBJECT
public:
    QString creates;
public slots:
    int exec() {
        emit projectCreated(creates);
        return 1;
    }
signals:
    void projectCreated(const QString& root);
};

class FakeChat : public QWidget {
    Q_OBJECT
public:
    QStringList loaded;
    int focus_calls = 0;
public slots:
    void load_session(const QString& id) { loaded << id; }
    void focus_input() { ++focus_calls; }
signals:
    void settingsRequested();
    void testConnectionRequested();
};

// Answers exec() through `answer`, which may edit the result first.
class FakeSettingsDialog : public QWidget {
    Q_OBJECT
public:
    static inline std::function<int(FakeSettingsDialog&)> answer;
    Settings edited;
    int tests_started = 0;
public slots:
    int exec() { return answer ? answer(*this) : 0; }
    brenvik::Settings result_settings() const { return edited; }
    void test_connection() { ++tests_started; }
};

namespace {

using testing::TempDir;
using testing::find_object;
namespace fs = std::filesystem;

// Calls `answer` on the next modal box once it shows.
void on_next_modal(std::function<void(QWidget*)> answer) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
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

QListWidget* logs(MainWindow& window) { return window.bottom_panel()->findChild<QListWidget*>("LogsList"); }
QListWidget* problems(MainWindow& window) { return window.bottom_panel()->findChild<QListWidget*>("ProblemsList"); }

struct Fixture {
    Fixture() : db(data.path() / "studio.db") {
        fs::create_directories(alpha);
        fs::create_directories(beta);
        std::ofstream(alpha / "main.py") << "print('hi')\n";
    }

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

TEST(MainWindowProjects, OpeningAFolderTellsEveryCollaborator) {
    Fixture f;
    PanelRegistry panels;
    FakeFileTree* tree = nullptr;
    add_fake(panels, panel::FILE_TREE_COMPONENT, panel::FILE_TREE_CLASS, &tree);
    auto window = f.window(panels);
    QSignalSpy changed(window.get(), &MainWindow::projectChanged);

    window->open_project(qpath(f.alpha));

    ASSERT_TRUE(window->current_project().has_value());
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Brenvik Studio Qt \u2014 alpha"));
    EXPECT_EQ(window->status_label()->text(), "Opened alpha");
    EXPECT_EQ(window->command_runner()->cwd(), f.alpha.string());
    EXPECT_NE(window->git_service(), nullptr);
    EXPECT_EQ(tree->refreshes, 1);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), qpath(f.alpha));
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Project opened: " + qpath(f.alpha)));

    // The projects list names each project and opens it on a click, every click.
    window->open_project(qpath(f.beta));
    EXPECT_THAT(texts(find_object<QListWidget>(*window, "ProjectsList")), ::testing::UnorderedElementsAre("alpha", "beta"));
    QListWidgetItem* alpha_item = find_object<QListWidget>(*window, "ProjectsList")->findItems("alpha", Qt::MatchExactly).front();
    EXPECT_EQ(alpha_item->data(Qt::UserRole).toString(), qpath(f.alpha));
    changed.clear();
    for (int click = 1; click <= 2; ++click) {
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
    on_next_modal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        box_title = box->windowTitle();
        box_text = box->text();
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        box->reject();
    });
    window->open_project(missing);

    EXPECT_EQ(box_title, "Open Project");
    EXPECT_TRUE(box_text.startsWith("Could not open project:\n")) << box_text.toStdString();
    const QString error = box_text.mid(QStringLiteral("Could not open project:\n").size());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(window->status_label()->text(), "Open project failed: " + error);
    EXPECT_EQ(window->status_label()->objectName(), "StatusError");
    EXPECT_EQ(window->current_project()->name, "alpha");
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Brenvik Studio Qt \u2014 alpha"));
    EXPECT_EQ(find_object<QListWidget>(*window, "ProjectsList")->count(), 1);
}

TEST(MainWindowProjects, OpenAndNewProjectAskForAFolderOrUseTheWizard) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    QStringList asked;
    QString answer;
    window->set_folder_chooser([&](const QString& title) {
        asked << title;
        return answer;
    });

    window->on_open_project();  // cancelled
    EXPECT_FALSE(window->current_project().has_value());
    answer = qpath(f.alpha);
    window->on_open_project();
    EXPECT_EQ(window->current_project()->name, "alpha");
    answer = qpath(f.beta);
    window->on_new_project();  // no wizard: the plain folder choice
    EXPECT_EQ(window->current_project()->name, "beta");
    EXPECT_THAT(asked, ::testing::ElementsAre("Open Project", "Open Project", "New Project Folder"));

    // With a wizard, the project it creates is opened and no folder is asked.
    FakeWizard* wizard = nullptr;
    window->set_templates_dir(qpath(f.projects.path() / "starters"));
    panels.add(panel::WIZARD_COMPONENT, panel::WIZARD_CLASS, [&](const PanelCollaborators& with, QWidget* parent) {
        EXPECT_EQ(with.templates_service->templates_dir(), f.projects.path() / "starters");
        wizard = new FakeWizard;
        wizard->setParent(parent);
        wizard->creates = qpath(f.alpha);
        return wizard;
    });
    asked.clear();
    window->on_new_project();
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
    window->show_diff_view();

    emit tree->fileActivated("src/main.py");
    EXPECT_THAT(editor->opened, ::testing::ElementsAre("src/main.py"));
    EXPECT_FALSE(window->is_diff_view_shown());

    editor->fail = true;
    emit tree->fileActivated("locked.bin");
    EXPECT_EQ(window->status_label()->text(), "Open failed: not readable");
    EXPECT_EQ(window->status_label()->objectName(), "StatusError");
    emit tree->fileActivated(path_text("bad\xFFname.bin"));
    EXPECT_THAT(texts(problems(*window)),
                ::testing::ElementsAre("locked.bin: not readable", "bad\\xffname.bin: not readable"));
    // The editor's file status sits in the window's status bar.
    EXPECT_EQ(editor->file_status->parentWidget(), window->statusBar());

    // Without an editor the activation is only logged.
    PanelRegistry none;
    auto bare = f.window(none);
    bare->open_file_in_editor("notes.md");
    EXPECT_THAT(texts(logs(*bare)), ::testing::Contains("Activate file: notes.md"));
}

TEST(MainWindowFiles, SaveCallsTheFirstSaveMethodAndReportsTheOutcome) {
    Fixture f;
    PanelRegistry panels;
    FakeEditor* editor = nullptr;
    add_fake(panels, panel::EDITOR_COMPONENT, panel::EDITOR_CLASS, &editor);
    auto window = f.window(panels);

    window->on_save();  // save() comes before save_active()
    EXPECT_THAT(editor->calls, ::testing::ElementsAre("save"));
    EXPECT_EQ(window->status_label()->text(), "Saved");

    editor->fail = true;
    window->on_save();
    EXPECT_EQ(window->status_label()->text(), "Save failed: disk full");
    EXPECT_EQ(window->status_label()->objectName(), "StatusError");

    emit editor->saveRequested("src/app.py");
    EXPECT_EQ(window->status_label()->text(), "Saved src/app.py");
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Saved src/app.py"));

    PanelRegistry none;
    auto bare = f.window(none);
    bare->on_save();
    EXPECT_EQ(bare->status_label()->text(), "Nothing to save");
    EXPECT_EQ(bare->status_label()->objectName(), "StatusOk");
}

// ---------------------------------------------------------------- approvals

TEST(ApprovalDialogBox, TextsButtonsAndDecisions) {
    ApprovalDialog dialog("rm -rf build", "destructive");
    EXPECT_EQ(dialog.windowTitle(), "Approval required");
    EXPECT_EQ(dialog.icon(), QMessageBox::Warning);
    EXPECT_EQ(dialog.text(), "Brenvik wants to run this command / action:");
    EXPECT_EQ(dialog.informativeText(),
              "rm -rf build\n\nCategory: destructive\n\n"
              "Approve once, deny, or always allow this category for this project.");
    EXPECT_THAT(testing::unnamed_interactive(&dialog), ::testing::IsEmpty());
    const QList<QAbstractButton*> buttons = dialog.buttons();
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_EQ(dialog.buttonRole(dialog.approve_button()), QMessageBox::AcceptRole);
    EXPECT_EQ(dialog.buttonRole(dialog.always_button()), QMessageBox::YesRole);
    EXPECT_EQ(dialog.buttonRole(dialog.deny_button()), QMessageBox::RejectRole);
    EXPECT_EQ(dialog.approve_button()->text(), "Approve once");
    EXPECT_EQ(dialog.always_button()->text(), "Always allow");
    EXPECT_EQ(dialog.deny_button()->text(), "Deny");
    EXPECT_EQ(static_cast<QAbstractButton*>(dialog.defaultButton()), dialog.deny_button());
    EXPECT_EQ(dialog.decision(), ApprovalDecision::DENY);

    const struct {
        const char* name;
        std::function<void(ApprovalDialog&)> answer;
        ApprovalDecision expected;
    } cases[] = {
        {"approve once", [](ApprovalDialog& d) { d.approve_button()->click(); }, ApprovalDecision::APPROVE_ONCE},
        {"always allow", [](ApprovalDialog& d) { d.always_button()->click(); }, ApprovalDecision::ALWAYS_ALLOW},
        {"escape", [](ApprovalDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, ApprovalDecision::DENY},
        {"return on the default", [](ApprovalDialog& d) { QTest::keyClick(&d, Qt::Key_Return); },
         ApprovalDecision::DENY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApprovalDialog box("apply changes to a.py", "edit");
        on_next_modal([&](QWidget*) { c.answer(box); });
        box.exec();
        EXPECT_EQ(box.decision(), c.expected);
    }
}

// One approval request as the engine sends it; the answer it got.
std::optional<bool> ask(MainWindow& window, const QString& text) {
    std::optional<bool> answer;
    window._on_approval_requested(text, ApprovalReply([&](bool allowed, bool always) {
                                      EXPECT_FALSE(always) << "the window stores answers itself";
                                      answer = allowed;
                                  }));
    return answer;
}

TEST(MainWindowApprovals, TheEnginesCategoryIsShownUsedAndStored) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    window->open_project(qpath(f.alpha));
    struct Asked {
        QString action, category;
    };
    std::vector<Asked> asked;
    ApprovalDecision next = ApprovalDecision::APPROVE_ONCE;
    window->set_approval_answerer([&](const QString& action, const QString& category) {
        asked.push_back({action, category});
        return next;
    });

    const struct {
        const char* text;
        const char* action;
        const char* category;
    } cases[] = {
        {"delete file x  [destructive]", "delete file x", "destructive"},
        {"apply changes to a.py  [edit]", "apply changes to a.py", "edit"},
        {"run: npm test  [general]", "run: npm test", "general"},
        // Without a known suffix the text itself is classified.
        {"rm -rf dist", "rm -rf dist", "destructive"},
        {"note [draft]", "note [draft]", "general"},
        {"tidy up  [cleanup]", "tidy up  [cleanup]", "general"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        asked.clear();
        EXPECT_EQ(ask(*window, c.text), true);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].action, c.action);
        EXPECT_EQ(asked[0].category, c.category);
    }
    const auto rows = f.db.list_command_approvals(window->current_project()->id);
    ASSERT_EQ(rows.size(), std::size(cases));
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const CommandApproval& row) {
        return row.command == "delete file x" && row.category == "destructive" &&
               row.decision == ApprovalDecision::APPROVE_ONCE && !row.always;
    }));
}

TEST(MainWindowApprovals, AlwaysAllowingAGeneralRequestLetsNoDeletionThrough) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    window->open_project(qpath(f.alpha));
    QStringList asked;
    ApprovalDecision next = ApprovalDecision::ALWAYS_ALLOW;
    window->set_approval_answerer([&](const QString& action, const QString& category) {
        asked << category + ": " + action;
        return next;
    });

    EXPECT_EQ(ask(*window, "run: make lint  [general]"), true);
    // The former hole: this deletion classified as "general" and passed unasked.
    next = ApprovalDecision::DENY;
    EXPECT_EQ(ask(*window, "delete file src/core.py  [destructive]"), false);
    EXPECT_THAT(asked, ::testing::ElementsAre("general: run: make lint", "destructive: delete file src/core.py"));

    // A later general request passes with the logged line; another project asks again.
    EXPECT_EQ(ask(*window, "run: make docs  [general]"), true);
    EXPECT_EQ(asked.size(), 2);
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Auto-approved (general): run: make docs"));
    window->open_project(qpath(f.beta));
    EXPECT_EQ(ask(*window, "run: make docs  [general]"), false);
    EXPECT_EQ(asked.size(), 3);

    // Every answer is history; only the "always" one opens the gate.
    std::vector<CommandApproval> rows = f.db.list_command_approvals();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const CommandApproval& r) { return r.always; }), 1);
    EXPECT_FALSE(f.db.find_always_allow("destructive", window->current_project()->id));
}

TEST(MainWindowApprovals, EscapeInTheDialogDeniesAndIsStored) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    window->open_project(qpath(f.alpha));
    QString shown;
    on_next_modal([&](QWidget* modal) {
        auto* dialog = qobject_cast<ApprovalDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        shown = dialog->informativeText();
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    EXPECT_EQ(ask(*window, "delete file x  [destructive]"), false);
    EXPECT_TRUE(shown.startsWith("delete file x\n\nCategory: destructive\n")) << shown.toStdString();
    const auto rows = f.db.list_command_approvals(window->current_project()->id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].decision, ApprovalDecision::DENY);
    EXPECT_FALSE(rows[0].always);
}

TEST(MainWindowEngine, ProgressSignalsReachTheDocksAndStatusLine) {
    Fixture f;
    PanelRegistry panels;
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);

    emit engine.toolCallStarted(QVariantMap{{"name", "read_file"}, {"status", "running"}});
    EXPECT_EQ(window->status_label()->text(), "Tool: read_file");
    EXPECT_EQ(window->status_label()->objectName(), "StatusBusy");
    emit engine.planReady(QVariantList{QVariantMap{{"title", "a"}}, QVariantMap{{"title", "b"}}});
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Plan ready: 2 steps"));
    emit engine.busyChanged(true);
    EXPECT_EQ(window->status_label()->text(), QString::fromUtf8("Agent working\u2026"));
    emit engine.errorOccurred("model unreachable");
    EXPECT_EQ(window->status_label()->objectName(), "StatusError");
    EXPECT_THAT(texts(problems(*window)), ::testing::Contains("model unreachable"));
    emit engine.busyChanged(false);
    EXPECT_EQ(window->status_label()->text(), "Ready");
    EXPECT_EQ(window->status_label()->objectName(), "StatusOk");
}


// ---------------------------------------------------------------- diffs

QVariantList two_diffs() {
    return QVariantList{QVariantMap{{"path", "src/main.c"}, {"old_text", "a\n"}, {"new_text", "b\n"}},
                        QVariantMap{{"path", "README.md"}, {"new_text", "hello\n"}, {"is_new", true}},
                        QVariant(42)};
}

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
    const QList<FileDiff> out = _coerce_diffs(
        {QVariant::fromValue(kept), QVariantMap{{"path", "c.txt"}, {"is_delete", true}, {"old_text", "x"}},
         QVariant("src/d.txt"), QVariant()});
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0].new_path, std::optional<std::string>("b.txt"));
    EXPECT_TRUE(out[0].is_rename);
    EXPECT_EQ(out[1].path, "c.txt");
    EXPECT_TRUE(out[1].is_delete);
    EXPECT_EQ(out[1].old_text, "x");
    EXPECT_FALSE(out[1].new_path.has_value());
    EXPECT_TRUE(_coerce_diffs({}).isEmpty());
}

TEST(MainWindowDiffs, ProposalsShowInTheViewerAndOneVerdictLogsOnce) {
    Fixture f;
    DiffViewer* viewer = nullptr;
    const PanelRegistry panels = with_diff_viewer(&viewer);
    auto window = f.window(panels);

    window->_on_diff_proposed(two_diffs());
    window->_on_diff_proposed(two_diffs());
    EXPECT_EQ(viewer->file_count(), 2);
    EXPECT_TRUE(window->is_diff_view_shown());
    EXPECT_EQ(window->status_label()->text(), "2 change(s) proposed");
    EXPECT_EQ(window->status_label()->objectName(), "StatusBusy");

    emit viewer->accepted({"src/main.c", "README.md"});
    EXPECT_EQ(logs(*window)->findItems("Accepted:", Qt::MatchStartsWith).size(), 1);
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Accepted: ['src/main.c', 'README.md']"));
    EXPECT_FALSE(window->is_diff_view_shown());
    EXPECT_EQ(window->status_label()->text(), "Changes applied");

    window->_on_diff_proposed(two_diffs());
    emit viewer->rejected({"README.md"});
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Rejected: ['README.md']"));
    EXPECT_FALSE(window->is_diff_view_shown());
    EXPECT_EQ(window->status_label()->text(), "Changes rejected");

    // A placeholder viewer: only a log line, the view stays.
    PanelRegistry none;
    auto bare = f.window(none);
    bare->_on_diff_proposed(two_diffs());
    EXPECT_THAT(texts(logs(*bare)), ::testing::Contains("2 diff(s) proposed (no viewer)."));
    EXPECT_FALSE(bare->is_diff_view_shown());
}

TEST(MainWindowDiffs, TheDiffViewAnswersEditApprovals) {
    const struct {
        const char* name;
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
        window->set_approval_answerer([&](const QString&, const QString&) {
            ++dialogs;
            return ApprovalDecision::APPROVE_ONCE;
        });

        window->_on_diff_proposed(two_diffs());
        window->show_work_view();
        std::optional<bool> answer;
        window->_on_approval_requested("apply changes to a.py  [edit]",
                                       ApprovalReply([&](bool allowed, bool) { answer = allowed; }));
        EXPECT_FALSE(answer.has_value()) << "answered before the review";
        EXPECT_TRUE(viewer->is_reviewing());
        EXPECT_TRUE(window->is_diff_view_shown());
        (viewer->*c.press)();
        EXPECT_EQ(answer, c.allowed);
        EXPECT_EQ(dialogs, 0);
        const auto rows = f.db.list_command_approvals(window->current_project()->id);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].command, "apply changes to a.py");
        EXPECT_EQ(rows[0].category, "edit");
        EXPECT_EQ(rows[0].decision, c.stored);
        EXPECT_EQ(rows[0].always, c.stored == ApprovalDecision::ALWAYS_ALLOW);

        // Other categories keep the dialog while a viewer is present.
        EXPECT_EQ(ask(*window, "delete file x  [destructive]"), true);
        EXPECT_EQ(dialogs, 1);
    }
}

TEST(MainWindowDiffs, EditApprovalsUseTheDialogWithoutAReviewingViewer) {
    Fixture f;
    PanelRegistry panels;
    auto window = f.window(panels);
    QStringList asked;
    window->set_approval_answerer([&](const QString&, const QString& category) {
        asked << category;
        return ApprovalDecision::DENY;
    });
    EXPECT_EQ(ask(*window, "apply changes to a.py  [edit]"), false);
    EXPECT_THAT(asked, ::testing::ElementsAre("edit"));
}

TEST(MainWindowDiffs, AnEndedTurnWithdrawsThePendingReview) {
    Fixture f;
    DiffViewer* viewer = nullptr;
    const PanelRegistry panels = with_diff_viewer(&viewer);
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    emit engine.diffProposed(two_diffs());
    std::optional<bool> answer;
    window->_on_approval_requested("apply changes to a.py  [edit]",
                                   ApprovalReply([&](bool allowed, bool) { answer = allowed; }));
    ASSERT_TRUE(viewer->is_reviewing());
    emit engine.busyChanged(false);
    EXPECT_FALSE(viewer->is_reviewing());
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(f.db.list_command_approvals().empty());
}


// ---------------------------------------------------------------- sessions and settings

TEST(MainWindowSessions, FirstStartMakesOneSessionAndListsItOnlyAfterAReload) {
    Fixture f;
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

    window->on_new_chat();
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

    // In a project the list holds that project's chats only.
    window->open_project(qpath(f.alpha));
    EXPECT_EQ(list->count(), 0);
    window->on_new_chat();
    EXPECT_EQ(window->current_session()->project_id, std::optional<std::string>(window->current_project()->id));
    window->on_new_chat();
    ASSERT_EQ(list->count(), 2);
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
    MainWindow bare(nullptr, settings, nullptr, &panels);
    bare.on_new_chat();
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
    window->toggle_chat();
    window->show_diff_view();

    window->on_ask_brenvik();
    EXPECT_TRUE(chat->isVisible());
    EXPECT_FALSE(window->is_diff_view_shown());
    EXPECT_EQ(chat->focus_calls, 1);

    // "Test connection" opens the dialog with its test under way.
    int tests_when_shown = -1;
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
    emit chat->settingsRequested();
    EXPECT_EQ(tests_when_shown, 0);
    FakeSettingsDialog::answer = nullptr;
}

QString settings_file() { return QString::fromStdString(Paths::resolve().config_path().string()); }

// A field of the saved settings file, as text.
QString saved(const char* field) {
    QFile file(settings_file());
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String(field)).toString();
}

TEST(MainWindowSettings, AnAcceptedDialogMovesThePickersWithoutSavingAgain) {
    Fixture f;
    QFile::remove(settings_file());
    PanelRegistry panels;
    FakeSettingsDialog* dialog = nullptr;
    add_fake(panels, panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS, &dialog);
    AgentEngine engine(f.settings);
    auto window = f.window(panels, &engine);
    auto* model = find_object<QComboBox>(*window, "ModelPicker");
    auto* autonomy = find_object<QComboBox>(*window, "AutonomyPicker");

    const auto edit = [&](FakeSettingsDialog& d) {
        d.edited = f.settings;
        d.edited.model = "bvk-edited";
        d.edited.autonomy_level = AutonomyLevel::CHAT_ONLY;
    };
    FakeSettingsDialog::answer = [&](FakeSettingsDialog& d) {
        edit(d);
        return 0;  // cancelled
    };
    window->on_settings();
    EXPECT_NE(f.settings.model, "bvk-edited");

    FakeSettingsDialog::answer = [&](FakeSettingsDialog& d) {
        edit(d);
        return 1;
    };
    window->on_settings();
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
        window->on_settings();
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
    QTest::keyClick(picker, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(picker, Qt::Key_Delete);

    QString typed;
    for (const QChar c : QStringLiteral("qx7")) {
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
    EXPECT_EQ(f.settings.model, "qx7");

    // A new autonomy level is saved and reaches the engine.
    auto* autonomy = find_object<QComboBox>(*window, "AutonomyPicker");
    autonomy->setCurrentIndex(autonomy->findData("chat_only"));
    EXPECT_EQ(f.settings.autonomy_level, AutonomyLevel::CHAT_ONLY);
    EXPECT_EQ(saved("autonomy_level"), "chat_only");
    EXPECT_EQ(engine.settings()->autonomy_level, AutonomyLevel::CHAT_ONLY);
    EXPECT_EQ(window->status_label()->text(), "Autonomy: Chat Only");
    EXPECT_EQ(window->status_label()->objectName(), "StatusOk");
    QFile::remove(settings_file());
}

// ---------------------------------------------------------------- run and build

// Types the answer into the next command prompt (nullopt cancels it) and
// returns the preset it showed.
std::shared_ptr<QString> answer_prompt(std::optional<QString> answer) {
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
        EXPECT_EQ(MainWindow::default_run_command(row.type), row.run);
        EXPECT_EQ(MainWindow::default_build_command(row.type), row.build);
        EXPECT_FALSE(CommandRunner::is_risky(row.run));
        EXPECT_FALSE(CommandRunner::is_risky(row.build));
    }

    Fixture f;
    std::ofstream(f.beta / "Cargo.toml") << "[package]\nname = \"beta\"\n";
    PanelRegistry panels;
    FakeTerminal* terminal = nullptr;
    add_fake(panels, panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS, &terminal);
    auto window = f.window(panels);

    auto shown = answer_prompt(std::nullopt);
    window->on_run();  // no project: empty preset; cancelled: nothing runs
    EXPECT_EQ(*shown, "Run command|Command:|");
    window->open_project(qpath(f.beta));
    shown = answer_prompt(QString("  cargo run  "));
    window->on_run();
    EXPECT_EQ(*shown, "Run command|Command:|cargo run");
    shown = answer_prompt(QString("cargo build"));
    window->on_build();
    EXPECT_EQ(*shown, "Build command|Command:|cargo build");
    EXPECT_THAT(terminal->ran, ::testing::ElementsAre("cargo run", "cargo build"));
    EXPECT_EQ(window->status_label()->text(), "Running: cargo build");
    EXPECT_EQ(window->status_label()->objectName(), "StatusBusy");
    EXPECT_EQ(window->bottom_panel()->currentIndex(), 0);

    shown = answer_prompt(QString("   "));  // blank: nothing runs
    window->on_run();
    EXPECT_EQ(terminal->ran.size(), 2);

    terminal->fail = true;
    shown = answer_prompt(QString("cargo test"));
    window->on_run();
    EXPECT_EQ(window->status_label()->text(), "Run failed: no shell");
}

TEST(MainWindowRun, ARiskyBuildIsAskedForAndADenialStopsIt) {
    Fixture f;
    PanelRegistry panels;
    FakeTerminal* terminal = nullptr;
    add_fake(panels, panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS, &terminal);
    auto window = f.window(panels);
    QStringList asked;
    window->set_approval_answerer([&](const QString& action, const QString& category) {
        asked << category + ": " + action;
        return ApprovalDecision::DENY;
    });
    answer_prompt(QString("rm -rf dist"));
    window->on_build();
    EXPECT_THAT(asked, ::testing::ElementsAre("destructive: rm -rf dist"));
    EXPECT_TRUE(terminal->ran.isEmpty());
    EXPECT_THAT(texts(logs(*window)), ::testing::Contains("Denied: rm -rf dist"));
    EXPECT_EQ(window->status_label()->text(), "Command denied");
    EXPECT_EQ(window->agent_panel()->build_status->text(), "Building: rm -rf dist");
    EXPECT_EQ(window->agent_panel()->build_status->objectName(), "StatusBusy");
}

}  // namespace
}  // namespace brenvik

#include "test_main_window_work.moc"
