// The agent and console docks, the optional-panel registry and the member
// probing the window relies on.

#include "core/errors.h"
#include "ui/agent_panel.h"
#include "ui/bottom_panel.h"
#include "ui/main_window.h"
#include "ui/meta_probe.h"
#include "ui/panel_contracts.h"
#include "ui/qt_app_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>

#include <stdexcept>

namespace brenvik {
namespace {

using ::testing::ElementsAre;

QStringList lines(const QListWidget* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) {
        texts << list->item(i)->text();
    }
    return texts;
}

QStringList label_texts(const QWidget* root) {
    QStringList texts;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        texts << label->text();
    }
    return texts;
}

QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries) {
    QVariantMap out;
    for (const auto& [key, value] : entries) {
        out.insert(key, value);
    }
    return out;
}

// A diff viewer that honours part of its contract.
class FakeDiffViewer : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QList<FileDiff> shown;
public slots:
    void set_diffs(const QList<brenvik::FileDiff>& diffs) { shown = diffs; }
signals:
    void accepted(const QStringList& paths);
};

// An editor with only the second save method and a throwing open_file.
class FakeEditor : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    int saves = 0;
    Q_INVOKABLE void save() { ++saves; }
public slots:
    void open_file(const QString& path) { throw std::runtime_error("cannot open " + path.toStdString()); }
signals:
    void saveRequested(const QString& path);
};

TEST(AgentPanel, PlanLines) {
    AgentPanel panel;
    PlanStep done_step;
    done_step.title = "record step";
    done_step.done = true;
    panel.set_plan(QVariantList{
        map({{"title", "Read files"}, {"done", true}}),
        map({{"title", ""}, {"detail", "from the detail"}}),
        map({{"detail", "no title at all"}, {"done", 0}}),
        QVariantMap(),
        QVariant::fromValue(done_step),
    });
    EXPECT_THAT(lines(panel.plan_list), ElementsAre("[x] Read files", "[ ] from the detail", "[ ] no title at all",
                                                    "[ ] ", "[x] record step"));

    panel.set_plan(std::vector<PlanStep>{done_step});
    EXPECT_THAT(lines(panel.plan_list), ElementsAre("[x] record step"));
    panel.set_plan(QVariantList());
    EXPECT_EQ(panel.plan_list->count(), 0);
}

TEST(AgentPanel, ToolCallLines) {
    AgentPanel panel;
    panel.add_tool_call(map({{"name", "read_file"}, {"status", "running"}}));
    panel.add_tool_call(QVariant("not a map"));
    panel.finish_tool_call(map({{"name", "run_command"}, {"status", "error"}}));
    panel.finish_tool_call(map({{"name", "read_file"}, {"status", "ok"}}));
    panel.finish_tool_call(map({{"name", "write_file"}, {"status", "OK"}}));
    panel.finish_tool_call(map({{"name", "list_files"}}));
    panel.finish_tool_call(QVariant(42));
    EXPECT_THAT(lines(panel.tool_list),
                ElementsAre("-> read_file (running)", "-> tool ()", "   run_command: error", "   read_file: OK",
                            "   write_file: OK", "   list_files: OK", "   tool: OK"));

    // A call's end replaces the row of its start, also among others.
    panel.tool_list->clear();
    panel.add_tool_call(map({{"id", "a"}, {"name", "read_file"}, {"status", "running"}}));
    panel.add_tool_call(map({{"id", "b"}, {"name", "run_command"}, {"status", "running"}}));
    panel.finish_tool_call(map({{"id", "a"}, {"name", "read_file"}, {"status", "ok"}}));
    panel.finish_tool_call(map({{"id", "b"}, {"name", "run_command"}, {"status", "denied"}}));
    EXPECT_THAT(lines(panel.tool_list), ElementsAre("-> read_file: OK", "-> run_command: denied"));
}

TEST(AgentPanel, BuildStatusStyleNames) {
    AgentPanel panel;
    EXPECT_EQ(panel.build_status->text(), "Idle");
    EXPECT_EQ(panel.build_status->objectName(), "StatusOk");
    const struct {
        bool ok;
        bool error;
        const char* name;
    } cases[] = {{false, false, "StatusBusy"}, {true, true, "StatusError"}, {false, true, "StatusError"},
                 {true, false, "StatusOk"}};
    for (const auto& c : cases) {
        panel.set_build_status("Building: make", c.ok, c.error);
        EXPECT_EQ(panel.build_status->objectName(), c.name) << c.ok << c.error;
        EXPECT_EQ(panel.build_status->text(), "Building: make");
    }
}

TEST(BottomPanel, LinesDoNotSwitchTabs) {
    QWidget* terminal = new QWidget;
    BottomPanel panel(terminal);
    EXPECT_EQ(panel.count(), 3);
    EXPECT_EQ(panel.widget(0), terminal);
    EXPECT_EQ(panel.tabText(1), "Problems");
    EXPECT_EQ(panel.tabText(2), "Logs");

    panel.log("first");
    panel.add_problem("broken.c: no such file");
    EXPECT_EQ(panel.currentIndex(), 0);
    panel.setCurrentIndex(1);
    panel.log("second");
    EXPECT_EQ(panel.currentIndex(), 1);
    EXPECT_THAT(lines(panel.logs), ElementsAre("first", "second"));
    EXPECT_THAT(lines(panel.problems), ElementsAre("broken.c: no such file"));
}

TEST(PanelRegistry, AbsentPanelsAreNotErrors) {
    PanelRegistry registry;
    std::string why;
    EXPECT_FALSE(registry.find("editor_panel", "EditorPanel", &why));
    EXPECT_EQ(why, "not built into this application");
    EXPECT_FALSE(registry.find("editor_panel", "NoSuchClass", &why));
    EXPECT_EQ(why, "no such panel");
    EXPECT_EQ(PanelRegistry::known_panels().size(), 7u);

    EXPECT_THROW(registry.add("editor_panel", "Other", [](const PanelCollaborators&, QWidget*) { return nullptr; }),
                 InvalidArgumentError);
    EXPECT_THROW(registry.add("diff_viewer", "DiffViewer", PanelFactory()), InvalidArgumentError);
}

TEST(PanelRegistry, WindowUsesFoundPanelsAndFallsBackOnFailures) {
    PanelRegistry registry;
    registry.add(panel::DIFF_COMPONENT, panel::DIFF_CLASS,
                 [](const PanelCollaborators&, QWidget* parent) { return new FakeDiffViewer(parent); });
    // Registered, but the window has no project service to make it on.
    bool editor_made = false;
    registry.add(panel::EDITOR_COMPONENT, panel::EDITOR_CLASS, [&](const PanelCollaborators&, QWidget* parent) {
        editor_made = true;
        return new FakeEditor(parent);
    });
    registry.add(panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS,
                 [](const PanelCollaborators&, QWidget*) -> QWidget* { throw std::runtime_error("no pty"); });

    Settings settings;
    MainWindow window(nullptr, settings, nullptr, &registry);
    EXPECT_NE(qobject_cast<FakeDiffViewer*>(window.diff_viewer()), nullptr);
    EXPECT_FALSE(editor_made);
    EXPECT_THAT(label_texts(window.editor_panel()), ElementsAre("Editor", "Open a project to edit files."));
    // Without its collaborator a registered panel is never constructed.
    EXPECT_THAT(label_texts(window.terminal_panel()), ElementsAre("Terminal", "Command runner unavailable."));
    EXPECT_EQ(window.status_label()->text(), "Ready");
}

TEST(PanelRegistry, FailingConstructorGivesTheFailedPlaceholder) {
    PanelRegistry registry;
    registry.add(panel::DIFF_COMPONENT, panel::DIFF_CLASS,
                 [](const PanelCollaborators&, QWidget*) -> QWidget* { throw std::runtime_error("boom"); });
    Settings settings;
    MainWindow window(nullptr, settings, nullptr, &registry);
    EXPECT_THAT(label_texts(window.diff_viewer()), ElementsAre("Diff", "Diff viewer unavailable."));
}

TEST(MetaProbe, FindsAndCallsContractMembersByName) {
    FakeEditor editor;
    EXPECT_TRUE(meta::has_method(&editor, panel::editor::OPEN_FILE));
    EXPECT_TRUE(meta::has_signal(&editor, panel::editor::SAVE_REQUESTED));
    EXPECT_FALSE(meta::has_signal(&editor, panel::editor::OPEN_FILE));
    EXPECT_FALSE(meta::has_method(&editor, panel::editor::SAVE_CURRENT));
    EXPECT_FALSE(meta::has_method(nullptr, panel::editor::SAVE));

    const char* save = meta::first_method(
        &editor, {panel::editor::SAVE_CURRENT, panel::editor::SAVE, panel::editor::SAVE_ACTIVE});
    ASSERT_STREQ(save, panel::editor::SAVE);
    EXPECT_TRUE(meta::invoke(&editor, save));
    EXPECT_EQ(editor.saves, 1);
    EXPECT_FALSE(meta::invoke(&editor, panel::editor::SAVE_ACTIVE));

    // The member's own failure reaches the caller.
    EXPECT_THROW(meta::invoke(&editor, panel::editor::OPEN_FILE, Q_ARG(QString, "a.txt")), std::runtime_error);

    FakeDiffViewer viewer;
    FileDiff diff;
    diff.path = "src/main.c";
    EXPECT_TRUE(meta::invoke(&viewer, panel::diff::SET_DIFFS, Q_ARG(QList<brenvik::FileDiff>, {diff})));
    ASSERT_EQ(viewer.shown.size(), 1);
    EXPECT_EQ(viewer.shown.front().path, "src/main.c");
    EXPECT_TRUE(meta::has_signal(&viewer, panel::diff::ACCEPTED));
    EXPECT_FALSE(meta::has_signal(&viewer, panel::diff::REJECTED));
}

}  // namespace
}  // namespace brenvik

#include "test_panels.moc"
