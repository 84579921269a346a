// The main window shell: layout, pickers, status line and placeholders, with
// no engine, no database and no panel built in.

#include "accessible_names.h"
#include "ui/agent_panel.h"
#include "ui/bottom_panel.h"
#include "ui/main_window.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>

#include <memory>

namespace brenvik {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::find_object;

// Builds the main window with null collaborators and an empty panel registry, then checks its
// parts by object name and accessor: the placeholders, the pickers, the toolbar, the status line
// and the settings notice. The registry is static because the window receives a pointer to it and
// lives on after make_window returns. Settings come by reference and the window writes the user's
// choice of model back into them, so the tests declare their settings before the window and set
// the starting values before building it.
std::unique_ptr<MainWindow> make_window(Settings& settings) {
    static const PanelRegistry no_panels;
    return std::make_unique<MainWindow>(nullptr, settings, nullptr, &no_panels);
}

// Gives the texts in findChildren order, which the placeholder test relies on to see the title
// before the note.
QStringList label_texts(const QWidget* root) {
    QStringList texts;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        texts << label->text();
    }
    return texts;
}

QStringList items(const QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i) {
        texts << combo->itemText(i);
    }
    return texts;
}

TEST(MainWindowShell, BuildsWithoutAnyCollaboratorOrPanel) {
    Settings settings;
    auto window = make_window(settings);

    EXPECT_EQ(window->windowTitle(), "Brenvik Studio Qt");
    // Computed from the screen in use, so the check holds for whatever size the platform gives.
    EXPECT_EQ(window->size(), MainWindow::initial_size(window->screen()->availableGeometry().size()));
    EXPECT_EQ(window->status_label()->text(), "Ready");
    EXPECT_EQ(window->status_label()->objectName(), "StatusOk");

    const struct {
        QWidget* place;
        const char* title;
        const char* note;
    } placeholders[] = {
        {window->editor_panel(), "Editor", "Open a project to edit files."},
        {window->chat_panel(), "Ask Brenvik", "Agent engine not available."},
        {window->diff_viewer(), "Diff", "No pending changes."},
        {window->file_tree_panel(), "Files", "Open a project."},
        {window->terminal_panel(), "Terminal", "Command runner unavailable."},
    };
    for (const auto& expected : placeholders) {
        SCOPED_TRACE(expected.title);
        ASSERT_NE(expected.place, nullptr);
        // Exactly two labels are allowed, so an extra label in this place fails here.
        EXPECT_THAT(label_texts(expected.place), ElementsAre(expected.title, expected.note));
        EXPECT_EQ(expected.place->findChild<QLabel*>()->objectName(), "SectionHeader");
    }

    // The work view: editor and chat side by side, diff on the second page.
    auto* stack = qobject_cast<QStackedWidget*>(window->centralWidget());
    ASSERT_NE(stack, nullptr);
    EXPECT_FALSE(window->is_diff_view_shown());
    // The splitter sits in a container page, so the page is compared with the splitter's parent,
    // not with the splitter.
    EXPECT_EQ(stack->widget(0), find_object<QSplitter>(*window, "CenterSplit")->parentWidget());
    EXPECT_EQ(stack->widget(1), window->diff_viewer());
    EXPECT_EQ(find_object<QSplitter>(*window, "CenterSplit")->widget(0), window->editor_panel());
    EXPECT_EQ(find_object<QSplitter>(*window, "CenterSplit")->widget(1), window->chat_panel());
    EXPECT_EQ(window->bottom_panel()->widget(0), window->terminal_panel());

    // Nothing is known without a database.
    EXPECT_EQ(find_object<QListWidget>(*window, "ProjectsList")->count(), 0);
    EXPECT_EQ(find_object<QListWidget>(*window, "SessionsList")->count(), 0);
    EXPECT_FALSE(window->current_session().has_value());
}

// The rows agree with taking 16 off the width and 48 off the height, then keeping the result
// between 640x480 and 1280x800: 1366x740 gives 1350x692, and the width is cut to 1280; 320x240
// gives 304x192, which is raised to 640x480. The function is static, so no window is built.
TEST(MainWindowShell, StartsWithinTheScreen) {
    const struct {
        QSize available;
        QSize expected;
    } cases[] = {
        {{2560, 1400}, MainWindow::PREFERRED_SIZE},
        {{1400, 1050}, {1280, 800}},
        {{1366, 740}, {1280, 692}},  // a 1366x768 laptop less its panel
        {{800, 600}, {784, 552}},
        {{320, 240}, {640, 480}},  // never smaller than usable
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MainWindow::initial_size(c.available), c.expected) << c.available.width() << "x" << c.available.height();
    }
}

TEST(MainWindowShell, StylesheetObjectNamesArePresent) {
    Settings settings;
    auto window = make_window(settings);
    // findChild looks at descendants, so the window's own name is checked apart from the loop.
    EXPECT_EQ(window->objectName(), "MainWindow");
    // A stylesheet picks widgets by object name, and a renamed one would lose its style without an
    // error. Searching for QWidget lets one loop match docks, lists and labels alike.
    for (const char* name : {"CenterSplit", "TopToolBar", "ModelPicker", "AutonomyPicker", "Sidebar", "BrandTitle",
                             "SectionHeader", "ProjectsList", "SessionsList", "EcosystemLink", "SidebarDock",
                             "RightDock", "RightPanel", "PlanList", "ToolCallList", "BottomDock", "BottomPanel",
                             "ProblemsList", "LogsList"}) {
        EXPECT_NE(window->findChild<QWidget*>(name), nullptr) << name;
    }
    EXPECT_FALSE(find_object<QDockWidget>(*window, "SidebarDock")->features().testFlag(QDockWidget::DockWidgetClosable));
    EXPECT_EQ(window->dockWidgetArea(find_object<QDockWidget>(*window, "SidebarDock")), Qt::LeftDockWidgetArea);
    EXPECT_EQ(window->dockWidgetArea(find_object<QDockWidget>(*window, "RightDock")), Qt::RightDockWidgetArea);
    EXPECT_EQ(window->dockWidgetArea(find_object<QDockWidget>(*window, "BottomDock")), Qt::BottomDockWidgetArea);
}

TEST(MainWindowShell, ToolbarActionsInOrderWithShortcuts) {
    Settings settings;
    auto window = make_window(settings);
    QStringList texts;
    QStringList shortcuts;
    // Separators go into texts as a bar but not into shortcuts, so the first list has thirteen
    // entries and the second nine. An action without text, such as the one addWidget makes for an
    // embedded widget, is skipped.
    for (QAction* action : find_object<QToolBar>(*window, "TopToolBar")->actions()) {
        if (action->isSeparator()) {
            texts << "|";
        } else if (!action->text().isEmpty()) {
            texts << action->text();
            shortcuts << action->shortcut().toString();
        }
    }
    EXPECT_THAT(texts, ElementsAre("New Project", "Open Project", "|", "New Chat", "Save", "|", "Run", "Build", "|",
                                   "Ask Brenvik", "Undo last agent turn", "|", "Settings"));
    // The empty entry is Ask Brenvik, which has no shortcut; it is kept so that the others stay in
    // step with their actions.
    EXPECT_THAT(shortcuts,
                ElementsAre("Ctrl+Shift+N", "Ctrl+O", "Ctrl+N", "Ctrl+S", "Ctrl+R", "Ctrl+B", "", "Ctrl+Alt+Z", "Ctrl+,"));
}

TEST(MainWindowShell, ModelPickerOrder) {
    // The configured model comes first and is listed once, with the known ones after it: bvk-large
    // moves ahead of bvk-small, and my-own-model is added in front of both. With no model set, the
    // first known one becomes current.
    const struct {
        const char* model;
        std::vector<QString> listed;
        QString current;
    } cases[] = {
        {"bvk-large", {"bvk-large", "bvk-small"}, "bvk-large"},
        {"my-own-model", {"my-own-model", "bvk-small", "bvk-large"}, "my-own-model"},
        {"", {"bvk-small", "bvk-large"}, "bvk-small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Settings settings;
        settings.model = c.model;
        auto window = make_window(settings);
        const auto* picker = find_object<QComboBox>(*window, "ModelPicker");
        EXPECT_TRUE(picker->isEditable());
        EXPECT_THAT(items(picker), ElementsAreArray(c.listed));
        EXPECT_EQ(picker->currentText(), c.current);
    }
}

TEST(MainWindowShell, AutonomyPickerLabelsValuesAndCurrent) {
    Settings settings;
    settings.autonomy_level = AutonomyLevel::FULL_AGENT;
    auto window = make_window(settings);
    auto* picker = find_object<QComboBox>(*window, "AutonomyPicker");
    EXPECT_THAT(items(picker), ElementsAre("Chat Only", "Ask", "Suggest Changes", "Apply With Approval", "Full Project Agent",
                                           "Autonomous Loop"));
    // The item data holds the values behind the labels, in the same order: index 4 pairs Full
    // Project Agent with full_agent, the level set above.
    QStringList values;
    for (int i = 0; i < picker->count(); ++i) {
        values << picker->itemData(i).toString();
    }
    EXPECT_THAT(values, ElementsAre("chat_only", "ask", "suggest", "apply_with_approval", "full_agent", "autonomous_loop"));
    EXPECT_EQ(picker->currentText(), "Full Project Agent");
}

TEST(MainWindowShell, FillingThePickersSavesNothingAndCallsNothing) {
    Settings settings;
    settings.model = "bvk-large";
    settings.autonomy_level = AutonomyLevel::AUTONOMOUS_LOOP;
    // Building the window puts the settings into the pickers; if that ran the change handler, a
    // file would be written and the status text would change, and the checks below look for both.
    auto window = make_window(settings);

    const QString file = QString::fromStdString(Paths::resolve().config_path().string());
    EXPECT_EQ(settings.model, "bvk-large");
    EXPECT_EQ(settings.autonomy_level, AutonomyLevel::AUTONOMOUS_LOOP);
    // This needs a fresh start: a settings file left by an earlier test would fail it.
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(window->status_label()->text(), "Ready");

    // A change by the user does reach the handler, which saves it.
    find_object<QComboBox>(*window, "ModelPicker")->setCurrentText("bvk-small");
    EXPECT_EQ(settings.model, "bvk-small");
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(window->status_label()->text(), "Model: bvk-small");
    // The home directory is shared by the whole test program, so the file must go before another
    // test looks for it.
    QFile::remove(file);
}

TEST(MainWindowShell, StatusKindsChooseTheStyleName) {
    Settings settings;
    auto window = make_window(settings);
    const struct {
        const char* kind;
        const char* object_name;
    } cases[] = {{"busy", "StatusBusy"}, {"error", "StatusError"}, {"ok", "StatusOk"}, {"warning", "StatusOk"}};
    // One label takes all four in turn, so the later rows also show the style going back from
    // error; warning has no style of its own and falls back to StatusOk.
    for (const auto& c : cases) {
        window->set_status(QString("text ") + c.kind, c.kind);
        EXPECT_EQ(window->status_label()->text(), QString("text ") + c.kind);
        EXPECT_EQ(window->status_label()->objectName(), c.object_name) << c.kind;
    }
}

TEST(MainWindowShell, ChatToggleAndViewSwitching) {
    Settings settings;
    auto window = make_window(settings);
    // isVisible is true only when the parents are shown too, so the window must be shown before
    // the chat is checked.
    window->show();
    ASSERT_TRUE(window->chat_panel()->isVisible());
    window->toggle_chat();
    EXPECT_FALSE(window->chat_panel()->isVisible());
    window->toggle_chat();
    EXPECT_TRUE(window->chat_panel()->isVisible());

    auto* stack = qobject_cast<QStackedWidget*>(window->centralWidget());
    window->show_diff_view();
    EXPECT_EQ(stack->currentWidget(), window->diff_viewer());
    EXPECT_TRUE(window->is_diff_view_shown());
    window->show_work_view();
    EXPECT_EQ(stack->currentWidget(), find_object<QSplitter>(*window, "CenterSplit")->parentWidget());
}

TEST(MainWindowShell, EveryInteractiveWidgetHasAName) {
    Settings settings;
    auto window = make_window(settings);
    window->show();
    // Each tab is brought to the front before the scan, so its page is looked at while it is the
    // one on show.
    for (int tab = 0; tab < window->bottom_panel()->count(); ++tab) {
        window->bottom_panel()->setCurrentIndex(tab);
        EXPECT_EQ(testing::unnamed_interactive(window.get()).join(", ").toStdString(), "") << "console tab " << tab;
    }
}

// Damaged settings are said once, in a bar over the work view with the way
// to the settings, and in the Problems tab; a key that was only withheld is
// a problem, not a damaged file.
TEST(MainWindowShell, DamagedSettingsAreShownInABarAndTheProblemsTab) {
    SettingsLoadReport damaged;
    damaged.problems = {"settings.json is not valid JSON; using the default settings"};
    // The bar shows the file name alone, without the /data directory.
    damaged.damaged_copy = "/data/settings.json.damaged-20260101T000000Z";
    damaged.defaults_in_use = true;
    SettingsLoadReport wrong_types;
    wrong_types.problems = {"settings.json has values of the wrong type (temperature, theme)"};
    wrong_types.damaged_copy = damaged.damaged_copy;
    wrong_types.unusable_fields = {"temperature", "theme"};
    SettingsLoadReport withheld;
    withheld.problems = {"the API key is not used until the settings are saved again"};
    withheld.key_withheld = true;
    const struct {
        const char* name;
        const SettingsLoadReport& report;
        const char* bar;  // nullptr: no bar
    } cases[] = {
        {"damaged", damaged,
         "Your settings file was damaged and was kept as settings.json.damaged-20260101T000000Z; defaults are in use."},
        {"wrong types", wrong_types,
         "Your settings file had values of the wrong type (temperature, theme) and was kept as "
         "settings.json.damaged-20260101T000000Z; their defaults are in use."},
        {"key withheld", withheld, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        // A new window for each case, so that the Problems tab holds no entry from the case before
        // and a count of 1 is right.
        auto window = make_window(settings);
        window->show();
        window->show_settings_report(c.report);
        auto* bar = find_object<QFrame>(*window, "SettingsNotice");
        EXPECT_EQ(bar->isVisible(), c.bar != nullptr);
        const QListWidget* problems = window->bottom_panel()->problems;
        ASSERT_EQ(problems->count(), 1);
        EXPECT_EQ(problems->item(0)->text().toStdString(), c.report.problems[0]);
        // The withheld key ends here: its problem is listed, and there is no bar to read or
        // dismiss.
        if (c.bar == nullptr) continue;
        EXPECT_EQ(find_object<QLabel>(*window, "SettingsNoticeText")->text(), c.bar);
        EXPECT_EQ(testing::unnamed_interactive(window.get()).join(", ").toStdString(), "");
        QAbstractButton* dismiss = nullptr;
        for (auto* button : bar->findChildren<QAbstractButton*>()) {
            if (button->accessibleName() == "Dismiss the settings notice") dismiss = button;
        }
        ASSERT_NE(dismiss, nullptr);
        dismiss->click();
        EXPECT_FALSE(bar->isVisible());
    }
}

TEST(MainWindowShell, EcosystemLinksAreStyledLinkLabels) {
    Settings settings;
    auto window = make_window(settings);
    const auto labels = window->findChildren<QLabel*>("EcosystemLink");
    // The links share one object name, so they are matched by position; equal counts keep the
    // index within ECOSYSTEM_LINKS.
    ASSERT_EQ(labels.size(), static_cast<qsizetype>(ECOSYSTEM_LINKS.size()));
    for (qsizetype i = 0; i < labels.size(); ++i) {
        const auto& link = ECOSYSTEM_LINKS[static_cast<std::size_t>(i)];
        EXPECT_EQ(labels[i]->property("role").toString(), "link");
        // With this off, the label emits linkActivated instead of opening the link itself.
        EXPECT_FALSE(labels[i]->openExternalLinks());
        EXPECT_TRUE(labels[i]->text().contains(QString("href=\"%1\"").arg(QString::fromStdString(link.url))));
        EXPECT_TRUE(labels[i]->text().contains("color:#16d9c3;"));
        // The text is HTML, so the link's name must appear escaped, an ampersand for one as an
        // entity.
        EXPECT_TRUE(labels[i]->text().contains(QString::fromStdString(link.label).toHtmlEscaped()));
    }
}

}  // namespace
}  // namespace brenvik
