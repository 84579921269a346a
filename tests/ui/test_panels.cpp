// The agent and console docks, the optional-panel registry and the panel
// interfaces the window finds panels by.

#include "core/errors.h"
#include "ui/agent_panel.h"
#include "ui/bottom_panel.h"
#include "ui/main_window.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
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

// Reads the rows from top to bottom, so one ElementsAre checks wording, order and number of rows
// together. An empty list gives an empty result.
QStringList lines(const QListWidget* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) {
        texts << list->item(i)->text();
    }
    return texts;
}

// Searches the whole tree below root, not only its direct children, and leaves out root itself.
// The placeholder tests rely on getting the title label before the message label.
QStringList label_texts(const QWidget* root) {
    QStringList texts;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        texts << label->text();
    }
    return texts;
}

// Each value converts to QVariant on its own, so one braced list can mix strings and booleans. A
// key given twice keeps its last value.
QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries) {
    QVariantMap out;
    for (const auto& [key, value] : entries) {
        out.insert(key, value);
    }
    return out;
}

// A diff viewer that offers the diff view alone, without a review.
class FakeDiffViewer : public QWidget, public panel::DiffView {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::DiffView)
public:
    using QWidget::QWidget;
    // Holds the list from the latest set_diffs() call; a second call replaces it instead of adding
    // to it.
    QList<FileDiff> shown;
    void set_diffs(const QList<FileDiff>& diffs) override { shown = diffs; }
    // Only the first handler is connected; the second one is left unnamed and dropped, as this
    // viewer has no signal for it. With context as the receiver, the connection ends when either
    // object is destroyed.
    void connect_verdicts(QObject* context, PathsHandler on_accepted, PathsHandler) override {
        connect(this, &FakeDiffViewer::accepted, context, std::move(on_accepted));
    }
signals:
    void accepted(const QStringList& paths);
};

// An editor whose open_file throws, and that keeps no files of its own.
class FakeEditor : public QWidget, public panel::Editor {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Editor)
public:
    using QWidget::QWidget;
    // Counts the calls that arrive through the interface, so a test can see that the cast pointer
    // reaches this very object.
    int saves = 0;
    void save_current() override { ++saves; }
    void open_file(const QString& path) override { throw std::runtime_error("cannot open " + path.toStdString()); }
    // The handler receives the path carried by saveRequested. save_current() does not emit that
    // signal, so counting a save and announcing one stay separate here.
    void connect_saved(QObject* context, std::function<void(const QString&)> handler) override {
        connect(this, &FakeEditor::saveRequested, context, std::move(handler));
    }
    QWidget* status_widget() const override { return nullptr; }
signals:
    void saveRequested(const QString& path);
};

TEST(AgentPanel, PlanLines) {
    AgentPanel panel;
    PlanStep done_step;
    done_step.title = "record step";
    done_step.done = true;
    // One row per kind of input: a normal map; an empty title, which falls back to the detail; a
    // missing title with done given as the number 0, which reads as not done; an empty map, which
    // still takes a row; and a PlanStep wrapped in a QVariant, which may stand in the same list as
    // maps.
    panel.set_plan(QVariantList{
        map({{"title", "Read files"}, {"done", true}}),
        map({{"title", ""}, {"detail", "from the detail"}}),
        map({{"detail", "no title at all"}, {"done", 0}}),
        QVariantMap(),
        QVariant::fromValue(done_step),
    });
    EXPECT_THAT(lines(panel.plan_list), ElementsAre("[x] Read files", "[ ] from the detail", "[ ] no title at all",
                                                    "[ ] ", "[x] record step"));

    // The plan can also be passed as a plain vector of steps. The five earlier rows must be gone
    // afterwards, since setting a plan replaces the list.
    panel.set_plan(std::vector<PlanStep>{done_step});
    EXPECT_THAT(lines(panel.plan_list), ElementsAre("[x] record step"));
    panel.set_plan(QVariantList());
    EXPECT_EQ(panel.plan_list->count(), 0);
}

TEST(AgentPanel, ToolCallLines) {
    AgentPanel panel;
    panel.add_tool_call(map({{"name", "read_file"}, {"status", "running"}}));
    // A value that is no map still adds a row, with "tool" as the name and an empty status, so a
    // malformed event stays visible.
    panel.add_tool_call(QVariant("not a map"));
    // These calls carry no id, so no end can be matched to a start: the read_file started above
    // keeps its "running" row and its end is appended as an indented one. "ok", "OK" and a missing
    // status all read as OK, while "error" is shown as given.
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
    // Call a ends while b is still open. Matching by id rewrites row 0 in place, so the order of
    // the starts and the "->" prefix remain and the list still has two rows at the end.
    panel.finish_tool_call(map({{"id", "a"}, {"name", "read_file"}, {"status", "ok"}}));
    panel.finish_tool_call(map({{"id", "b"}, {"name", "run_command"}, {"status", "denied"}}));
    EXPECT_THAT(lines(panel.tool_list), ElementsAre("-> read_file: OK", "-> run_command: denied"));
}

TEST(AgentPanel, BuildStatusStyleNames) {
    AgentPanel panel;
    EXPECT_EQ(panel.build_status->text(), "Idle");
    EXPECT_EQ(panel.build_status->objectName(), "StatusOk");
    // All four combinations of the flags. An error wins over ok, so {true, true} gives
    // StatusError, and neither flag set means the build is still running.
    const struct {
        bool ok;
        bool error;
        const char* name;
    } cases[] = {{false, false, "StatusBusy"}, {true, true, "StatusError"}, {false, true, "StatusError"},
                 {true, false, "StatusOk"}};
    for (const auto& c : cases) {
        panel.set_build_status("Building: make", c.ok, c.error);
        // The flags are printed on failure because all four cases fail on this same line.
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
    // The log line went to tab 2 and the problem to tab 1, yet the first tab is still the current
    // one.
    EXPECT_EQ(panel.currentIndex(), 0);
    // Repeated from another tab, so that the check cannot pass merely because index 0 is the
    // starting value.
    panel.setCurrentIndex(1);
    panel.log("second");
    EXPECT_EQ(panel.currentIndex(), 1);
    EXPECT_THAT(lines(panel.logs), ElementsAre("first", "second"));
    EXPECT_THAT(lines(panel.problems), ElementsAre("broken.c: no such file"));
}

TEST(PanelRegistry, AbsentPanelsAreNotErrors) {
    PanelRegistry registry;
    std::string why;
    // Nothing has been added yet, so both lookups give an empty result. The reason tells them
    // apart: the first pair is a known panel without a factory, the second names a class the
    // registry does not know.
    EXPECT_FALSE(registry.find("editor_panel", "EditorPanel", &why));
    EXPECT_EQ(why, "not built into this application");
    EXPECT_FALSE(registry.find("editor_panel", "NoSuchClass", &why));
    EXPECT_EQ(why, "no such panel");
    EXPECT_EQ(PanelRegistry::known_panels().size(), 7u);

    // add() refuses a known component paired with another class name, and also a factory that is
    // empty, so a mistake shows at registration and not when a window looks for the panel.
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
    // Sets a flag held by the test, which tells a factory that was never called from one that was
    // called and whose panel was not used.
    registry.add(panel::EDITOR_COMPONENT, panel::EDITOR_CLASS, [&](const PanelCollaborators&, QWidget* parent) {
        editor_made = true;
        return new FakeEditor(parent);
    });
    // Would throw if it were called. The terminal's label further down names the missing command
    // runner, which shows that the window stopped before reaching this factory.
    registry.add(panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS,
                 [](const PanelCollaborators&, QWidget*) -> QWidget* { throw std::runtime_error("no pty"); });

    Settings settings;
    MainWindow window(nullptr, settings, nullptr, &registry);
    // The cast checks the real class, so a placeholder widget in the viewer's place would give
    // null here.
    EXPECT_NE(qobject_cast<FakeDiffViewer*>(window.diff_viewer()), nullptr);
    EXPECT_FALSE(editor_made);
    EXPECT_THAT(label_texts(window.editor_panel()), ElementsAre("Editor", "Open a project to edit files."));
    // Without its collaborator a registered panel is never constructed.
    EXPECT_THAT(label_texts(window.terminal_panel()), ElementsAre("Terminal", "Command runner unavailable."));
    EXPECT_EQ(window.status_label()->text(), "Ready");
}

TEST(PanelRegistry, FailingConstructorGivesTheFailedPlaceholder) {
    PanelRegistry registry;
    // The diff viewer needs no collaborator that is absent here, so this factory does run. Its
    // exception must not leave the MainWindow constructor; the window puts a titled placeholder in
    // the panel's place.
    registry.add(panel::DIFF_COMPONENT, panel::DIFF_CLASS,
                 [](const PanelCollaborators&, QWidget*) -> QWidget* { throw std::runtime_error("boom"); });
    Settings settings;
    MainWindow window(nullptr, settings, nullptr, &registry);
    EXPECT_THAT(label_texts(window.diff_viewer()), ElementsAre("Diff", "Diff viewer unavailable."));
}

TEST(PanelInterfaces, APanelIsFoundByWhatItOffers) {
    FakeEditor editor;
    // Starts from a plain QWidget pointer, so the casts below rely on what the object declares in
    // Q_INTERFACES and not on its static type.
    QWidget* as_widget = &editor;
    ASSERT_NE(qobject_cast<panel::Editor*>(as_widget), nullptr);
    // EditorFiles is an interface of its own. An editor that does not declare it is still a valid
    // Editor, and callers see the lack as a null cast.
    EXPECT_EQ(qobject_cast<panel::EditorFiles*>(as_widget), nullptr);
    EXPECT_EQ(qobject_cast<panel::DiffView*>(as_widget), nullptr);
    EXPECT_EQ(qobject_cast<panel::Editor*>(static_cast<QObject*>(nullptr)), nullptr);
    QWidget plain;
    EXPECT_EQ(qobject_cast<panel::Editor*>(&plain), nullptr);

    qobject_cast<panel::Editor*>(as_widget)->save_current();
    EXPECT_EQ(editor.saves, 1);
    // The member's own failure reaches the caller.
    EXPECT_THROW(qobject_cast<panel::Editor*>(as_widget)->open_file("a.txt"), std::runtime_error);

    FakeDiffViewer viewer;
    auto* view = qobject_cast<panel::DiffView*>(static_cast<QWidget*>(&viewer));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(qobject_cast<panel::DiffReview*>(static_cast<QWidget*>(&viewer)), nullptr);
    FileDiff diff;
    diff.path = "src/main.c";
    view->set_diffs({diff});
    // Stops the test on a wrong size, as front() on an empty list is undefined.
    ASSERT_EQ(viewer.shown.size(), 1);
    EXPECT_EQ(viewer.shown.front().path, "src/main.c");
}

}  // namespace
}  // namespace brenvik

#include "test_panels.moc"
