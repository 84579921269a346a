// The window's layout under the application's theme: the chat's entries
// fit its column at every width the splitter allows, status texts never
// move the splitter, and the console starts small so that the file tree
// has the height.

#include "ui/console_sizer.h"
#include "ui/elided_label.h"
#include "ui/panels/chat/eliding_tool_button.h"
#include "ui/working_window.h"

#include <gtest/gtest.h>

#include <QDockWidget>
#include <QFrame>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QToolTip>
#include <QTreeView>

#include <string>

namespace brenvik {
namespace {

using testing::tool_call_text;
using testing::wait_until;
using testing::WorkingWindow;

// Lays out a real window with scripted replies and measures its widgets in pixels. A test changes
// the splitter, emits an engine signal or types a command, calls settle so that pending layouts
// are applied, and only then reads geometry; where the change may take longer it polls with
// wait_until. overflow puts the fit of the chat's entries into a string that also serves as the
// failure message, and Frame makes two states of the layout comparable. This path is the shared
// text that is too wide for the places it is shown in.
const QString kLongPath =
    "src/a/really/deeply/nested/folder/structure/that/keeps/going/and/going/file_name_that_is_long.py";

// Lays out what is waiting, as the event loop would before the next paint.
void settle() {
    // Handling one layout request can post another, as when a child's new size hint reaches its
    // parent, so a single pass could leave outer layouts stale. The fixed count ends the loop even
    // if events keep coming.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// The entries of the transcript that stick out of its visible column, or
// "" when all fit.
std::string overflow(const WorkingWindow& w) {
    auto* scroll = w.window->chat_panel()->findChild<QScrollArea*>("ChatTranscript");
    // The visible width, without a vertical scroll bar that takes up space. The transcript widget
    // inside may be wider, which is the first thing checked.
    const int room = scroll->viewport()->width();
    std::string out;
    if (scroll->widget()->width() > room) out += "transcript " + std::to_string(scroll->widget()->width()) + "; ";
    // Direct children only: their geometry is in the transcript widget's own coordinates, while
    // deeper frames would be measured from their parents.
    for (const QFrame* entry : scroll->widget()->findChildren<QFrame*>(Qt::FindDirectChildrenOnly)) {
        // right() is left + width - 1, so with a room of 300 an entry 300 wide from 0 ends at 299
        // and fits, and one of 301 ends at 300 and is listed.
        if (entry->isVisible() && entry->geometry().right() >= room) {
            out += entry->objectName().toStdString() + " to " + std::to_string(entry->geometry().right()) + "; ";
        }
    }
    // Added only when something sticks out, so that "" keeps meaning that all fits.
    if (!out.empty()) out += "room " + std::to_string(room);
    return out;
}

TEST(WindowLayout, ChatEntriesFitTheColumnAtEveryWidth) {
    WorkingWindow w;
    w.open_project();
    // These replies fill the transcript with the entries that are hard to fit: a tool row with the
    // path, the path in prose, and a long line of code.
    w.server.push(tool_call_text("read_file", {{"path", kLongPath.toStdString()}}, "I'll read it first."));
    w.server.push("It is not there: " + kLongPath.toStdString() +
                  "\n\n```python\nprint('hello')  # a comment long enough to run past the right edge of the column\n```\n");
    ASSERT_TRUE(w.ask("Read " + kLongPath));
    testing::ScriptedReply failure;
    // The failed request adds an error entry that carries the long path as well.
    failure.status = 500;
    failure.error_body = R"({"error":{"message":"no such file: )" + kLongPath.toStdString() + R"("}})";
    w.server.push(failure);
    ASSERT_TRUE(w.ask("Again"));
    // Without these entries the loop over the widths could pass with nothing difficult to measure.
    ASSERT_EQ(w.window->chat_panel()->findChildren<QFrame*>("ChatToolCard").size(), 1);
    ASSERT_FALSE(w.window->chat_panel()->findChildren<QFrame*>("ChatError").isEmpty());

    auto* split = w.window->findChild<QSplitter*>("CenterSplit");
    auto* right_dock = w.window->findChild<QDockWidget*>("RightDock");
    const int total = split->sizes()[0] + split->sizes()[1];
    const int narrowest = w.window->chat_panel()->minimumSizeHint().width();
    // With a narrowest of 300 and a total of 900 this asks for 300, 340 and so on up to 900, where
    // the other pane is asked to take 0. The splitter may settle on other sizes, so the message
    // prints the one it gave.
    for (int chat = narrowest; chat <= total; chat += 40) {
        split->setSizes({total - chat, chat});
        settle();
        EXPECT_TRUE(wait_until([&] { return overflow(w).empty(); }, 2000))
            << "chat " << split->sizes()[1] << " px: " << overflow(w);
        const QWidget* panel = w.window->chat_panel();
        // Entries can fit a panel that itself runs under the right dock, so the panel's right edge
        // is checked too, in window coordinates.
        EXPECT_LE(panel->mapTo(w.window.get(), QPoint(panel->width(), 0)).x(), right_dock->x());
    }

    // The tool row is cut in the middle, keeping the tool and its outcome,
    // and says the rest in its tooltip.
    split->setSizes({total / 2, total - total / 2});
    settle();
    auto* header = w.window->chat_panel()->findChild<ElidingToolButton*>("ToolCardHeader");
    ASSERT_NE(header, nullptr);
    // text() keeps the whole row while shown_text() is the cut one, so the path is looked for in
    // the first and the two ends in the second.
    EXPECT_TRUE(header->text().contains(kLongPath)) << header->text().toStdString();
    EXPECT_TRUE(header->elided());
    EXPECT_TRUE(header->shown_text().startsWith("read_file  src/")) << header->shown_text().toStdString();
    EXPECT_TRUE(header->shown_text().endsWith("\u00b7 error")) << header->shown_text().toStdString();
    // Sent by hand, as no pointer rests on the row. sendEvent returns after the event is handled,
    // so the tooltip can be read at once.
    QHelpEvent hover(QEvent::ToolTip, QPoint(5, 5), header->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(header, &hover);
    EXPECT_EQ(QToolTip::text(), header->text());
}

// What the layout shows around the chat: where the splitter stands, the
// input's place and the status line's height.
struct Frame {
    QList<int> split;
    QRect input;
    int status_height = 0;
    QSize window;
    // Exact equality: a shift of a single pixel counts as a move.
    bool operator==(const Frame& o) const {
        return split == o.split && input == o.input && status_height == o.status_height && window == o.window;
    }
};

TEST(WindowLayout, StatusTextsNeverMoveTheSplit) {
    WorkingWindow w;
    auto* split = w.window->findChild<QSplitter*>("CenterSplit");
    auto* status = w.window->chat_panel()->findChild<QLabel*>("ChatStatus");
    auto* input = w.window->chat_panel()->findChild<QWidget*>("ChatInput");
    ASSERT_NE(status, nullptr);
    const auto frame = [&] {
        return Frame{split->sizes(), input->geometry(), status->height(), w.window->size()};
    };
    // Chosen to pull the label in different ways: too wide, empty, which could let it collapse,
    // and two lines, which could make it taller.
    const QString texts[] = {
        "Thinking\u2026",
        "Continuing (step 12)\u2026",
        "Running tool: read_file " + kLongPath,
        "Gathering context\u2026",
        "",
        "An error that spans\ntwo lines",
    };
    const int total = split->sizes()[0] + split->sizes()[1];
    for (const int chat : {w.window->chat_panel()->minimumSizeHint().width(), total / 2}) {
        split->setSizes({total - chat, chat});
        settle();
        // Taken before the engine turns busy, so the change of the button is held to the same
        // frame as the texts.
        const Frame before = frame();
        emit w.engine->busyChanged(true);  // Send becomes Stop
        for (const QString& text : texts) {
            emit w.engine->statusChanged(text);  // the chat's status and the window's
            settle();
            EXPECT_TRUE(frame() == before) << "after \"" << text.toStdString() << "\" with the chat " << chat << " px: "
                                           << split->sizes()[1] << " px, status " << status->height() << " px high";
        }
        // The loop ended on the two-line text, so the long one is sent again to look at how it is
        // cut.
        emit w.engine->statusChanged(texts[2]);
        settle();
        auto* elided = qobject_cast<ElidedLabel*>(status);
        ASSERT_NE(elided, nullptr);
        EXPECT_TRUE(elided->elided()) << "a long text is cut, not laid out";
        EXPECT_EQ(status->text(), texts[2]);
        QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), status->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(status, &hover);
        EXPECT_EQ(QToolTip::text(), texts[2]);
        emit w.engine->busyChanged(false);
        settle();
        // Going idle again must lead back to the very frame from before the texts.
        EXPECT_TRUE(frame() == before);
    }
    // With room to spare, nothing is cut.
    emit w.engine->budgetChanged(1000, 32768);
    settle();
    // The chat still has half of the total from the last round, which is the room these labels
    // need.
    for (const char* name : {"ChatModel", "ChatBudget"}) {
        auto* label = w.window->chat_panel()->findChild<ElidedLabel*>(name);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_FALSE(label->elided()) << name << " shows " << label->shown_text().toStdString();
    }
}

TEST(WindowLayout, TheConsoleStartsSmallAndGrowsWhenACommandRuns) {
    for (const QSize size : {QSize(1440, 900), QSize(1280, 800)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        WorkingWindow w(AutonomyLevel::SUGGEST, "bvk-test", size);
        for (int i = 0; i < 30; ++i) std::ofstream(w.project.path() / ("file_" + std::to_string(i) + ".txt")) << i;
        w.open_project();
        settle();
        auto* console = w.window->findChild<QDockWidget*>("BottomDock");
        auto* tree = w.window->file_tree_panel()->findChild<QTreeView*>();
        ASSERT_NE(tree, nullptr);
        // The row height below is measured on row 0 and used as a divisor, so the tree needs a row
        // first.
        ASSERT_TRUE(wait_until([&] { return tree->model() != nullptr && tree->model()->rowCount(tree->rootIndex()) > 0; }));
        // At most 225 px of a window 900 high, or 200 of one 800 high.
        EXPECT_LE(console->height(), size.height() / 4);
        // Whole rows only: a viewport of 250 px with rows of 24 counts as 10.
        const int rows = tree->viewport()->height() / tree->sizeHintForRow(0);
        EXPECT_GE(rows, 10) << "the file tree shows " << rows << " rows";

        // A command typed into the terminal grows the console; a console the
        // user made larger stays as it is.
        auto* command = w.window->findChild<QLineEdit*>("TerminalInput");
        command->setFocus();
        QTest::keyClicks(command, "echo grown");
        QTest::keyClick(command, Qt::Key_Return);
        settle();
        // Polled, since the growth need not be over after settle; two pixels short still counts.
        EXPECT_TRUE(wait_until([&] { return console->height() >= ConsoleSizer::working_height(w.window->height()) - 2; }))
            << console->height();
        const int large = w.window->height() / 2;
        w.window->resizeDocks({console}, {large}, Qt::Vertical);
        settle();
        // Reads the height the docks really gave, which may differ from the one asked for, so the
        // later comparison can be exact.
        const int dragged = console->height();
        QTest::keyClicks(command, "echo again");
        QTest::keyClick(command, Qt::Key_Return);
        settle();
        EXPECT_EQ(console->height(), dragged);
    }
}

// The sidebar's lists are as tall as their rows: a long chat title is cut,
// never scrolled sideways under a bar that covers the row.
TEST(WindowLayout, ALongChatTitleStaysInsideItsRow) {
    WorkingWindow w(AutonomyLevel::SUGGEST, "bvk-test", QSize(1280, 800));
    // Answers whatever the window asks, so the chat is made and the long request can become its
    // title.
    w.server.set_fallback(testing::reply("Fine."));
    w.open_project();
    ASSERT_TRUE(w.ask("What does this project do? Please explain the structure in detail, folder by folder"));
    settle();
    auto* chats = w.window->findChild<QListWidget*>("SessionsList");
    ASSERT_NE(chats, nullptr);
    ASSERT_GE(chats->count(), 1);
    // A visible bar would take its height from the list and could cover the row.
    EXPECT_FALSE(chats->horizontalScrollBar()->isVisible());
    const QRect row = chats->visualItemRect(chats->item(0));
    // Both rectangles are in viewport coordinates, so a row that is too wide fails here just as
    // one cut off at the bottom does.
    EXPECT_TRUE(chats->viewport()->rect().contains(row)) << row.width() << "x" << row.height() << " in "
                                                         << chats->viewport()->width() << "x"
                                                         << chats->viewport()->height();
}

}  // namespace
}  // namespace brenvik
