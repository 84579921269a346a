// The whole window at work with the real engine, the real panels and a
// scripted model server, driven by key presses and clicks as a user would.

#include "agent/agent_engine.h"
#include "app/agent_stack.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "ui/main_window.h"
#include "ui/panels/diff_text_view.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolBar>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::find_named;
using testing::find_object;
using testing::ScriptedServer;
using testing::TempDir;
using testing::tool_call_text;
using testing::wait_until;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison with the expected content.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether some widget of the chat panel shows `text` (labels carry their
// text as accessible name).
bool chat_shows(const QWidget* chat, const QString& text) {
    for (const QWidget* widget : chat->findChildren<QWidget*>()) {
        if (widget->accessibleName().contains(text)) return true;
    }
    return false;
}

// Members are built from top to bottom and destroyed in reverse, so the order matters: the
// database needs the data directory, and the stack, which is given the database's address, goes
// before it. The server is declared first and therefore outlives everything that talks to it.
struct Journey {
    Journey() {
        settings.endpoint = server.endpoint();
        settings.model = "bvk-test";
        // At this level a file write waits for approval in the diff view, which both tests depend
        // on.
        settings.autonomy_level = AutonomyLevel::SUGGEST;
        settings.streaming = true;
        stack = build_agent_stack(settings, &db, Paths{data.path()});
        // A constructor cannot use the fatal ASSERT macros, so it throws, and googletest reports
        // that as a failure of the test.
        if (stack.engine == nullptr) throw std::runtime_error("no engine");
        window = std::make_unique<MainWindow>(&db, settings, stack.engine.get());
        // Answers the folder question directly, so Open Project needs no dialog that would wait
        // for a user.
        window->set_folder_chooser([this](const QString&) { return QString::fromStdString(project.path().string()); });
        window->show();
    }
    // The window holds plain pointers to the engine and the database, so it has to go before them.
    ~Journey() { window.reset(); }

    // Clicks the button the toolbar made for the action instead of triggering the action, so the
    // widget has to be present and react to the mouse.
    void click_tool(const QString& text) {
        auto* toolbar = find_object<QToolBar>(*window, "TopToolBar");
        for (QAction* action : toolbar->actions()) {
            if (action->text() == text) {
                QTest::mouseClick(toolbar->widgetForAction(action), Qt::LeftButton);
                return;
            }
        }
        ADD_FAILURE() << "no tool " << text.toStdString();
    }

    // Opens the project folder and types the request into the chat.
    void ask(const QString& request) {
        click_tool("Open Project");
        // A failed ASSERT leaves ask() but not the calling test, which then fails later while
        // waiting.
        ASSERT_TRUE(window->current_project().has_value());
        click_tool("Ask Brenvik");
        // Asks the window for its focus widget rather than looking the input up, so the tool
        // button itself must have moved the focus there.
        auto* input = qobject_cast<QPlainTextEdit*>(window->focusWidget());
        ASSERT_NE(input, nullptr) << "Ask Brenvik left the focus elsewhere";
        QTest::keyClicks(input, request);
        QTest::keyClick(input, Qt::Key_Return);
    }

    // The diff view being shown is not enough; the Approve button must exist and be visible, since
    // approve() clicks it without checking for null.
    bool reviewing() const {
        const auto* approve = find_named<QPushButton>(window->diff_viewer(), "Approve");
        return window->is_diff_view_shown() && approve != nullptr && approve->isVisible();
    }

    void approve() { QTest::mouseClick(find_named<QPushButton>(window->diff_viewer(), "Approve"), Qt::LeftButton); }

    bool idle() const { return !stack.engine->is_busy(); }

    ScriptedServer server;
    TempDir data{"brenvik-journey-data"};
    TempDir project{"brenvik-journey"};
    Database db{data.path() / "studio.db"};
    Settings settings;
    AgentStack stack;
    std::unique_ptr<MainWindow> window;
};

TEST(WindowJourney, ARequestTypedInTheChatWritesTheApprovedFile) {
    Journey j;
    // With every panel in, the window still fits a 1366x768 laptop screen.
    EXPECT_LE(j.window->minimumSizeHint().width(), 1366 - 16);
    EXPECT_LE(j.window->minimumSizeHint().height(), 768 - 28 - 48);
    // Replies are queued before the request is typed. The first carries the tool call, the second
    // answers the request that follows the tool's result.
    j.server.push(tool_call_text("write_file", {{"path", "hello.py"}, {"content", "print('hello')\n"}},
                                 "I will write hello.py now."));
    j.server.push("Written hello.py.");
    j.ask("write hello.py please");

    ASSERT_TRUE(wait_until([&] { return j.reviewing(); }))
        << "the change was not put up for review; status: " << j.window->status_label()->text().toStdString()
        << " requests: " << j.server.request_count();
    EXPECT_TRUE(chat_shows(j.window->chat_panel(), "I will write hello.py now."));
    EXPECT_FALSE(fs::exists(j.project.path() / "hello.py")) << "written before approval";

    j.approve();
    // Waits for both conditions, because streamed text can appear while the engine is still busy.
    ASSERT_TRUE(wait_until([&] { return j.idle() && chat_shows(j.window->chat_panel(), "Written hello.py."); }));
    EXPECT_EQ(read(j.project.path() / "hello.py"), "print('hello')\n");
    EXPECT_EQ(j.server.request_count(), 2u);
}

// Unticking the first of two hunks in the review writes only the second.
TEST(WindowJourney, TheReviewersHunkChoiceIsWhatGetsWritten) {
    Journey j;
    std::string before;
    for (int i = 1; i <= 20; ++i) before += "line " + std::to_string(i) + "\n";
    std::ofstream(j.project.path() / "notes.txt") << before;
    std::string proposed = before;
    proposed.replace(proposed.find("line 2\n"), 7, "LINE TWO\n");
    proposed.replace(proposed.find("line 18\n"), 8, "LINE EIGHTEEN\n");
    j.server.push(tool_call_text("write_file", {{"path", "notes.txt"}, {"content", proposed}}, "Two edits."));
    j.server.push("Done.");
    j.ask("shout two lines");

    ASSERT_TRUE(wait_until([&] { return j.reviewing(); }));
    auto* view = j.window->diff_viewer()->findChild<DiffTextView*>();
    ASSERT_NE(view, nullptr);
    QTest::keyClick(view, Qt::Key_Space);  // untick the first hunk
    j.approve();
    // The second request goes out after the tool has finished, so a count of two with an idle
    // engine means that the file is final.
    ASSERT_TRUE(wait_until([&] { return j.idle() && j.server.request_count() == 2u; }));

    std::string expected = before;
    expected.replace(expected.find("line 18\n"), 8, "LINE EIGHTEEN\n");
    EXPECT_EQ(read(j.project.path() / "notes.txt"), expected);
}

}  // namespace
}  // namespace brenvik
