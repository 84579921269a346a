// The terminal: escape-sequence parsing, painting with styles, the bounded
// scrollback, running and stopping real commands, and the input history.

#include "core/errors.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panel_registry.h"
#include "ui/panels/terminal/ansi_sgr_parser.h"
#include "ui/panels/terminal/terminal_panel.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"
#include "workspace/command_runner.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <string>
#include <utility>
#include <vector>

namespace brenvik {
namespace {

using testing::unnamed_focusable_widgets;
using testing::wait_until;

// A compact description of a style, for the tables below.
std::string describe(const SgrStyle& style) {
    const auto color = [](const SgrColor& c) -> std::string {
        // A palette colour becomes i and its index, so 208 gives i208. A 24-bit colour becomes #
        // and six hex digits, so 10, 20, 30 gives #0a141e. The default colour never gets this far,
        // because the callers below test the kind first.
        switch (c.kind) {
        case SgrColor::Kind::Indexed: return "i" + std::to_string(c.value);
        case SgrColor::Kind::Rgb: {
            // Holds the #, six digits and the closing zero, which is exactly enough for a 24-bit
            // value.
            char text[8];
            std::snprintf(text, sizeof text, "#%06x", c.value);
            return text;
        }
        case SgrColor::Kind::Default: break;
        }
        return "";
    };
    std::string out;
    // Puts a space before each part except the first, so a plain style stays an empty string.
    const auto add = [&out](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
    // The order of these lines fixes the order of words in the result, and the expected strings in
    // the table have to follow it.
    if (style.foreground.kind != SgrColor::Kind::Default) add("fg=" + color(style.foreground));
    if (style.background.kind != SgrColor::Kind::Default) add("bg=" + color(style.background));
    if (style.bold) add("bold");
    if (style.dim) add("dim");
    if (style.italic) add("italic");
    if (style.underline) add("underline");
    if (style.inverse) add("inverse");
    if (style.strike) add("strike");
    return out;
}

// A stretch of text in one style, held as plain strings so that the tables can be written as
// literals and compared with ==.
struct Span {
    std::string text;
    std::string style;
    bool operator==(const Span& other) const { return text == other.text && style == other.style; }
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Span. Failures then print runs in the form the table uses.
void PrintTo(const Span& run, std::ostream* os) { *os << "{\"" << run.text << "\", \"" << run.style << "\"}"; }

// Feeds the chunks to one parser, so a style or an unfinished sequence carries over from one chunk
// to the next. Neighbouring runs of equal style are joined, because how the parser cuts its output
// is not under test: x and y around a stripped sequence count as the single run xy.
std::vector<Span> parse(const std::vector<std::string>& chunks) {
    AnsiSgrParser parser;
    std::vector<Span> runs;
    for (const std::string& chunk : chunks) {
        for (const StyledRun& run : parser.feed(QString::fromStdString(chunk))) {
            const std::string style = describe(run.style);
            if (!runs.empty() && runs.back().style == style) {
                runs.back().text += run.text.toStdString();
            } else {
                runs.push_back({run.text.toStdString(), style});
            }
        }
    }
    return runs;
}

TEST(AnsiSgrParser, StylesAndStrippedSequences) {
    // Basic colours count from 30, so 31 is index 1. Bright ones start at index 8, so 97 is 97 -
    // 90 + 8 = 15, and as a background 100 is 8. 38 and 48 read further parameters: 5 and an
    // index, or 2 and red, green, blue.
    const struct {
        const char* name;
        // Some literals are written in two pieces because a hex escape in C++ takes in every hex
        // digit after it. Without the gap, the a after \x07 would become part of the number.
        std::vector<std::string> chunks;
        std::vector<Span> expected;
    } cases[] = {
        {"basic colour and reset", {"\x1b[31mred\x1b[0m plain"}, {{"red", "fg=i1"}, {" plain", ""}}},
        {"empty parameter resets", {"\x1b[32mg\x1b[mx"}, {{"g", "fg=i2"}, {"x", ""}}},
        {"bright colours", {"\x1b[97;100mX"}, {{"X", "fg=i15 bg=i8"}}},
        {"attributes together", {"\x1b[1;2;3;4;7;9mX"}, {{"X", "bold dim italic underline inverse strike"}}},
        {"attributes switched off", {"\x1b[1;4mA\x1b[22;24mB"}, {{"A", "bold underline"}, {"B", ""}}},
        {"256 colours", {"\x1b[38;5;208;48;5;17mX"}, {{"X", "fg=i208 bg=i17"}}},
        {"24-bit colour", {"\x1b[38;2;10;20;30mX\x1b[39mY"}, {{"X", "fg=#0a141e"}, {"Y", ""}}},
        {"colon forms", {"\x1b[38:2::1:2:3;48:5:9mX"}, {{"X", "fg=#010203 bg=i9"}}},
        {"extended colour cut short", {"\x1b[38;5mX"}, {{"X", ""}}},
        {"sequence split across chunks", {"a\x1b[3", "2mb", "\x1b", "[0mc"}, {{"a", ""}, {"b", "fg=i2"}, {"c", ""}}},
        {"cursor and screen sequences stripped", {"\x1b[2J\x1b[1;1Hx\x1b[K\x1b[?25ly"}, {{"xy", ""}}},
        {"private sequence ending in m is no style", {"\x1b[>4;2mx"}, {{"x", ""}}},
        {"title sequences stripped", {"\x1b]0;title\x07" "a\x1b]2;t\x1b\\b"}, {{"ab", ""}}},
        {"charset and two-character sequences", {"\x1b(Ba\x1b" "7b\x1b=c"}, {{"abc", ""}}},
        {"control characters", {"a\r\nb\rc\x08\x07\td"}, {{"a\nb\nc\td", ""}}},
        {"carriage return at a chunk end", {"a\r", "\nb"}, {{"a\nb", ""}}},
    };
    // A carriage return counts as a line break, and together with a line feed as one break, even
    // when the pair is split over two chunks. Backspace and bell disappear while the tab stays.
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.chunks), c.expected) << c.name;
    }
}

// A panel on a real runner; the runner's signals are also emitted directly
// to feed output without a child process.
class TerminalTest : public ::testing::Test {
protected:
    // Stands before the panel, which receives its address, and therefore outlives it.
    CommandRunner runner;
    TerminalPanel panel{&runner};

    void feed(const QString& text) { emit runner.outputReceived(text); }
    // Arriving output is only queued, so a test has to call this between feed() and a look at the
    // text.
    void paint() {
        ASSERT_TRUE(wait_until([this] { return !panel.has_pending_output(); }));
    }
    // The panel's text leaves out the line break after the last line, so 200 fed lines give 200
    // entries and not 201.
    QStringList lines() const { return panel.text().split(u'\n'); }
    template <class T>
    T* child(const QString& accessible_name) const {
        return testing::find_named<T>(&panel, accessible_name);
    }
    // Works on a cursor of its own and leaves the visible one alone. A line break counts as one
    // position in the document, so offsets into panel.text() can be used directly.
    QTextCharFormat format_at(int position) const {
        QTextCursor cursor(panel.findChild<QPlainTextEdit*>()->document());
        cursor.setPosition(position + 1);  // the format of the character before the cursor
        return cursor.charFormat();
    }
};

TEST_F(TerminalTest, PaintsStylesAndDropsOtherSequences) {
    feed("\x1b[1;31merror\x1b[0m: \x1b[4mbad\x1b[24m\x1b[2K\n");
    paint();
    EXPECT_EQ(panel.text(), "error: bad");
    // The text reads "error: bad": position 0 lies in the bold red word, 6 is the space after the
    // reset, and 8 is the a of the underlined word.
    EXPECT_EQ(format_at(0).foreground().color(), QColor(0xff5d73));
    EXPECT_EQ(format_at(0).fontWeight(), QFont::Bold);
    EXPECT_EQ(format_at(6).foreground().color(), QColor(0xd5ddea));
    EXPECT_NE(format_at(6).fontWeight(), QFont::Bold);
    EXPECT_TRUE(format_at(8).fontUnderline());
}

TEST_F(TerminalTest, AppendsInBatches) {
    // The loop does not return to the event loop, so all 200 signals arrive before the panel can
    // paint. One flush must then bring them all.
    for (int i = 0; i < 200; ++i) feed(QStringLiteral("line %1\n").arg(i));
    EXPECT_EQ(panel.flush_count(), 0) << "nothing is painted while output arrives";
    paint();
    EXPECT_EQ(panel.flush_count(), 1);
    EXPECT_EQ(lines().size(), 200);
    EXPECT_EQ(lines().back(), "line 199");
}

TEST_F(TerminalTest, ScrollbackIsBounded) {
    const struct {
        const char* name;
        std::vector<QString> batches;  // each painted before the next arrives
        QStringList expected;
    } cases[] = {
        {"fits", {"a\nb\nc\n"}, {"a", "b", "c"}},
        {"one flood", {"1\n2\n3\n4\n5\n6\n7\n8\n"}, {"5", "6", "7", "8"}},
        {"over several paints", {"1\n2\n3\n", "4\n5\n", "6\n"}, {"3", "4", "5", "6"}},
        {"an open line is continued", {"ab", "c\nd\n"}, {"abc", "d"}},
        {"flood after an open line", {"open", "-more\n1\n2\n3\n4\n5\n"}, {"2", "3", "4", "5"}},
    };
    for (const auto& c : cases) {
        // The rows share one panel, so the text of the row before has to go first.
        panel.clear();
        panel.set_max_lines(4);
        for (const QString& batch : c.batches) {
            feed(batch);
            paint();
        }
        EXPECT_EQ(lines(), c.expected) << c.name;
    }
}

TEST_F(TerminalTest, EndlessLineIsBroken) {
    // Without any line break, this must come out as two full lines and a rest of 10 characters.
    feed(QString(TerminalPanel::MAX_LINE_LENGTH * 2 + 10, u'x'));
    paint();
    const QStringList shown = lines();
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[0].size(), TerminalPanel::MAX_LINE_LENGTH);
    EXPECT_EQ(shown[2].size(), 10);
}

TEST_F(TerminalTest, FloodOfLongLinesKeepsTheNewest) {
    // Twice the pending limit arrives in a single signal, so the panel has to drop the older half
    // before it can paint.
    const int total = TerminalPanel::MAX_PENDING_CHARS * 2;
    QString flood;
    // Each line has MAX_LINE_LENGTH - 1 letters and a line break, which keeps it just short enough
    // not to be split.
    for (int i = 0; flood.size() < total; ++i) flood += QString(TerminalPanel::MAX_LINE_LENGTH - 1, QChar(u'a' + i % 26)) + '\n';
    flood += "last";
    feed(flood);
    paint();
    // The bound leaves room for one more line than the pending limit.
    EXPECT_LE(panel.text().size(), TerminalPanel::MAX_PENDING_CHARS + TerminalPanel::MAX_LINE_LENGTH);
    EXPECT_EQ(lines().back(), "last");
}

TEST_F(TerminalTest, RunsCommandAndShowsExitStatus) {
    // The octal escapes reach the shell as typed and its printf turns them into control bytes. The
    // echoed command therefore shows them as text, while the output is coloured.
    panel.run(QStringLiteral("printf 'one\\n\\033[32mtwo\\033[0m\\n'; exit 3"));
    auto* status = panel.findChild<QLabel*>(QStringLiteral("TerminalStatus"));
    // Waits for both, since the status can change while the last output is still waiting to be
    // painted.
    ASSERT_TRUE(wait_until([&] { return status->text() == "Exited with code 3" && !panel.has_pending_output(); }));
    EXPECT_EQ(lines(), QStringList({"$ printf 'one\\n\\033[32mtwo\\033[0m\\n'; exit 3", "one", "two",
                                    "[Exited with code 3]"}));
    // The echoed command contains "two" as well, so the last occurrence is the one from the
    // output.
    EXPECT_EQ(format_at(panel.text().lastIndexOf("two")).foreground().color(), QColor(0x3ddc84));

    QTest::mouseClick(child<QPushButton>(QStringLiteral("Clear terminal output")), Qt::LeftButton);
    EXPECT_EQ(panel.text(), "");
}

TEST_F(TerminalTest, StopEndsTheCommand) {
    auto* stop = child<QPushButton>(QStringLiteral("Stop command"));
    EXPECT_FALSE(stop->isEnabled());
    // The echo shows that the command is running before Stop is pressed. With exec, sleep replaces
    // the shell, so there is no child process that could outlive it.
    panel.run(QStringLiteral("echo started; exec sleep 30"));
    ASSERT_TRUE(wait_until([&] { return panel.text().contains("started"); }));
    ASSERT_TRUE(stop->isEnabled());
    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !runner.is_running() && !panel.has_pending_output(); }));
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_TRUE(panel.findChild<QLabel*>(QStringLiteral("TerminalStatus"))->text().startsWith("Stopped"));
}

TEST_F(TerminalTest, InputLineRunsAndRecallsHistory) {
    auto* input = child<QLineEdit>(QStringLiteral("Command line"));
    ASSERT_NE(input, nullptr);
    for (const char* command : {"echo first", "echo second"}) {
        QTest::keyClicks(input, command);
        QTest::keyClick(input, Qt::Key_Return);
        EXPECT_EQ(input->text(), "");
        // The runner refuses a second command while one is running, so the next line is typed only
        // when it is free.
        ASSERT_TRUE(wait_until([&] { return !runner.is_running(); }));
    }
    QTest::keyClicks(input, "draft");
    const struct {
        Qt::Key key;
        const char* shown;
    } steps[] = {{Qt::Key_Up, "echo second"}, {Qt::Key_Up, "echo first"}, {Qt::Key_Up, "echo first"},
                 {Qt::Key_Down, "echo second"}, {Qt::Key_Down, "draft"}, {Qt::Key_Down, "draft"}};
    // Up walks to older commands and stays on the oldest, as the third step shows. Down past the
    // newest brings back the unfinished draft and stays there.
    for (const auto& step : steps) {
        QTest::keyClick(input, step.key);
        EXPECT_EQ(input->text(), step.shown);
    }
    // The draft was never entered, so it must not appear among the commands.
    EXPECT_EQ(panel.history(), (std::vector<QString>{"echo first", "echo second"}));
}

// With the window's check given, every typed line goes through it (the
// window asks about the risky ones); lines given to run() do not.
TEST_F(TerminalTest, TypedLinesAreCheckedFirst) {
    QTemporaryDir dir;
    // The commands below name the file without a folder, so they only reach it when the runner
    // works in this directory.
    runner.set_cwd(dir.path().toStdString());
    const QString victim = dir.filePath(QStringLiteral("victim"));
    // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(victim).open(QIODevice::WriteOnly);
    std::vector<QString> asked;
    bool answer = false;
    // The variables are captured by reference, so setting answer later changes the verdict for the
    // next line.
    panel.set_approver([&](const QString& command) {
        asked.push_back(command);
        return answer;
    });
    auto* input = child<QLineEdit>(QStringLiteral("Command line"));
    // A denied line starts no command but still prints a notice, so the wait covers pending output
    // as well as the runner.
    const auto type = [&](const QString& line) {
        QTest::keyClicks(input, line);
        QTest::keyClick(input, Qt::Key_Return);
        ASSERT_TRUE(wait_until([&] { return !runner.is_running() && !panel.has_pending_output(); }));
    };

    type(QStringLiteral("rm -f victim"));
    EXPECT_EQ(asked, std::vector<QString>{"rm -f victim"});
    // The file itself is the proof that the command did not run; the printed notice alone would
    // not show that.
    EXPECT_TRUE(QFile::exists(victim));
    EXPECT_TRUE(panel.text().endsWith("[Denied: rm -f victim]")) << panel.text().toStdString();
    QTest::keyClick(input, Qt::Key_Up);  // a denied line can be recalled
    EXPECT_EQ(input->text(), "rm -f victim");
    // keyClicks adds to what is there, so the recalled line has to go before the next one is
    // typed.
    input->clear();

    answer = true;
    type(QStringLiteral("rm -f victim"));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_FALSE(QFile::exists(victim));

    type(QStringLiteral("echo safe"));
    EXPECT_EQ(asked.size(), 3u);
    panel.run(QStringLiteral("rm -f other"));  // the window's Run has asked already
    ASSERT_TRUE(wait_until([&] { return !runner.is_running(); }));
    EXPECT_EQ(asked.size(), 3u);
}

TEST_F(TerminalTest, RunnerRefusalIsShown) {
    panel.run(QStringLiteral("exec sleep 30"));
    // The sleep still occupies the runner, and run() is expected to print the refusal in the panel
    // and not to throw it.
    panel.run(QStringLiteral("echo second"));
    paint();
    EXPECT_TRUE(panel.text().contains("[A command is already running.]")) << panel.text().toStdString();
    // Ends the sleep, so that no command is left running when the fixture is destroyed.
    runner.stop();
}

TEST(TerminalPanel, ContractAndAccessibility) {
    CommandRunner runner;
    PanelCollaborators with;
    with.command_runner = &runner;
    const auto type = PanelRegistry::global().find(panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS);
    ASSERT_TRUE(type.has_value());
    std::unique_ptr<QWidget> widget(type->create(with, nullptr));
    ASSERT_NE(qobject_cast<TerminalPanel*>(widget.get()), nullptr);
    // qobject_cast finds an interface only when the class declares it with Q_INTERFACES, so this
    // checks the declaration and not just the inheritance.
    auto* terminal = qobject_cast<panel::Terminal*>(widget.get());
    ASSERT_NE(terminal, nullptr);
    terminal->run(QStringLiteral("true"));
    ASSERT_TRUE(wait_until([&] { return !runner.is_running(); }));
    EXPECT_EQ(unnamed_focusable_widgets(widget.get()), "");

    // A panel can be built without a runner; the error comes when a command is run.
    TerminalPanel without_runner(nullptr);
    EXPECT_THROW(without_runner.run(QStringLiteral("ls")), StateError);
}

}  // namespace
}  // namespace brenvik
