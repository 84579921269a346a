// The MCP servers dialog and the trust box of a project's servers, as real
// widgets: states, tools and log of each server, and trusting only on the
// user's word.

#include "agent/mcp/tool_servers.h"
#include "common/temp_dir.h"
#include "ui/qt_app_environment.h"
#include "ui/tool_servers_dialog.h"
#include "working_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <fstream>

#include "core/json.h"

namespace brenvik {
namespace {

using testing::TempDir;

// Builds one member of the "mcpServers" object, without outer braces, so that callers can join
// several with commas. The mode is passed to the fixture script as its argument, and only the echo
// tool is included. Nothing is escaped, so names and modes must be plain text.
std::string entry(const std::string& name, const std::string& mode) {
    return "\"" + name + "\": {\"command\": \"python3\", \"args\": [\"" + std::string(BRENVIK_TEST_SOURCE_DIR) +
           "/tests/agent/fixtures/mcp/tool_server.py\", \"" + mode + "\"], \"tools\": {\"include\": [\"echo\"]}}";
}

// Each test gets fresh directories with three servers: "mine" and "broken" from the settings and
// "repo" from the project. The tests address them as tree rows 0, 1 and 2, in that order.
class ToolServersUi : public ::testing::Test {
protected:
    void SetUp() override {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before load() reads it.
        std::ofstream(settings_dir.path() / "mcp.json") << "{\"mcpServers\": {" << entry("mine", "good") << ", "
                                                        << entry("broken", "exit") << "}}";
        std::filesystem::create_directories(project.path() / ".brenvik");
        std::ofstream(project.path() / ".brenvik" / "mcp.json") << "{\"mcpServers\": {" << entry("repo", "good") << "}}";
        servers = std::make_shared<mcp::ToolServers>(settings_dir.path());
        servers->load(project.path());
        // Succeeds even though "broken" exits and "repo" is not trusted, so it waits for the
        // starts to settle, not for every server to be ready.
        ASSERT_TRUE(servers->hub()->wait_until_started(20));
    }

    // Polls the event loop until `done`, at most 20 s.
    static bool wait_for(const std::function<bool()>& done) {
        // qWait() runs the event loop between checks, so queued signals and repaints get through.
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 20000) QTest::qWait(10);
        // Asks once more instead of reporting the timeout, so a condition met during the last wait
        // still counts.
        return done();
    }

    TempDir settings_dir{"brenvik-settings"};
    TempDir project{"brenvik-project"};
    // Declared after the two directories and therefore released before they are.
    std::shared_ptr<mcp::ToolServers> servers;
};

TEST_F(ToolServersUi, ShowsEachServersStateToolsAndLog) {
    ToolServersDialog dialog(servers);
    dialog.show();
    QTreeWidget* tree = dialog.tree();
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    // Only echo is in the include list; the other eight tools are counted as turned off.
    EXPECT_EQ(tree->topLevelItem(0)->text(1), "ready with 1 tool (8 turned off)");
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0), "mcp__mine__echo");
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(1), "read-only");
    // The state joins the exit code with the last line that the server logged, which the log view
    // below shows in full.
    EXPECT_EQ(tree->topLevelItem(1)->text(1), "failed: The server exited (code 3): missing configuration");
    EXPECT_EQ(tree->topLevelItem(2)->text(1), "not trusted");
    EXPECT_TRUE(tree->topLevelItem(2)->text(2).startsWith("project: python3 "));

    tree->setCurrentItem(tree->topLevelItem(1));
    EXPECT_EQ(dialog.log_view()->toPlainText(), "tool server starting in mode exit\nmissing configuration\n");
    EXPECT_FALSE(dialog.tree()->accessibleName().isEmpty());
    // Saves a picture of the dialog to the path in this variable; without the variable nothing is
    // written.
    if (const char* shot = std::getenv("BRENVIK_SHOT")) dialog.grab().save(shot);
}

TEST_F(ToolServersUi, TurningToolsAndServersOnAndOffIsKeptInTheFile) {
    ToolServersDialog dialog(servers);
    dialog.show();
    QTreeWidget* tree = dialog.tree();
    tree->setFocus();
    // Tools that are turned off keep their row, unchecked, so they can be turned on again here.
    QTreeWidgetItem* sum = tree->topLevelItem(0)->child(1);
    ASSERT_EQ(sum->text(0), "mcp__mine__sum");
    EXPECT_EQ(sum->checkState(0), Qt::Unchecked);
    tree->setCurrentItem(sum);
    // Space toggles the current item of the focused tree, which is why focus and current item are
    // set first.
    QTest::keyClick(tree, Qt::Key_Space);
    ASSERT_TRUE(wait_for([&] { return servers->hub()->offers("mcp__mine__sum"); }));
    // Reads the file anew on each call, so every check sees what is on disk at that moment.
    const auto read_config = [&] {
        std::ifstream in(settings_dir.path() / "mcp.json");
        return Json::parse(in);
    };
    EXPECT_EQ(read_config()["mcpServers"]["mine"]["tools"]["include"], (Json{"echo", "sum"}));
    // A project's servers cannot be turned off from here.
    EXPECT_FALSE(tree->topLevelItem(2)->flags() & Qt::ItemIsUserCheckable);

    // The server must be ready again after the tool change before it is switched off. The row is
    // looked up anew on each check, so no item pointer is kept across a refresh.
    ASSERT_TRUE(wait_for([&] { return tree->topLevelItem(0)->text(1).startsWith("ready"); }));
    tree->setCurrentItem(tree->topLevelItem(0));
    QTest::keyClick(tree, Qt::Key_Space);
    // The file is checked right after the key press, without waiting, so the choice must be saved
    // at once; only the displayed state may follow later.
    EXPECT_EQ(read_config()["mcpServers"]["mine"]["enabled"], false);
    ASSERT_TRUE(wait_for([&] { return tree->topLevelItem(0)->text(1) == "disabled"; }));
    EXPECT_FALSE(servers->hub()->offers("mcp__mine__echo"));
}

TEST_F(ToolServersUi, TrustingAsksFirstAndThenStartsTheProjectsServers) {
    ToolServersDialog dialog(servers);
    dialog.show();
    QPushButton* trust = nullptr;
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        if (button->accessibleName() == "Trust project servers") trust = button;
    }
    ASSERT_NE(trust, nullptr);
    ASSERT_TRUE(trust->isEnabled());
    QString asked;
    // Set up before the click, because the answer is already checked right after click() returns.
    // Returning false passes over widgets that are not a message box.
    testing::when_shown([&](QWidget* shown) {
        auto* box = qobject_cast<QMessageBox*>(shown);
        if (box == nullptr) return false;
        asked = box->text();
        box->button(QMessageBox::No)->click();
        return true;
    });
    trust->click();
    EXPECT_TRUE(asked.contains("repo: python3 ")) << asked.toStdString();
    EXPECT_EQ(servers->untrusted().size(), 1u) << "No keeps it waiting";

    // The box of an opened project: Trust and start lets it run.
    auto* parent = new QWidget;
    parent->show();
    // Unlike the dialog's question, this box does not block: the call returns, and the box is then
    // found as a child of parent and polled until it is visible.
    offer_project_tool_servers(servers, parent);
    auto* box = parent->findChild<QMessageBox*>("TrustProjectServers");
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(wait_for([&] { return box->isVisible(); }));
    EXPECT_TRUE(box->text().contains("repo: python3 "));
    for (QAbstractButton* button : box->buttons()) {
        if (button->accessibleName() == "Trust and start") QTest::mouseClick(button, Qt::LeftButton);
    }
    // Trust is recorded by the click itself, while the server's start takes time and has to be
    // waited for before its tools are offered.
    EXPECT_TRUE(servers->untrusted().empty());
    ASSERT_TRUE(servers->hub()->wait_until_started(20));
    EXPECT_TRUE(servers->hub()->offers("mcp__repo__echo"));
    // Deletes the message box too, as it is a child of this widget.
    delete parent;
}

}  // namespace
}  // namespace brenvik
