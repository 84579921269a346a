// The window tells the user what is going on: a model the server does not
// serve, tool calls held back at Chat Only, and chats named after their
// first request, renamed and filtered in the sidebar.

#include "ui/bottom_panel.h"
#include "ui/panels/settings/settings_dialog.h"
#include "ui/sandbox_status.h"
#include "workspace/command_sandbox.h"
#include "ui/panel_interfaces.h"
#include "ui/panels/chat/mention_input.h"
#include "ui/panels/editor/editor_panel.h"
#include "ui/panels/editor/editor_tab.h"
#include "ui/session_list.h"
#include "ui/working_window.h"

#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

#include <QComboBox>
#include <Qsci/qsciscintilla.h>
#include <QApplication>
#include <QPlainTextEdit>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QToolButton>

namespace brenvik {
namespace {

using testing::find_named;
using testing::tool_call_text;
using testing::wait_until;
using testing::when_shown;
using testing::WorkingWindow;

template <class T>
T* shown_named(const QWidget* root, const QString& name) {
    for (T* widget : root->findChildren<T*>()) {
        if (widget->isVisible() && widget->accessibleName() == name) return widget;
    }
    return nullptr;
}

QLabel* chat_model_label(const WorkingWindow& w) { return w.window->chat_panel()->findChild<QLabel*>("ChatModel"); }

// The connection test names the model the server lacks, offers the ones it
// serves, and the one picked and saved is what the chat shows and uses.
TEST(WindowFeedback, TestConnectionChecksTheChosenModel) {
    WorkingWindow w(AutonomyLevel::SUGGEST, "bvk-small");
    w.server.set_route("GET /v1/models", 200, R"({"data":[{"id":"mock-coder"}]})");
    EXPECT_EQ(chat_model_label(w)->text(), "Model: bvk-small");

    QString seen;
    bool picked = false;
    when_shown([&](QWidget* modal) {
        auto* dialog = qobject_cast<SettingsDialog*>(modal);
        if (dialog == nullptr || dialog->is_busy()) return false;
        if (seen.isEmpty()) {
            if (dialog->probe_message().isEmpty()) {
                QTest::mouseClick(find_named<QPushButton>(dialog, "Test connection"), Qt::LeftButton);
            } else {
                seen = dialog->probe_message();
            }
            return false;
        }
        auto* pick = shown_named<QPushButton>(dialog, "Use a served model");
        if (!picked) {
            if (pick == nullptr) return false;
            picked = true;
            when_shown(
                [](QWidget* menu) {
                    QTest::keyClick(menu, Qt::Key_Down);
                    QTest::keyClick(menu, Qt::Key_Return);
                    return true;
                },
                true);
            QTest::mouseClick(pick, Qt::LeftButton);
            return false;
        }
        QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        return true;
    });
    w.click_tool("Settings");
    EXPECT_EQ(seen, "Connected, but this server does not serve bvk-small. It serves: mock-coder");
    EXPECT_EQ(w.settings.model, "mock-coder");
    EXPECT_EQ(w.window->findChild<QComboBox*>("ModelPicker")->currentText(), "mock-coder");
    EXPECT_EQ(chat_model_label(w)->text(), "Model: mock-coder");

    // The toolbar's picker moves the chat's label as well.
    auto* picker = w.window->findChild<QComboBox*>("ModelPicker");
    picker->lineEdit()->selectAll();
    QTest::keyClicks(picker->lineEdit(), "other-model");
    EXPECT_EQ(chat_model_label(w)->text(), "Model: other-model");
}

// A reply at Chat Only that tries to call a tool gets one notice with a
// way out; taking it moves the picker, the settings and the engine.
TEST(WindowFeedback, ChatOnlySaysWhyToolCallsDoNotRun) {
    WorkingWindow w(AutonomyLevel::CHAT_ONLY);
    w.open_project();
    const std::string two_calls = tool_call_text("read_file", {{"path", "notes.txt"}}, "I'll read the file first.") +
                                  tool_call_text("list_files", nlohmann::ordered_json::object(), "And list them.");
    w.server.push(two_calls);
    ASSERT_TRUE(w.ask("What is in notes.txt?"));
    const QString text = "Tools are off at Chat Only: switch to Suggest Changes to let the agent read files";
    const auto notices = w.window->chat_panel()->findChildren<QFrame*>("ChatNotice");
    ASSERT_EQ(notices.size(), 1) << "one notice for the turn";
    EXPECT_NE(find_named<QLabel>(notices[0], text), nullptr);
    // Under the reply, which stays one entry.
    const auto replies = w.window->chat_panel()->findChildren<QFrame*>("ChatAssistantMessage");
    ASSERT_EQ(replies.size(), 1);
    QLayout* entries = notices[0]->parentWidget()->layout();
    EXPECT_GT(entries->indexOf(notices[0]), entries->indexOf(replies[0]));
    EXPECT_EQ(w.server.request_count(), 1u);

    auto* button = shown_named<QPushButton>(w.window->chat_panel(), "Switch to Suggest Changes");
    ASSERT_NE(button, nullptr);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(w.window->findChild<QComboBox*>("AutonomyPicker")->currentText(), "Suggest Changes");
    EXPECT_EQ(w.settings.autonomy_level, AutonomyLevel::SUGGEST);
    EXPECT_EQ(w.engine->settings()->autonomy_level, AutonomyLevel::SUGGEST);
    EXPECT_FALSE(button->isEnabled());

    // Asked again, the agent reads the file, and no notice follows.
    w.server.push(tool_call_text("read_file", {{"path", "notes.txt"}}));
    w.server.push("It says alpha.");
    ASSERT_TRUE(w.ask("What is in notes.txt?"));
    EXPECT_EQ(w.window->chat_panel()->findChildren<QFrame*>("ChatNotice").size(), 1);
    EXPECT_NE(w.server.requests().back().dump().find("alpha"), std::string::npos) << "the file went to the model";
}

// The status bar says so, for as long as the user has the command sandbox
// off; the choice is made in the settings dialog.
TEST(WindowFeedback, TheStatusBarSaysWhenCommandsRunUnconfined) {
    WorkingWindow w;
    const auto unconfined = [&] {
        const QLabel* label = w.window->findChild<QLabel*>("SandboxOff");
        return label != nullptr && label->isVisible() && label->text() == "Commands run unconfined";
    };
    EXPECT_FALSE(unconfined());
    const auto choose = [&](const QString& mode) {
        when_shown([mode](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            if (dialog == nullptr) return false;
            auto* sandbox = find_named<QComboBox>(dialog, "Command sandbox");
            sandbox->setFocus();
            const int target = sandbox->findData(mode);
            for (int i = 0; i < sandbox->count() && sandbox->currentIndex() != target; ++i) {
                QTest::keyClick(sandbox, sandbox->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
            }
            QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
            return true;
        });
        w.click_tool("Settings");
    };
    choose("off");
    EXPECT_EQ(w.engine->settings()->command_sandbox, CommandSandboxMode::OFF);
    EXPECT_TRUE(unconfined());
    choose("required");
    EXPECT_FALSE(unconfined());
}

// Where bubblewrap does not work the Problems tab says why, once.
TEST(WindowFeedback, ASandboxThatDoesNotWorkIsAProblem) {
    Database db(":memory:");
    Settings settings;
    AgentCollaborators with;
    with.db = &db;
    with.command_sandbox = std::make_shared<CommandSandbox>(std::vector<std::filesystem::path>{}, [] {
        return SandboxSupport{false, "", "the kernel allows no user namespaces (user.max_user_namespaces is 0)"};
    });
    AgentEngine engine(settings, std::move(with));
    {
        MainWindow window(&db, settings, &engine);
        ASSERT_NE(window.sandbox_status(), nullptr);
        QSignalSpy probed(window.sandbox_status(), &SandboxStatus::probed);
        ASSERT_TRUE(probed.wait(10000));
        const QListWidget* problems = window.bottom_panel()->problems;
        ASSERT_EQ(problems->count(), 1);
        EXPECT_EQ(problems->item(0)->text(),
                  "The command sandbox does not work here: the kernel allows no user namespaces "
                  "(user.max_user_namespaces is 0). The agent's commands run unconfined, each only after you "
                  "approve it.");
        window.sandbox_status()->refresh();
        EXPECT_EQ(problems->count(), 1) << "said once";
    }
    engine.shutdown();
}

// At Ask a plan is only reviewed; "Carry out this plan" leaves Ask and sends
// the plan as the next request. The chat names the instruction files in use.
TEST(WindowFeedback, APlanMadeAtAskIsCarriedOutAtAnotherLevel) {
    WorkingWindow w(AutonomyLevel::ASK);
    std::ofstream(w.project.path() / "AGENTS.md") << "Keep it short.\n";
    w.open_project();
    w.server.push("```plan\n{\"summary\": \"Tidy\", \"steps\": [{\"title\": \"Rename notes.txt\"}, "
                  "{\"title\": \"Update the README\"}]}\n```",
                  false);
    w.server.push("Here is what I would do.");
    ASSERT_TRUE(w.ask("Please refactor the notes"));
    EXPECT_NE(find_named<QLabel>(w.window->chat_panel(), "Using AGENTS.md"), nullptr);
    auto* carry = shown_named<QPushButton>(w.window->chat_panel(), "Carry out this plan");
    ASSERT_NE(carry, nullptr);

    w.server.push("Done.");
    carry->setFocus();
    QTest::keyClick(carry, Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return w.server.request_count() == 3u && !w.engine->is_busy(); }));
    EXPECT_EQ(w.window->findChild<QComboBox*>("AutonomyPicker")->currentText(), "Apply With Approval");
    EXPECT_EQ(w.settings.autonomy_level, AutonomyLevel::APPLY_WITH_APPROVAL);
    EXPECT_FALSE(carry->isEnabled());
    const nlohmann::ordered_json messages = w.server.requests().back()["messages"];
    EXPECT_EQ(messages.back(), (nlohmann::ordered_json{
                                   {"role", "user"},
                                   {"content", "Carry out this plan:\n1. Rename notes.txt\n2. Update the README"}}));
    // Not offered again for a plan made at a level that changes files.
    EXPECT_EQ(w.window->chat_panel()->findChildren<QPushButton*>("ChatCarryOutPlan").size(), 1);
}

// /compact in the input summarises the chat; the chat shows the summary
// folded, opens it from the keyboard, and shows it again when the chat is reopened.
TEST(WindowFeedback, CompactShowsTheSummaryFolded) {
    WorkingWindow w(AutonomyLevel::SUGGEST);
    w.server.push("Hello.");
    ASSERT_TRUE(w.ask("hi"));
    w.server.push("The user said hi.", false);
    ASSERT_TRUE(w.ask("/compact"));
    ASSERT_EQ(w.server.request_count(), 2u);
    const auto check = [&] {
        QToolButton* toggle = nullptr;
        ASSERT_TRUE(wait_until([&] {
            return (toggle = shown_named<QToolButton>(w.window->chat_panel(), "Earlier conversation summarised"));
        }));
        auto* text = w.window->chat_panel()->findChild<QLabel*>("ChatSummaryText");
        ASSERT_NE(text, nullptr);
        EXPECT_FALSE(text->isVisible());
        toggle->setFocus();
        QTest::keyClick(toggle, Qt::Key_Space);
        EXPECT_TRUE(text->isVisible());
        EXPECT_EQ(text->text(),
                  "Summary of the earlier conversation (its messages are left out):\n\nThe user said hi.");
    };
    check();
    ASSERT_TRUE(w.engine->session_id());
    auto* chat = dynamic_cast<panel::Chat*>(w.window->chat_panel());
    ASSERT_NE(chat, nullptr);
    chat->load_session(QString::fromStdString(*w.engine->session_id()));
    check();
}

// "@" in the input offers the project's files, the pick becomes a chip and
// its content goes with the request; the editor's Ctrl+L names the
// selected lines in the input.
TEST(WindowFeedback, MentionsArePickedInTheInputAndAddedFromTheEditor) {
    WorkingWindow w(AutonomyLevel::SUGGEST);
    std::filesystem::create_directories(w.project.path() / "src");
    std::ofstream(w.project.path() / "src/nodes.py") << "x = 1\n";
    w.open_project();
    ASSERT_TRUE(w.engine->project_id());
    for (const char* path : {"notes.txt", "src/nodes.py"}) {
        FileIndexEntry entry;
        entry.project_id = *w.engine->project_id();
        entry.path = path;
        w.db.upsert_file_index(entry);
    }
    w.click_tool("Ask Brenvik");
    auto* input = qobject_cast<QPlainTextEdit*>(QApplication::focusWidget());
    ASSERT_NE(input, nullptr);
    QTest::keyClicks(input, "read @no");
    auto* list = w.window->findChild<QListWidget*>("ChatMentionList");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->isVisible());
    QStringList offered;
    for (int i = 0; i < list->count(); ++i) offered << list->item(i)->text();
    EXPECT_EQ(offered, (QStringList{"notes.txt", "src/nodes.py"}));
    EXPECT_EQ(MentionInput::matches({"src/nodes.py", "srcmap.txt", "docs/src.md"}, "src"),
              (QStringList{"srcmap.txt", "docs/src.md", "src/nodes.py", "src/"}))
        << "best first, folders last";
    QTest::keyClick(input, Qt::Key_Return);  // picks, does not send
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(input->toPlainText(), "read @notes.txt ");
    EXPECT_EQ(w.server.request_count(), 0u);
    ASSERT_TRUE(wait_until([&] { return shown_named<QToolButton>(w.window->chat_panel(), "Remove mention notes.txt"); }));

    w.server.push("It says alpha.");
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return w.server.request_count() == 1u && !w.engine->is_busy(); }));
    const std::string context = w.server.requests()[0]["messages"][1]["content"];
    EXPECT_NE(context.find("## Mentioned files\n### notes.txt\n```\nalpha\n\n```"), std::string::npos) << context;

    // The chip takes its mention out of the text again.
    QTest::keyClicks(input, "and @src/nodes.py now");
    auto* chip = shown_named<QToolButton>(w.window->chat_panel(), "Remove mention src/nodes.py");
    ASSERT_TRUE(wait_until([&] { return (chip = shown_named<QToolButton>(w.window->chat_panel(), "Remove mention src/nodes.py")); }));
    QTest::mouseClick(chip, Qt::LeftButton);
    EXPECT_EQ(input->toPlainText(), "and now");
    input->clear();

    // From the editor: the selected lines, by keyboard.
    w.window->open_file_in_editor(QStringLiteral("src/nodes.py"));
    auto* editor = qobject_cast<EditorPanel*>(w.window->editor_panel());
    ASSERT_NE(editor, nullptr);
    ASSERT_NE(editor->current_tab(), nullptr);
    QsciScintilla* code = editor->current_tab()->editor();
    code->setFocus();
    code->setSelection(0, 0, 0, 3);
    QTest::keyClick(code, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(input->toPlainText(), "@src/nodes.py:1-1 ");
    EXPECT_EQ(QApplication::focusWidget(), input);
}

QStringList shown_titles(const QListWidget* list) {
    QStringList titles;
    for (int i = 0; i < list->count(); ++i) {
        if (!list->item(i)->isHidden()) titles << list->item(i)->text();
    }
    return titles;
}

// The first request names the chat; F2 renames it from the list, and the
// filter narrows the list by title.
TEST(WindowFeedback, ChatsAreNamedRenamedAndFiltered) {
    WorkingWindow w;
    w.server.set_fallback(testing::reply("Done."));
    auto* list = w.window->findChild<QListWidget*>("SessionsList");
    ASSERT_NE(list, nullptr);
    const QString long_request =
        "Please explain in detail how the request budget is computed for long chats\nand more";
    ASSERT_TRUE(w.ask(long_request));
    const QString titled = "Please explain in detail how the request budget is\u2026";
    ASSERT_TRUE(wait_until([&] { return shown_titles(list) == QStringList{titled}; }))
        << shown_titles(list).join(" | ").toStdString();
    EXPECT_EQ(QString::fromStdString(w.window->current_session()->title), titled);

    // Renamed from the keyboard; a later turn leaves the name alone.
    list->setFocus();
    list->setCurrentRow(0);
    QTest::keyClick(list, Qt::Key_F2);
    QWidget* editor = QApplication::focusWidget();
    ASSERT_NE(qobject_cast<QLineEdit*>(editor), nullptr) << "F2 opened no editor";
    EXPECT_EQ(qobject_cast<QLineEdit*>(editor)->text(), titled);
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, "Budget notes");
    QTest::keyClick(editor, Qt::Key_Return);
    // The view takes the edit once the key's event is over.
    EXPECT_TRUE(wait_until([&] { return shown_titles(list) == QStringList{"Budget notes"}; }));
    const std::string id = w.window->current_session()->id;
    EXPECT_EQ(w.db.get_session(id)->title, "Budget notes");
    EXPECT_EQ(w.window->current_session()->title, "Budget notes");
    ASSERT_TRUE(w.ask("One more thing"));
    EXPECT_EQ(w.db.get_session(id)->title, "Budget notes");

    // An emptied name is no name: the old one stays. Escape keeps it too.
    for (const bool escape : {false, true}) {
        list->setFocus();
        QTest::keyClick(list, Qt::Key_F2);
        editor = QApplication::focusWidget();
        ASSERT_NE(qobject_cast<QLineEdit*>(editor), nullptr);
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Delete);
        if (escape) QTest::keyClicks(editor, "dropped");
        QTest::keyClick(editor, escape ? Qt::Key_Escape : Qt::Key_Return);
        EXPECT_TRUE(wait_until([&] { return QApplication::focusWidget() == list; })) << "the editor stays open";
        EXPECT_EQ(shown_titles(list), QStringList{"Budget notes"}) << escape;
    }

    // The filter: case does not matter, a clear brings all back, Down
    // goes to the first chat it lets through.
    for (const char* title : {"Alpha tests", "Beta docs", "alphabet soup"}) {
        Session session;
        session.title = title;
        w.db.create_session(session);
    }
    w.click_tool("New Chat");
    ASSERT_EQ(list->count(), 5);
    auto* filter = find_named<QLineEdit>(w.window.get(), "Filter chats");
    ASSERT_NE(filter, nullptr);
    filter->setFocus();
    QTest::keyClicks(filter, "ALPHA");
    EXPECT_EQ(shown_titles(list), (QStringList{"alphabet soup", "Alpha tests"}));
    QTest::keyClick(filter, Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(list->currentItem()->text(), "alphabet soup");
    QTest::mouseClick(find_named<QWidget>(w.window.get(), "Clear chat filter"), Qt::LeftButton);
    EXPECT_EQ(shown_titles(list).size(), 5);
}

}  // namespace
}  // namespace brenvik
