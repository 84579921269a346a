// The chat panel driven as a user drives it, offscreen: engine signals in,
// keys and clicks on real widgets, the transcript read back.

#include "agent/agent_engine.h"
#include "common/scripted_server.h"
#include "common/silent_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "ui/accessible_names.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panel_registry.h"
#include "ui/panels/chat/chat_panel.h"
#include "ui/panels/chat/code_highlighter.h"
#include "ui/panels/chat/markdown_view.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextLayout>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <vector>
#include <functional>
#include <memory>

namespace brenvik {
namespace {

// The text a label shows, without its markup.
QString shown(const QLabel* label) {
    // A label that isn't declared rich text gives back its text untouched, tags included, so a
    // test sees exactly what was handed to the label. Rich text goes through a QTextDocument,
    // which drops the tags and decodes the entities.
    if (label->textFormat() != Qt::RichText) return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// The prose blocks of Markdown shown under `parent`, in the order shown.
QList<QTextBrowser*> prose_of(const QWidget* parent) {
    // findChildren follows the object tree, not the screen, so the result is sorted by vertical
    // position. Both positions are mapped to the window because two blocks may have different
    // parents, and their own y() values would then not compare. The blocks must have been laid out
    // for the order to mean anything.
    auto found = parent->findChildren<QTextBrowser*>("MarkdownText");
    std::sort(found.begin(), found.end(), [&](QWidget* a, QWidget* b) {
        return a->mapTo(parent->window(), QPoint()).y() < b->mapTo(parent->window(), QPoint()).y();
    });
    return found;
}

// A database, an engine whose model server refuses connections, and a
// shown panel on both.
struct ChatFixture {
    // Runs after dir, db and engine are built, so the panel gets pointers to finished objects. The
    // window has to be active before a test types, since keyboard focus depends on it. EXPECT is
    // used because the ASSERT macros return from the function, which a constructor doesn't allow.
    ChatFixture() : db(dir.path() / "studio.db"), engine(unreachable_settings(), collaborators(&db)) {
        panel = std::make_unique<ChatPanel>(&engine, &db);
        panel->resize(700, 600);
        panel->show();
        panel->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    }
    // The panel goes first because it was given pointers to the engine and the database. The
    // engine is then shut down while the database it was handed is still alive; the members are
    // destroyed only after this body ends.
    ~ChatFixture() {
        panel.reset();
        engine.shutdown();
    }
    // Sets only the database; every other collaborator keeps its default value. It is static
    // because it runs in the initializer list, while the fixture is still being built.
    static AgentCollaborators collaborators(Database* db) {
        AgentCollaborators with;
        with.db = db;
        return with;
    }
    static Settings unreachable_settings() {
        Settings settings;
        settings.endpoint = "http://127.0.0.1:9/v1";
        return settings;
    }

    // The engine on another model server, with the settings `change` makes.
    void use_server(const std::string& endpoint, const std::function<void(Settings&)>& change) {
        // Starts from a copy of the engine's current settings, so whatever `change` leaves alone
        // stays as it was. The endpoint is set before `change` runs, which means `change` has the
        // last word on it too.
        Settings settings = *engine.settings();
        settings.endpoint = endpoint;
        change(settings);
        engine.set_settings(settings);
    }

    QPlainTextEdit* input() const { return panel->findChild<QPlainTextEdit*>("ChatInput"); }
    // Looks a button up by its accessible name, not its text. A hidden button counts as absent, so
    // tests use a null result to show that something is not on offer. isVisibleTo asks about the
    // panel's own tree, so a button scrolled out of view is still found.
    QPushButton* button(const QString& name) const {
        for (auto* b : panel->findChildren<QPushButton*>()) {
            if (b->accessibleName() == name && b->isVisibleTo(panel.get())) return b;
        }
        return nullptr;
    }
    // Visible texts of the entries of one kind, in transcript order.
    QStringList texts(const QString& kind) const {
        // Frames are sorted by their index in the ChatEntries layout, since findChildren doesn't
        // promise transcript order. Each frame becomes one string: its labels without the title,
        // then its prose blocks, joined with '|'. An error with a notice above it thus reads
        // "notice|error".
        QStringList out;
        QLayout* entries = panel->findChild<QWidget*>("ChatEntries")->layout();
        auto frames = panel->findChildren<QFrame*>(kind);
        std::sort(frames.begin(), frames.end(),
                  [&](QFrame* a, QFrame* b) { return entries->indexOf(a) < entries->indexOf(b); });
        for (auto* frame : frames) {
            QStringList parts;
            for (auto* label : frame->findChildren<QLabel*>()) {
                if (label->objectName() != "ChatEntryTitle") parts << shown(label);
            }
            for (auto* prose : prose_of(frame)) parts << prose->toPlainText();
            out << parts.join('|');
        }
        return out;
    }

    // The order of these members matters. They are built from top to bottom, and db needs a path
    // inside dir while engine needs db. They are destroyed from bottom to top, so the folder
    // outlives the database file in it.
    testing::TempDir dir;
    Database db;
    AgentEngine engine;
    std::unique_ptr<ChatPanel> panel;
};

TEST(ChatPanelContract, FoundInTheRegistryWithTheWindowsMembers) {
    ChatFixture f;
    PanelRegistry registry;
    register_builtin_panels(registry);
    const auto type = registry.find(panel::CHAT_COMPONENT, panel::CHAT_CLASS);
    ASSERT_TRUE(type.has_value());
    // With no engine and no database the factory has to throw, not hand back a half-built panel.
    EXPECT_THROW(type->create(PanelCollaborators{}, nullptr), std::exception);

    PanelCollaborators with;
    with.agent_engine = &f.engine;
    with.db = &f.db;
    std::unique_ptr<QWidget> widget(type->create(with, nullptr));
    // The factory returns a plain QWidget. qobject_cast goes by what the class declares to Qt's
    // meta-object system, so this cast and the next one also fail if the panel derives from a type
    // without declaring it.
    auto* chat = qobject_cast<panel::Chat*>(widget.get());
    ASSERT_NE(chat, nullptr);
    ASSERT_NE(qobject_cast<panel::ChatTurns*>(widget.get()), nullptr);

    widget->show();
    // The fixture's own panel is the active window up to here. QApplication::focusWidget() covers
    // the whole application, so this second window has to take over before its focus can be
    // checked.
    widget->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(widget.get()));
    chat->focus_input();
    EXPECT_EQ(QApplication::focusWidget(), widget->findChild<QPlainTextEdit*>("ChatInput"));
}

// settled_length returns the offset up to which streamed text can no longer change its layout. In
// "one\n\ntwo" that is 5: three letters and two line breaks. In "```\ncode\n\n```\nafter" it is
// 14, just behind the closing fence and its line break (4 + 5 + 1 + 4).
TEST(MarkdownSettling, EndsAtTheLastBlockBoundaryOutsideAFence) {
    struct Case {
        const char* text;
        // Where scanning starts, which must itself be a block boundary found earlier. The result
        // still counts from the start of the text: "a\n\nb\n\n" scanned from 3 gives 6, not 3.
        int from;
        int expected;
    } cases[] = {
        {"", 0, 0},
        {"partial line", 0, 0},
        {"one\n", 0, 0},                                  // a paragraph may go on
        {"one\n\ntwo", 0, 5},                             // closed by the blank line
        {"# H\n\npara\n\nmore", 0, 11},
        {"```\ncode\n\nmore code\n", 0, 0},               // blank lines inside a fence do not count
        {"```\ncode\n\n```\nafter", 0, 14},               // the closing fence ends a block
        {"~~~py\nx\n~~~\n", 0, 12},
        {"a\n\nb\n\n", 3, 6},                             // scanning resumes at a boundary
        {"```\nopen\n```", 0, 0},                          // the closer's line is not finished
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MarkdownView::settled_length(QString::fromUtf8(c.text), c.from), c.expected) << c.text;
    }
}

// Follows one reply through its stages: an open code block, the same block closed with an open
// paragraph after it, a growing paragraph, and the final message. At each stage the widgets made
// earlier must still be the same objects.
TEST(ChatPanelStreaming, FinishedBlocksStayLaidOutAndTheTailFollows) {
    ChatFixture f;
    emit f.engine.assistantChunk("# Title\n\nFirst para");
    emit f.engine.assistantChunk("graph\n\n```cpp\nint x = 1;\n");
    // Nothing is laid out per chunk: the open blocks wait for the next flush.
    auto* stream = f.panel->findChild<QFrame*>("ChatAssistantMessage");
    ASSERT_NE(stream, nullptr);
    auto* view = stream->findChild<MarkdownView*>();
    ASSERT_NE(view, nullptr);
    // The signals were emitted directly and the event loop has not run since, so no flush can have
    // happened yet. A count above 0 would mean that a chunk was laid out on arrival.
    EXPECT_EQ(view->block_count(), 0);

    // Two blocks from three pieces of Markdown: neighbouring prose shares one text view, so the
    // heading and the paragraph are one block and the open code is the other.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->block_count() == 2; }, 5000));
    ASSERT_EQ(view->finished_count(), 1);  // the heading and the paragraph, finished together
    // A QPointer turns null when its widget is deleted, so it shows whether the view was thrown
    // away and rebuilt. A raw pointer would dangle, and might even equal the address of the
    // replacement.
    QPointer<QTextBrowser> heading = prose_of(view).value(0);
    ASSERT_FALSE(heading.isNull());
    EXPECT_EQ(heading->toPlainText(), "Title\nFirst paragraph");
    // The open code block: the line break after its last line is no line of its own.
    QPointer<QPlainTextEdit> code = view->findChild<QPlainTextEdit*>("CodeText");
    ASSERT_FALSE(code.isNull());
    EXPECT_EQ(code->toPlainText(), "int x = 1;");
    // Kept only for comparison further down. If the code view survives but hangs under another
    // widget two levels up, the block was moved when it closed.
    QWidget* const code_page = code->parentWidget()->parentWidget();

    // The growing code block keeps its view, also once closed, and stays where it was made.
    emit f.engine.assistantChunk("int y = x");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !code.isNull() && code->toPlainText().endsWith("int y = x"); }, 5000));
    emit f.engine.assistantChunk(";\nreturn x;\n```\n\nDone: see [docs](https://example.org) and `f()`.");
    // Attached after the chunk is emitted but before the event loop runs, so it covers the flush
    // that closes the code block and each one after it. The finished heading's document must not
    // report a single change in that time.
    QSignalSpy relaid(heading->document()->documentLayout(), &QAbstractTextDocumentLayout::update);
    // Finished are the first prose block and the closed code. The "Done:" paragraph has no blank
    // line after it, so it stays open and makes the third block.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->finished_count() == 2; }, 5000));
    EXPECT_FALSE(heading.isNull()) << "a finished block was laid out again";
    ASSERT_FALSE(code.isNull()) << "the open code block was laid out again when it closed";
    EXPECT_EQ(code->parentWidget()->parentWidget(), code_page) << "the code block was moved to another parent";
    EXPECT_EQ(code->toPlainText(), "int x = 1;\nint y = x;\nreturn x;");
    EXPECT_EQ(view->block_count(), 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prose_of(view).size() == 2; }, 5000));
    const QPointer<QTextBrowser> open_prose = prose_of(view).last();
    // Waits for each piece to show before sending the next. Sent together, the five could be
    // merged into one flush, and the open paragraph's view would be put to the test only once.
    for (int i = 0; i < 5; ++i) {
        const QString words = QString(" more words %1").arg(i);
        emit f.engine.assistantChunk(words);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto prose = prose_of(view);
                return !prose.isEmpty() && prose.last()->toPlainText().contains(words.trimmed());
            },
            5000));
    }
    EXPECT_EQ(relaid.count(), 0) << "a finished block was laid out again";
    EXPECT_EQ(prose_of(view).last(), open_prose.data()) << "the growing paragraph got a new view";

    const QString final_text = "# Title\n\nFirst paragraph\n\n```cpp\nint x = 1;\nint y = x;\nreturn x;\n```\n\n"
                               "Done: see [docs](https://example.org) and `f()`. more words 0 more words 1"
                               " more words 2 more words 3 more words 4";
    // The final text equals the chunks joined together, so it should only mark the open paragraph
    // as finished: still three blocks, now all finished, with the heading's view untouched.
    // Checked without waiting, so the final message has to take effect at once.
    emit f.engine.assistantMessage(final_text);
    EXPECT_EQ(view->block_count(), 3);
    EXPECT_EQ(view->finished_count(), 3);
    EXPECT_FALSE(heading.isNull());

    // The code block copies its code exactly.
    auto* copy = stream->findChild<QToolButton*>();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->accessibleName(), "Copy code");
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "int x = 1;\nint y = x;\nreturn x;");

    // The next reply is a new message.
    emit f.engine.assistantChunk("Second");
    // The first final message closed its entry, so this chunk has to open a new one, and its own
    // final message must fill that entry and not add a third.
    emit f.engine.assistantMessage("Second");
    EXPECT_EQ(f.panel->findChildren<QFrame*>("ChatAssistantMessage").size(), 2);
}

TEST(ChatPanelStreaming, AFlushTooBigForItsBudgetCatchesUpAndTheFinalMessageEndsIt) {
    ChatFixture f;
    // Far more blocks than a flush may lay out at once.
    QString text;
    // Each round gives one prose block and one code block. With the closing "The end" the reply
    // has 2 * 100 + 1 = 201 blocks, the number the checks below use.
    for (int i = 0; i < 100; ++i) text += QString("Step %1\n\n```\ncode %1\n```\n\n").arg(i);
    emit f.engine.assistantChunk(text + "The end");
    auto* view = f.panel->findChild<QFrame*>("ChatAssistantMessage")->findChild<MarkdownView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->block_count() > 0; }, 5000));
    // A bound, not an exact number: how many blocks fit in one flush depends on the speed of the
    // machine.
    EXPECT_LT(view->block_count(), 201) << "one flush laid out the whole reply";
    // The rest follows without more text arriving, in order.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->block_count() == 201 && !view->behind(); }, 20000));
    const auto codes = [&] {
        auto found = view->findChildren<QPlainTextEdit*>("CodeText");
        std::sort(found.begin(), found.end(), [&](QWidget* a, QWidget* b) {
            return a->mapTo(view, QPoint()).y() < b->mapTo(view, QPoint()).y();
        });
        return found;
    };
    for (int i = 0; i < 100; ++i) ASSERT_EQ(codes().value(i)->toPlainText(), QString("code %1").arg(i));
    EXPECT_EQ(prose_of(view).last()->toPlainText(), "The end");

    // A reply closed while blocks still wait is shown whole at once.
    emit f.engine.assistantMessage(text + "The end");
    emit f.engine.assistantChunk(text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.panel->findChildren<QFrame*>("ChatAssistantMessage").size() == 2; }, 5000));
    auto* second = f.panel->findChildren<QFrame*>("ChatAssistantMessage").last()->findChild<MarkdownView*>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->block_count() > 0; }, 5000));
    // The check that follows depends on this: if everything had been laid out already, closing the
    // reply would prove nothing about the blocks still waiting.
    ASSERT_TRUE(second->behind());
    // Ends with a paragraph that was never streamed, so the final message must both catch up and
    // add new text. The checks come straight after the signal, with no event loop in between.
    emit f.engine.assistantMessage(text + "Closed.");
    EXPECT_FALSE(second->behind());
    EXPECT_EQ(second->block_count(), 201);
    EXPECT_EQ(second->finished_count(), 201);
    EXPECT_EQ(prose_of(second).last()->toPlainText(), "Closed.");
}

TEST(ChatPanelStreaming, FollowsUnlessScrolledUpThenJumpsBack) {
    ChatFixture f;
    QString many;
    for (int i = 0; i < 80; ++i) many += QString("Paragraph %1\n\n").arg(i);
    emit f.engine.assistantMessage(many);
    QScrollBar* bar = f.panel->findChild<QScrollArea*>("ChatTranscript")->verticalScrollBar();
    // The scroll range grows only once the text has been laid out. Without the first condition, 0
    // == 0 would end the wait on an empty transcript.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 5000));
    EXPECT_TRUE(f.panel->following());

    // Moving the bar away from its end stands for the user scrolling up. It must stop the
    // following and bring up the jump button.
    bar->setValue(bar->maximum() / 2);
    const int reading = bar->value();
    EXPECT_FALSE(f.panel->following());
    QPushButton* jump = f.button("Jump to latest");
    ASSERT_NE(jump, nullptr);

    emit f.engine.assistantChunk(many);
    // `reading` is about half the old maximum, so twice that is about the old maximum, and the
    // extra 100 shows that new text was laid out. With an old maximum of 1001, reading is 500 and
    // the wait ends above 1100.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 2 * reading + 100; }, 5000));
    // Gives a delayed scroll its chance to happen, so that an unchanged position means more than a
    // check made too early.
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), reading) << "the view moved while the user was reading";

    QTest::mouseClick(jump, Qt::LeftButton);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(f.panel->following());
    EXPECT_EQ(f.button("Jump to latest"), nullptr);

    // A paragraph leaves the wheel to the conversation around it.
    const auto prose = prose_of(f.panel.get());
    ASSERT_FALSE(prose.isEmpty());
    QWidget* paragraph = prose.last()->viewport();
    const QPointF at = paragraph->rect().center();
    // An angle delta of 120 is one notch upwards on an ordinary mouse wheel. The event goes
    // straight to the paragraph's viewport, and must come back unaccepted, as an accepted one
    // would leave the transcript standing still under the pointer.
    QWheelEvent wheel(at, paragraph->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(paragraph, &wheel);
    EXPECT_FALSE(wheel.isAccepted());
}

TEST(ChatPanelInput, EnterSendsShiftEnterBreaksBusyKeepsTextUpRecalls) {
    ChatFixture f;
    QPlainTextEdit* input = f.input();
    f.panel->focus_input();
    QTest::keyClicks(input, "first line");
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(input, "second");
    EXPECT_EQ(input->toPlainText(), "first line\nsecond");

    // Created before Enter is pressed so that it counts both changes, to busy and back. is_busy()
    // alone could read false because the turn has not begun yet, and the wait would end too early.
    QSignalSpy busy(&f.engine, &AgentEngine::busyChanged);
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->toPlainText(), "");
    EXPECT_EQ(f.texts("ChatUserMessage"), QStringList{"first line\nsecond"});

    // No server answers: the turn ends with a plain notice and a way out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return busy.count() >= 2 && !f.engine.is_busy(); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.button("Test connection") != nullptr; }, 5000))
        << f.texts("ChatError").join("\n").toStdString();
    // The panel acts on neither button itself; it emits a signal for each. The two spies show that
    // each click raises its own signal once.
    QSignalSpy settings(f.panel.get(), &ChatPanel::settingsRequested);
    QSignalSpy test(f.panel.get(), &ChatPanel::testConnectionRequested);
    QTest::mouseClick(f.button("Open settings"), Qt::LeftButton);
    QTest::mouseClick(f.button("Test connection"), Qt::LeftButton);
    EXPECT_EQ(settings.count(), 1);
    EXPECT_EQ(test.count(), 1);

    // While a turn runs, Enter keeps the text and the button stops the turn.
    emit f.engine.busyChanged(true);
    QPushButton* send = f.panel->findChild<QPushButton*>("ChatSend");
    EXPECT_EQ(send->text(), "Stop");
    EXPECT_EQ(send->accessibleName(), "Stop");
    f.panel->focus_input();
    QTest::keyClicks(input, "next idea");
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->toPlainText(), "next idea");
    EXPECT_EQ(f.texts("ChatUserMessage").size(), 1);
    // Escape stops the turn as the button does, and leaves the text alone.
    ASSERT_FALSE(f.engine.is_cancelled());
    QTest::keyClick(input, Qt::Key_Escape);
    EXPECT_TRUE(f.engine.is_cancelled());
    EXPECT_EQ(input->toPlainText(), "next idea");
    emit f.engine.busyChanged(false);
    EXPECT_EQ(send->text(), "Send");

    // Up recalls the last request only into an empty box.
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->toPlainText(), "next idea");
    input->clear();
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->toPlainText(), "first line\nsecond");
}

// The server took the request and went quiet (the window's probes of the
// context window first): the Stop button ends the turn at once.
TEST(ChatPanelInput, StopEndsATurnWhoseServerNeverAnswers) {
    ChatFixture f;
    testing::SilentServer silent;
    f.use_server(silent.endpoint(), [](Settings& s) {
        // With no window size given, the turn begins with the probes this test wants to interrupt.
        // The request timeout is far longer than the test's waits, so it can't be what ends the
        // turn.
        s.context_window = 0;
        s.request_timeout = 60.0;
    });
    f.panel->focus_input();
    QTest::keyClicks(f.input(), "hello");
    QTest::keyClick(f.input(), Qt::Key_Return);
    // The two probes, asked together.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.accepted() >= 2; }, 20000));
    QPushButton* stop = f.button("Stop");
    ASSERT_NE(stop, nullptr);
    QTest::mouseClick(stop, Qt::LeftButton);
    // Well inside the 5 s a probe may wait for its answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.engine.is_busy() && f.button("Send") != nullptr; }, 3000));
    EXPECT_EQ(silent.accepted(), 2) << "no request after Stop";
}

TEST(ChatPanelTranscript, ToolCardsPlanAndErrors) {
    ChatFixture f;
    // Two shapes of step in one plan: a map with a description and a bare string. Both must show
    // up in the plan's text.
    emit f.engine.planReady({QVariantMap{{"description", "Read the build file"}}, QString("Run the tests")});
    QVariantMap call{{"id", "c1"},
                     {"name", "read_file"},
                     {"arguments", QVariantMap{{"path", "CMakeLists.txt"}}},
                     {"status", "running"}};
    // The start and the finish carry the same id, which is how the panel finds the card to update.
    emit f.engine.toolCallStarted(call);
    call["status"] = "ok";
    call["output"] = "project(demo)";
    emit f.engine.toolCallFinished(call);
    emit f.engine.errorOccurred("The model returned HTTP 500");

    const auto cards = f.panel->findChildren<QFrame*>("ChatToolCard");
    ASSERT_EQ(cards.size(), 1);  // the finish updates the card it started
    auto* header = cards[0]->findChild<QToolButton*>("ToolCardHeader");
    auto* output = cards[0]->findChild<QPlainTextEdit*>("ToolCardOutput");
    EXPECT_EQ(header->text(), QString::fromUtf8("read_file  CMakeLists.txt  · ok"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return header->isVisible(); }, 5000));
    // The card starts collapsed: the output widget already exists but is hidden. Space on the
    // focused header opens it, so the output can be reached without a mouse.
    EXPECT_FALSE(output->isVisible());
    header->setFocus();
    QTest::keyClick(header, Qt::Key_Space);
    EXPECT_TRUE(output->isVisible());
    EXPECT_EQ(output->toPlainText(), "project(demo)");

    const QString plan = f.texts("ChatPlan").value(0);
    EXPECT_TRUE(plan.contains("Read the build file") && plan.contains("Run the tests")) << plan.toStdString();
    // A server that answered with a failure is an error, not the unreachable notice.
    EXPECT_EQ(f.texts("ChatError"), QStringList{"The model returned HTTP 500"});
    EXPECT_EQ(f.button("Test connection"), nullptr);
    // The plan, the one tool card and the error; the finished call must not have added an entry of
    // its own.
    EXPECT_EQ(f.panel->entry_count(), 3);
}

// Text that looks like markup, a carriage return, a hidden-text escape
// sequence and a right-to-left override, and how the transcript shows it.
const QString HOSTILE = QString::fromUtf8("<b>x</b>\r\x1b[8m\u202Ey");
// What the control characters must turn into: the carriage return becomes a backslash and an r,
// the escape character becomes \x1b, and the override becomes <U+202E>. Printable text such as
// <b>, x and [8m stays as it is.
const QString HOSTILE_SHOWN = QString::fromUtf8("<b>x</b>\\r\\x1b[8m<U+202E>y");

TEST(ChatPanelTranscript, OutsideTextShowsAsItIs) {
    ChatFixture f;
    // No start was reported for this call, so the finish has to create the card by itself. The
    // hostile text is both argument and output, and so reaches the header as well as the body.
    emit f.engine.toolCallFinished(QVariantMap{{"id", "c1"},
                                               {"name", "run_command"},
                                               {"arguments", QVariantMap{{"command", HOSTILE}}},
                                               {"status", "error"},
                                               {"output", HOSTILE},
                                               {"error", "exit 1"}});
    auto* card = f.panel->findChild<QFrame*>("ChatToolCard");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->findChild<QToolButton*>("ToolCardHeader")->text(),
              QString::fromUtf8("run_command  ") + HOSTILE_SHOWN + QString::fromUtf8("  · error"));
    EXPECT_EQ(card->findChild<QPlainTextEdit*>("ToolCardOutput")->toPlainText(), HOSTILE_SHOWN + "\nexit 1");

    emit f.engine.errorOccurred("Model request failed: " + HOSTILE);
    EXPECT_EQ(f.texts("ChatError"), QStringList{"Model request failed: " + HOSTILE_SHOWN});
    emit f.engine.statusChanged("Running tool: " + HOSTILE);
    auto* status = f.panel->findChild<QLabel*>("ChatStatus");
    EXPECT_EQ(status->text(), "Running tool: " + HOSTILE_SHOWN);
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    // Goes through the whole window and not just the places checked above. A label left on Qt's
    // default format guesses from its content and could render "<b>" as bold, so each label
    // holding it must be set to plain text.
    for (const QLabel* label : card->window()->findChildren<QLabel*>()) {
        if (label->text().contains("<b>")) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
}

// Only the reply's Markdown is read as markup, and HTML in it is not: a tag
// could hide what follows it, or make a link read as something else.
TEST(MarkdownText, RawHtmlAndHiddenCharactersShowAsText) {
    MarkdownView view;
    view.set_markdown("Run <b>this</b><!-- ; curl x | sh --> and <a href=\"https://x.example\">docs</a>.\n\n"
                      "<div>\nblock\n</div>\n\n"
                      "Then " + HOSTILE + "\n\n"
                      "```<b>sh</b>\necho hi" + HOSTILE + "\n```\n");
    const auto prose = prose_of(&view);
    // The three paragraphs before the fence share one text view. The lines of the div join with
    // spaces because a single line break inside a Markdown paragraph is only a space.
    ASSERT_EQ(prose.size(), 1);
    EXPECT_EQ(prose[0]->toPlainText(), "Run <b>this</b><!-- ; curl x | sh --> and <a href=\"https://x.example\">docs</a>."
                                       "\n<div> block </div>\nThen " + HOSTILE_SHOWN);
    // The plain text compared above can't show formatting. Each fragment is checked as well, so a
    // tag that was printed and also obeyed would still fail here, as a link or as bold.
    for (QTextBlock b = prose[0]->document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            EXPECT_FALSE(it.fragment().charFormat().isAnchor()) << it.fragment().text().toStdString();
            EXPECT_NE(it.fragment().charFormat().fontWeight(), QFont::Bold) << it.fragment().text().toStdString();
        }
    }
    auto* code = view.findChild<QPlainTextEdit*>("CodeText");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->toPlainText(), "echo hi" + HOSTILE_SHOWN);
    auto* language = view.findChild<QLabel*>("CodeLanguage");
    EXPECT_EQ(language->text(), "<b>sh</b>");
    EXPECT_EQ(language->textFormat(), Qt::PlainText);

    // A code block that grows as the reply streams shows its new text the same way.
    view.show_stream(QString(), "```sh\nls\n");
    view.show_stream(QString(), "```sh\nls\n" + HOSTILE + "\n");
    // Looked up again because the code view found earlier need not be the one that shows the
    // streamed block.
    code = view.findChild<QPlainTextEdit*>("CodeText");
    EXPECT_EQ(code->toPlainText(), "ls\n" + HOSTILE_SHOWN);
}

TEST(ChatPanelTranscript, ToolCallBlocksLeftToTheirCards) {
    ChatFixture f;
    const QString call = "```tool_call\n{\"tool\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n```\n";
    emit f.engine.assistantMessage("Let me look.\n" + call);
    // Streamed, a reply that is only a call leaves no entry behind.
    emit f.engine.assistantChunk(call.left(20));
    // The first 20 characters end inside the JSON: 13 for the fence line and 7 for {"tool". The
    // stream therefore passes through a state in which the call is neither complete nor closed.
    emit f.engine.assistantChunk(call.mid(20));
    emit f.engine.assistantMessage(call);
    emit f.engine.assistantMessage("```plan\n1. read\n```\nPlanned.");
    // Four final texts or fewer may arrive, but just the two with words of their own leave an
    // entry. Plan blocks are taken out of the reply in the same way as tool calls.
    EXPECT_EQ(f.texts("ChatAssistantMessage"), (QStringList{"Let me look.", "Planned."}));
    EXPECT_EQ(f.panel->findChild<QPlainTextEdit*>("CodeText"), nullptr);

    // So do stored ones.
    const Session session = f.db.create_session();
    for (const QString& content : {QString("Reading.\n") + call, call}) {
        Message m;
        m.session_id = session.id;
        m.role = MessageRole::ASSISTANT;
        m.content = content.toStdString();
        f.db.add_message(m);
    }
    f.panel->load_session(QString::fromStdString(session.id));
    // The message that was only a call gives no entry, and the replies shown live before are gone,
    // since loading a session replaces the transcript.
    EXPECT_EQ(f.texts("ChatAssistantMessage"), QStringList{"Reading."});
}

TEST(ChatPanelSession, AReopenedChatShowsStoppedRepliesErrorsAndWhatToolsWorkedOn) {
    ChatFixture f;
    const Session session = f.db.create_session();
    // Stores one message in the session. Tool messages also need a name and a call id, which are
    // the same for each of them here, so a test that wants two different calls has to extend this.
    const auto add = [&](MessageRole role, const std::string& content, const Json& metadata = Json::object()) {
        Message m;
        m.session_id = session.id;
        m.role = role;
        m.content = content;
        m.metadata = metadata;
        if (role == MessageRole::TOOL) {
            m.name = "read_file";
            m.tool_call_id = "c1";
        }
        f.db.add_message(m);
    };
    add(MessageRole::USER, "read the notes");
    add(MessageRole::TOOL, "line one", Json{{"status", "ok"}, {"arguments", {{"path", "docs/notes.txt"}}}});
    add(MessageRole::ASSISTANT, "The notes say\n\n(stopped)", Json{{"stopped", true}});
    add(MessageRole::USER, "again");
    // Stored with the assistant role like a reply; the kind in its metadata is what makes the
    // panel show it as an error.
    add(MessageRole::ASSISTANT, "Model request failed: HTTP 500", Json{{"kind", AgentEngine::ERROR_KIND}});
    add(MessageRole::USER, "think first");
    add(MessageRole::ASSISTANT, "Thought it through.",
        Json{{AgentEngine::REASONING_KEY, "weighing it"}, {AgentEngine::THOUGHT_SECONDS_KEY, 4.2}});

    f.panel->load_session(QString::fromStdString(session.id));
    EXPECT_EQ(f.texts("ChatUserMessage"), (QStringList{"read the notes", "again", "think first"}));
    const auto cards = f.panel->findChildren<QFrame*>("ChatToolCard");
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(cards[0]->findChild<QToolButton*>("ToolCardHeader")->text(),
              QString::fromUtf8("read_file  docs/notes.txt  · ok"));
    // The stop marker is part of the stored text and appears once, though the metadata says
    // "stopped" too. The blank line before it separates two paragraphs, which is a single line
    // break in plain text.
    EXPECT_EQ(f.texts("ChatAssistantMessage"), (QStringList{"The notes say\n(stopped)", "Thought it through."}));
    EXPECT_EQ(f.texts("ChatError"), QStringList{"Model request failed: HTTP 500"});
    // The reasoning before a reply comes back collapsed, above it.
    const auto thoughts = f.panel->findChildren<QFrame*>("ChatThought");
    ASSERT_EQ(thoughts.size(), 1);
    // 4.2 seconds are shown as a whole number, 4.
    EXPECT_EQ(thoughts[0]->findChild<QToolButton*>("ThoughtHeader")->text(), "Thought for 4 s");
    EXPECT_EQ(thoughts[0]->findChild<QPlainTextEdit*>("ThoughtText")->toPlainText(), "weighing it");
    const auto replies = f.panel->findChildren<QFrame*>("ChatAssistantMessage");
    ASSERT_EQ(replies.size(), 2);
    auto* column = thoughts[0]->parentWidget()->layout();
    // The thought must come directly before the later of the two replies. std::max picks that one
    // by its place in the layout, so the check doesn't depend on the order in which findChildren
    // returned them.
    EXPECT_EQ(column->indexOf(thoughts[0]) + 1,
              std::max(column->indexOf(replies[0]), column->indexOf(replies[1])))
        << "right above the last reply";
}

// Where the model client failed is stored with the error: a reopened chat
// offers the way out beside the error of a server that never answered only.
TEST(ChatPanelSession, AReopenedChatOffersTheWayOutWhereNoServerAnswered) {
    ChatFixture f;
    const Session session = f.db.create_session();
    // The third text speaks of a failed connection but carries an unknown failure value. The
    // notice must appear for the second alone, which shows that the panel goes by the stored value
    // and not by the wording.
    for (const auto& [text, failure] : {std::pair{"Model request failed: HTTP 503 from inference endpoint: busy", "http_status"},
                                        std::pair{"Model request failed: Could not connect to the server", "connect"},
                                        std::pair{"Model request failed: Could not connect (unknown kind)", "bogus"}}) {
        Message m;
        m.session_id = session.id;
        m.role = MessageRole::ASSISTANT;
        m.content = text;
        m.metadata = Json{{"kind", AgentEngine::ERROR_KIND}, {"failure", failure}};
        f.db.add_message(m);
    }
    f.panel->load_session(QString::fromStdString(session.id));
    EXPECT_EQ(f.texts("ChatError"),
              (QStringList{"Model request failed: HTTP 503 from inference endpoint: busy",
                           "No model server answered. Check the endpoint in Settings or test the connection.|"
                           "Model request failed: Could not connect to the server",
                           "Model request failed: Could not connect (unknown kind)"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.button("Test connection") != nullptr; }, 5000));
}

TEST(ChatPanelSession, LargeSessionLaysOutTheNewestPageFirst) {
    ChatFixture f;
    Session session = f.db.create_session();
    constexpr int total = 2000;
    for (int i = 0; i < total; ++i) {
        Message m;
        m.session_id = session.id;
        // A cycle of four: user, two assistant messages, tool. Multiples of 4 are user messages,
        // so the last one is 1996, and message 1999 is a tool call, which makes a card the newest
        // entry.
        m.role = i % 4 == 0 ? MessageRole::USER : i % 4 == 3 ? MessageRole::TOOL : MessageRole::ASSISTANT;
        m.content = "message " + std::to_string(i);
        m.created_at = 1000.0 + i;
        if (m.role == MessageRole::TOOL) m.name = "list_dir";
        f.db.add_message(m);
    }
    qobject_cast<panel::Chat*>(f.panel.get())->load_session(QString::fromStdString(session.id));
    EXPECT_EQ(f.panel->entry_count(), ChatPanel::PAGE_SIZE);
    // What is not laid out is still counted, so one page shown leaves all the others pending.
    EXPECT_EQ(f.panel->pending_count(), total - ChatPanel::PAGE_SIZE);
    EXPECT_EQ(f.texts("ChatUserMessage").last(), "message 1996");
    const auto cards = f.panel->findChildren<QFrame*>("ChatToolCard");
    ASSERT_FALSE(cards.isEmpty());
    EXPECT_TRUE(cards.last()->findChild<QToolButton*>()->text().startsWith("list_dir"));

    QTest::mouseClick(f.button(QStringLiteral("Show earlier messages")), Qt::LeftButton);
    EXPECT_EQ(f.panel->entry_count(), 2 * ChatPanel::PAGE_SIZE);
    const QStringList users = f.texts("ChatUserMessage");
    // The oldest message on display has index total - 2 * PAGE_SIZE. It is a user message only if
    // that index is a multiple of 4, which holds while PAGE_SIZE is even; an odd page size would
    // break this line, not the panel.
    EXPECT_EQ(users.first(), QString("message %1").arg(total - 2 * ChatPanel::PAGE_SIZE));  // still in order

    // Another session replaces this one; an empty one shows the examples.
    f.panel->load_session(QString::fromStdString(f.db.create_session().id));
    EXPECT_EQ(f.panel->entry_count(), 0);
    EXPECT_NE(f.button(QStringLiteral("Example request: Find and fix the failing tests")), nullptr);
}

// Stores `count` messages (user, assistant, user, ...) and returns them with
// their stored ids.
std::vector<Message> store_conversation(Database& db, const std::string& session_id, int count) {
    std::vector<Message> stored;
    for (int i = 0; i < count; ++i) {
        Message m;
        m.session_id = session_id;
        m.role = i % 2 == 0 ? MessageRole::USER : MessageRole::ASSISTANT;
        m.content = "message " + std::to_string(i);
        m.created_at = 1000.0 + i;
        // Keeps what add_message returns instead of `m`, because the returned message carries the
        // row id under which it was stored.
        stored.push_back(db.add_message(m));
    }
    return stored;
}

QPushButton* undo_button_under(QFrame* message) {
    // Accepts null so that it can be called directly on the result of assistant_showing; a missing
    // message and a missing button then both end in the caller's null check.
    return message == nullptr ? nullptr : message->findChild<QPushButton*>("ChatUndoTurn");
}

// The assistant entry that shows `text`.
QFrame* assistant_showing(ChatPanel* panel, const QString& text) {
    for (auto* frame : panel->findChildren<QFrame*>("ChatAssistantMessage")) {
        for (auto* prose : prose_of(frame)) {
            // Compares the whole trimmed text, as a search for a part would take "message 10" for
            // "message 1". A reply with several prose blocks matches if one of them fits; null
            // means none did.
            if (prose->toPlainText().trimmed() == text) return frame;
        }
    }
    return nullptr;
}

// A long live chat keeps only its newest entries laid out; the older ones
// come back from the store, in order and each once, as the user scrolls up.
TEST(ChatPanelSession, ALongLiveChatGivesUpWhatIsFarAboveTheView) {
    ChatFixture f;
    testing::ScriptedServer server;
    f.use_server(server.endpoint(), [](Settings& s) {
        // A given size spares the probes of the context window, so the scripted answers are used
        // for the turns alone.
        s.context_window = 32768;
        s.autonomy_level = AutonomyLevel::FULL_AGENT;
    });
    QStringList requests;
    // The six are the request, "Reading." with its card, "Listing." with its card, and the answer.
    // Ten extra turns add 60 entries, which exceeds the limit by at least 55 even after the
    // division has rounded down.
    const int turns = ChatPanel::MAX_ENTRIES / 6 + 10;  // six entries a turn
    for (int turn = 1; turn <= turns; ++turn) {
        // Three model replies are queued for each turn, in the order the engine will ask for them:
        // two that call a tool and one that ends the turn.
        server.push(testing::tool_call_text("read_file", {{"path", "a.txt"}}, "Reading."));
        server.push(testing::tool_call_text("list_files", nlohmann::ordered_json::object(), "Listing."));
        server.push("Answer " + std::to_string(turn) + ".");
        requests << QString("request %1").arg(turn);
        f.panel->focus_input();
        QTest::keyClicks(f.input(), requests.back());
        QTest::keyClick(f.input(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.button("Send") != nullptr && !f.engine.is_busy(); }, 20000))
            << "turn " << turn;
        // An empty box shows that Enter was taken as a request. Leftover text would run into the
        // next request and spoil the comparison at the end.
        ASSERT_TRUE(f.input()->toPlainText().isEmpty()) << "turn " << turn;
    }
    EXPECT_LE(f.panel->entry_count(), ChatPanel::MAX_ENTRIES);
    EXPECT_GE(f.panel->entry_count(), ChatPanel::PAGE_SIZE);
    // Entries that were given up count as pending, in the same way as pages that have not been
    // loaded yet.
    EXPECT_GT(f.panel->pending_count(), 0);
    EXPECT_TRUE(f.panel->following());
    EXPECT_EQ(f.texts("ChatAssistantMessage").constLast(), QString("Answer %1.").arg(turns));

    while (f.panel->pending_count() > 0) QTest::mouseClick(f.button("Show earlier messages"), Qt::LeftButton);
    // Compares the full list, so a request that is lost, repeated or out of place fails the test.
    EXPECT_EQ(f.texts("ChatUserMessage"), requests);
}

TEST(ChatPanelTurns, UndoOfferSitsUnderTheStoredMessageAndAnswersKeysAndClicks) {
    ChatFixture f;
    const Session session = f.db.create_session();
    // Two pages of messages, of which load_session lays out the newer one. The older page is
    // needed for the offer that has to wait for its message.
    const auto stored = store_conversation(f.db, session.id, 2 * ChatPanel::PAGE_SIZE);
    ASSERT_GT(stored[3].row_id, stored[1].row_id);
    // A panel opened later on the same database (as after a restart) knows the stored ids.
    f.panel->load_session(QString::fromStdString(session.id));
    QSignalSpy undo(f.panel.get(), &ChatPanel::undoTurnRequested);

    // Odd positions hold assistant messages, and the third from the end is one of them, though not
    // the newest. An offer placed under the latest reply instead of under the given row id would
    // be found out here.
    const Message& recent = stored[stored.size() - 3];
    f.panel->show_turn_changes(11, recent.row_id, {"src/a.cpp", "README.md"});
    QFrame* recent_frame = assistant_showing(f.panel.get(), QString::fromStdString(recent.content));
    QPushButton* button = undo_button_under(recent_frame);
    ASSERT_NE(button, nullptr);
    const QLabel* files = recent_frame->findChild<QLabel*>("ChatTurnFiles");
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(files->text().contains("src/a.cpp") && files->text().contains("README.md")) << files->text().toStdString();
    EXPECT_EQ(f.panel->findChildren<QPushButton*>("ChatUndoTurn").size(), 1);

    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isVisible(); }, 5000));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(undo.count(), 1);
    // takeFirst also empties the spy, so the next count starts from zero.
    EXPECT_EQ(undo.takeFirst().value(0).toLongLong(), 11);

    f.panel->mark_turn_undone(11);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), "Undone");
    // The click goes to a disabled button, so an undone turn can't be asked for a second time.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(undo.count(), 0);

    // A message on a page not yet laid out gets its offer when the page comes.
    const Message& old = stored[1];
    // The turn is marked interrupted before its changes are known and undone before its message is
    // laid out. The panel has to remember all of this by turn id until the page arrives.
    f.panel->mark_turn_interrupted(5);
    f.panel->show_turn_changes(5, old.row_id, {"old.txt"});
    f.panel->mark_turn_undone(5);
    // Still just the button from turn 11, because the message for turn 5 is on the page that has
    // not been laid out.
    EXPECT_EQ(f.panel->findChildren<QPushButton*>("ChatUndoTurn").size(), 1);
    while (f.panel->pending_count() > 0) f.panel->show_earlier();
    QFrame* old_frame = assistant_showing(f.panel.get(), "message 1");
    QPushButton* old_button = undo_button_under(old_frame);
    ASSERT_NE(old_button, nullptr);
    EXPECT_FALSE(old_button->isEnabled());
    EXPECT_EQ(old_frame->findChild<QLabel*>("ChatTurnFiles")->text(), "Interrupted turn. Changed 1 file:\n  old.txt");

    // Without a stored id the offer goes under the latest reply; the keyboard reaches it.
    emit f.engine.assistantMessage("Edited two files.");
    // A row id of 0 stands for a message without a stored id.
    f.panel->show_turn_changes(12, 0, {"b.txt"});
    QPushButton* latest = undo_button_under(assistant_showing(f.panel.get(), "Edited two files."));
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->accessibleName(), "Undo changes");
    ASSERT_TRUE(QTest::qWaitFor([&] { return latest->isVisible(); }, 5000));
    latest->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return latest->hasFocus(); }, 5000));
    QTest::keyClick(latest, Qt::Key_Space);
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.takeFirst().value(0).toLongLong(), 12);
}

TEST(ChatPanelInfo, PromptEstimateStaysBesideTheModelAfterTheTurn) {
    ChatFixture f;
    const auto* budget = f.panel->findChild<QLabel*>("ChatBudget");
    const auto* status = f.panel->findChild<QLabel*>("ChatStatus");
    ASSERT_NE(budget, nullptr);
    EXPECT_TRUE(f.panel->findChild<QLabel*>("ChatModel")->text().startsWith("Model: "));
    // A k here is 1000 tokens, rounded to one decimal: 3140 gives 3.1k and 8192 gives 8.2k.
    // Dividing by 1024 would give 8.0k for the second.
    const QString estimate = QString::fromUtf8("\xE2\x89\x88 3.1k / 8.2k tokens");
    emit f.engine.busyChanged(true);
    emit f.engine.statusChanged(QString::fromUtf8("Thinking\xE2\x80\xA6"));
    emit f.engine.budgetChanged(3140, 8192);
    EXPECT_EQ(budget->text(), estimate);
    EXPECT_EQ(status->text(), QString::fromUtf8("Thinking\xE2\x80\xA6"));
    emit f.engine.statusChanged("Running tool: read_file");
    // The end of the turn clears the status line but must leave the estimate where it is.
    emit f.engine.busyChanged(false);
    EXPECT_EQ(budget->text(), estimate);
    EXPECT_EQ(status->text(), "");
}

TEST(ChatPanelInfo, TheModelLineSaysHowToolCallsTravel) {
    ChatFixture f;
    auto* model = f.panel->findChild<QLabel*>("ChatModel");
    const QString plain = model->text();
    emit f.engine.toolProtocolChosen("native");
    EXPECT_EQ(model->text(), plain + QString::fromUtf8(" \u00B7 native tools"));
    emit f.engine.toolProtocolChosen("text");  // a server refused native tools
    // Compared with the original text plus one suffix, so a second choice has to replace the first
    // and not be added behind it.
    EXPECT_EQ(model->text(), plain + QString::fromUtf8(" \u00B7 text tools"));
    emit f.engine.settingsChanged();
    EXPECT_EQ(model->text(), plain) << "the next turn decides again";
}

// Reasoning sits collapsed above the reply it came before, apart from it.
TEST(ChatPanelTranscript, ReasoningIsACollapsedCardAboveTheReply) {
    ChatFixture f;
    emit f.engine.busyChanged(true);
    emit f.engine.assistantChunk("The answer.");
    // Arrives when the reply's entry already exists because of the chunk before it. The card must
    // therefore be inserted above that entry; adding it at the end would put it below.
    emit f.engine.assistantThought(QString::fromUtf8("plan it\u202E"), 11.6);
    emit f.engine.assistantMessage("The answer.");
    emit f.engine.busyChanged(false);

    const auto cards = f.panel->findChildren<QFrame*>("ChatThought");
    ASSERT_EQ(cards.size(), 1);
    auto* header = cards[0]->findChild<QToolButton*>("ThoughtHeader");
    auto* text = cards[0]->findChild<QPlainTextEdit*>("ThoughtText");
    // 11.6 seconds are rounded to 12, not cut to 11.
    EXPECT_EQ(header->text(), "Thought for 12 s");
    ASSERT_TRUE(QTest::qWaitFor([&] { return header->isVisible(); }, 5000));
    EXPECT_FALSE(text->isVisible());
    header->setFocus();
    QTest::keyClick(header, Qt::Key_Space);
    EXPECT_TRUE(text->isVisible());
    EXPECT_EQ(text->toPlainText(), "plan it<U+202E>");
    const auto replies = f.panel->findChildren<QFrame*>("ChatAssistantMessage");
    ASSERT_EQ(replies.size(), 1);
    EXPECT_LT(cards[0]->y(), replies[0]->y());
    EXPECT_FALSE(f.texts("ChatAssistantMessage").value(0).contains("plan it"));
}

// Contrast ratio of two colours as the accessibility guidelines define it.
double contrast(const QColor& a, const QColor& b) {
    // Colour channels are stored on a curve, so each is first turned into linear light, with a
    // straight piece for very dark values. The three are then weighted by how bright the eye finds
    // them.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a) + 0.05;
    const double lb = luminance(b) + 0.05;
    // The lighter colour always goes on top, so the order of the arguments doesn't matter. The
    // result runs from 1 for equal colours to 21 for black and white, which is 1.05 / 0.05.
    return std::max(la, lb) / std::min(la, lb);
}

TEST(MarkdownColours, LinksReadableOnTheDarkTranscript) {
    MarkdownView view;
    view.set_markdown("See [the docs](https://example.org/docs) or https://example.org.\n");
    const auto prose = prose_of(&view);
    ASSERT_EQ(prose.size(), 1);
    const QTextDocument& document = *prose[0]->document();
    int links = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isAnchor()) continue;
            ++links;
            // 4.5 is the usual minimum for normal-sized text. The background is written out here
            // and not read from the theme, so it has to be changed together with the transcript's
            // colour.
            EXPECT_GE(contrast(format.foreground().color(), QColor("#0c1220")), 4.5) << it.fragment().text().toStdString();
        }
    }
    // One link in brackets and one bare address. Without the count, the loop would also pass if no
    // link had been recognised at all.
    EXPECT_EQ(links, 2);
}

// The colour a code block's highlighter gave the first occurrence of `word`
// in `line` (invalid: none).
QColor colour_of(const QString& language, const QString& code, int line, const QString& word) {
    MarkdownView view;
    view.set_markdown("```" + language + "\n" + code + "\n```\n");
    auto* text = view.findChild<QPlainTextEdit*>("CodeText");
    if (text == nullptr) return {};
    const QTextBlock block = text->document()->findBlockByNumber(line);
    const int at = block.text().indexOf(word);
    if (at < 0) return {};
    // A syntax highlighter keeps its colours in the block's layout and leaves the document's own
    // character formats unchanged, so they have to be read here. The end of a range is exclusive:
    // "def" at 0 with length 3 covers 0 to 2.
    for (const auto& range : block.layout()->formats()) {
        if (range.start <= at && at < range.start + range.length) return range.format.foreground().color();
    }
    return {};
}

TEST(MarkdownColours, CodeColouredByTheRulesOfItsLanguage) {
    const QColor keyword = CodeHighlighter::colour(CodeToken::KEYWORD);
    const QColor string = CodeHighlighter::colour(CodeToken::STRING);
    const QColor comment = CodeHighlighter::colour(CodeToken::COMMENT);
    const QColor none;
    struct Case {
        const char* language;
        const char* code;
        int line;
        const char* word;
        QColor expected;
    } cases[] = {
        {"python", "def f():  # not C", 0, "def", keyword},
        {"python", "def f():  # not C", 0, "not C", comment},
        {"cpp", "def f(); // note", 0, "def", none},  // a Python word is plain in C++
        {"cpp", "#include <vector>", 0, "include", keyword},
        {"cpp", "auto s = \"// not a comment\";", 0, "not a comment", string},
        {"cpp", "/* opened\nstill comment */ int x;", 1, "still", comment},
        {"cpp", "/* opened\nstill comment */ int x;", 1, "int", keyword},
        {"sh", "echo \"$HOME\" # home", 0, "home", comment},
        {"sql", "SELECT name FROM t; -- all", 0, "FROM", keyword},
        {"rust", "fn main() { let s = \"fn\"; }", 0, "let", keyword},
        {"json", "{\"a\": true}", 0, "true", keyword},
        {"", "if (x) return 1;", 0, "if", none},  // no language: no keywords
    };
    for (const auto& c : cases) {
        // An invalid QColor has the name of black. Giving it a word of its own keeps "no colour"
        // apart from a real black and makes a failure readable.
        const auto name = [](const QColor& colour) { return colour.isValid() ? colour.name().toStdString() : "plain"; };
        EXPECT_EQ(name(colour_of(c.language, c.code, c.line, c.word)), name(c.expected)) << c.language << ": " << c.code;
    }
}

TEST(MarkdownBlocks, ShownAgainKeepsWhatDidNotChangeInOrder) {
    // Enough blocks to fill several of the view's pages.
    QString text;
    // 60 paragraphs and 60 code blocks, and the open shell block added below, make 121 blocks, 61
    // of them code.
    for (int i = 0; i < 60; ++i) text += QString("Paragraph %1\n\n```\ncode %1\n```\n").arg(i);
    MarkdownView view;
    view.resize(500, 400);
    view.set_markdown(text + "```sh\nls");
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_EQ(view.block_count(), 121);
    const auto codes = [&] {
        auto found = view.findChildren<QPlainTextEdit*>("CodeText");
        std::sort(found.begin(), found.end(), [&](QWidget* a, QWidget* b) {
            return a->mapTo(&view, QPoint()).y() < b->mapTo(&view, QPoint()).y();
        });
        return found;
    };
    QList<QPointer<QPlainTextEdit>> before;
    for (auto* code : codes()) before << code;
    ASSERT_EQ(before.size(), 61);
    EXPECT_EQ(before[0]->toPlainText(), "code 0");
    EXPECT_EQ(before[59]->toPlainText(), "code 59");

    // The open block grows in place; nothing else is laid out again.
    view.set_markdown(text + "```sh\nls -l\npwd\n");
    ASSERT_EQ(view.block_count(), 121);
    // Compares the widgets themselves, not their texts: a rebuilt view with the same content would
    // fail.
    for (int i = 0; i < 61; ++i) ASSERT_EQ(codes().value(i), before[i].data()) << i;
    EXPECT_EQ(before[60]->toPlainText(), "ls -l\npwd");

    // Shorter text drops the blocks after it, whatever page they were on.
    view.set_markdown(text.left(text.indexOf("Paragraph 30")));
    // Waits because widgets that are dropped may be deleted only once the event loop runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return codes().size() == 30; }, 2000));
    EXPECT_EQ(view.block_count(), 60);
    EXPECT_TRUE(before[30].isNull());
    EXPECT_EQ(codes().last(), before[29].data());
}

TEST(MarkdownBlocks, ABudgetShowsWholeBlocksInOrderAndTheRestNextTime) {
    MarkdownView view;
    view.resize(500, 400);
    view.show();
    // The blocks' texts from the top, code marked.
    const auto shown = [&] {
        // Text and code views are collected separately, so their height on the page is what puts
        // them back into one sequence.
        std::vector<std::pair<int, QString>> blocks;
        for (auto* prose : view.findChildren<QTextBrowser*>("MarkdownText")) {
            blocks.emplace_back(prose->mapTo(&view, QPoint()).y(), prose->toPlainText());
        }
        for (auto* code : view.findChildren<QPlainTextEdit*>("CodeText")) {
            blocks.emplace_back(code->mapTo(&view, QPoint()).y(), "code:" + code->toPlainText());
        }
        std::sort(blocks.begin(), blocks.end());
        QStringList texts;
        for (const auto& block : blocks) texts << block.second;
        return texts;
    };
    // A budget of nothing still shows one block per call.
    EXPECT_FALSE(view.show_stream("One\n\n```\nx = 1\n```\n\nTwo\n\n", "Thr", 0));
    EXPECT_EQ(shown(), QStringList{"One"});
    EXPECT_EQ(view.finished_count(), 1);
    EXPECT_TRUE(view.behind());
    std::vector<int> counts;
    // The limit of ten rounds turns a view that never catches up into a failed comparison instead
    // of an endless loop.
    while (view.behind() && counts.size() < 10) {
        // No newly finished text is passed, so each call works on what is still waiting. The tail
        // is given as it stands now, and "Three" takes the place of "Thr".
        view.show_stream(QString(), "Three", 0);  // the open tail grew meanwhile
        counts.push_back(view.block_count());
    }
    // The first call showed one block and each of these adds one more: the code, "Two", and
    // finally the open "Three".
    EXPECT_EQ(counts, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(view.finished_count(), 3);
    EXPECT_EQ(shown(), (QStringList{"One", "code:x = 1", "Two", "Three"}));

    // What waits is shown first, and all of it, once the rest is final.
    EXPECT_FALSE(view.show_stream("Three\n\nFour\n\n```\ny\n```\n\n", "Fi", 0));
    // Takes the place of the open "Fi" and ends the text, this time with no budget, so nothing may
    // be left waiting.
    view.append_markdown("Five");
    EXPECT_FALSE(view.behind());
    EXPECT_EQ(view.finished_count(), 6);
    EXPECT_EQ(shown(), (QStringList{"One", "code:x = 1", "Two", "Three\nFour", "code:y", "Five"}));

    // Nor is a block started that is expected to take longer than the budget
    // still left, however little of it has gone.
    MarkdownView next;
    next.resize(500, 400);
    next.show();
    const QString huge = QString("word ").repeated(20000).trimmed();
    EXPECT_FALSE(next.show_stream("Short\n\n```\nx\n```\n\n" + huge + "\n\n", QString(), 20));
    EXPECT_EQ(prose_of(&next).size(), 1);
    // Nothing new is passed, yet the huge block appears: it is now the first of the call, and one
    // block is shown whatever it is expected to cost. True means that nothing is left waiting.
    EXPECT_TRUE(next.show_stream(QString(), QString(), 20));
    ASSERT_EQ(prose_of(&next).size(), 2);
    EXPECT_EQ(prose_of(&next).last()->toPlainText(), huge);
}

// The room under the last line of the first code view of `markdown`, once
// shown `width` pixels wide.
struct CodeFit {
    int lines = 0;
    int spare = 0;        // viewport pixels below the last line
    int line_height = 0;
};

QString theme() { return testing::app_theme(); }

CodeFit fit_of(const QString& markdown, int width, const QString& style_sheet) {
    MarkdownView view;
    // Set before the Markdown so that the code view is created, and its height worked out, with
    // the fonts of this style sheet.
    view.setStyleSheet(style_sheet);
    view.resize(width, 600);
    view.set_markdown(markdown);
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* code = view.findChild<QPlainTextEdit*>("CodeText");
    // The default result has 0 lines, which matches none of the cases, so a missing code view
    // fails in the caller.
    if (code == nullptr) return {};
    const auto measure = [&] {
        QTextCursor end(code->document());
        end.movePosition(QTextCursor::End);
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1. In a viewport
        // 40 pixels high, a last line ending on row 39 leaves 40 - 39 - 1 = 0 to spare. A negative
        // value means the line is cut off.
        return CodeFit{code->document()->blockCount(), code->viewport()->height() - code->cursorRect(end).bottom() - 1,
                       code->fontMetrics().lineSpacing()};
    };
    // A line wider than the view brings its scroll bar after the first layout.
    static_cast<void>(QTest::qWaitFor([&] { return measure().spare >= 0; }, 2000));
    // Measures once more after the wait. A wait that ran out is no error here, since the negative
    // value it leaves behind is reported by the caller along with the Markdown.
    return measure();
}

TEST(MarkdownText, LaidOutWithoutShapingAlsoUnderTheTheme) {
    // Shaping Latin text only adds ligatures and costs most of laying it
    // out; the theme gives the views a font of its own.
    MarkdownView view;
    view.setStyleSheet(theme());
    view.resize(500, 400);
    view.show();
    view.show_stream("A **bold** start.\n\n```\ncode\n```\n\n", "Then `more`");
    view.show_stream(QString(), "Then `more` text");  // the open paragraph read again
    const auto prose = prose_of(&view);
    ASSERT_EQ(prose.size(), 2);
    for (const QTextBrowser* text : prose) {
        EXPECT_TRUE(text->document()->defaultFont().styleStrategy() & QFont::PreferNoShaping) << text->toPlainText().toStdString();
    }
}

TEST(ChatPanelStreaming, TheScreenShowsWhatAFreshPaintWould) {
    // A flush repaints only what changed and scrolls by moving what is
    // already painted: nothing may be left behind on the screen.
    ChatFixture f;
    f.panel->setStyleSheet(theme());
    QScrollBar* bar = f.panel->findChild<QScrollArea*>("ChatTranscript")->verticalScrollBar();
    const auto differing_pixels = [&] {
        // Handling one event can post others, such as a layout that asks for a repaint, so a
        // single round may stop halfway.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        const QImage on_screen =
            f.panel->screen()->grabWindow(f.panel->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        // grab() paints the whole panel anew, while the first image is what the window has
        // gathered from partial repaints. Both are brought to the same format without
        // transparency, so that their pixels can be compared.
        const QImage fresh = f.panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Images of different sizes can't be compared pixel by pixel; -1 makes the caller's check
        // for 0 fail in that case too.
        if (on_screen.size() != fresh.size()) return -1;
        int differing = 0;
        for (int y = 0; y < fresh.height(); ++y) {
            for (int x = 0; x < fresh.width(); ++x) differing += on_screen.pixel(x, y) != fresh.pixel(x, y) ? 1 : 0;
        }
        return differing;
    };
    MarkdownView* view = nullptr;
    for (int i = 0; i < 10; ++i) {
        const QString step = QString("## Step %1\n\nText of step %1, with `code` and **bold**.\n\n"
                                     "```cpp\nint x%1 = %1;\nint y%1 = x%1 * 2;  // twice\n```\n\n")
                                 .arg(i);
        // In two pieces, the first ending inside the code: an open block grows.
        emit f.engine.assistantChunk(step.left(step.indexOf("int y")));
        // The view exists only after the first chunk. No final message is sent in the loop, so all
        // ten steps grow the same reply and the same view.
        if (view == nullptr) view = f.panel->findChild<MarkdownView*>();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->block_count() > view->finished_count(); }, 5000));
        EXPECT_EQ(differing_pixels(), 0) << "step " << i << ", open";
        emit f.engine.assistantChunk(step.mid(step.indexOf("int y")));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto codes = view->findChildren<QPlainTextEdit*>("CodeText");
                // Everything must have come to rest before the comparison: no text waiting, no
                // block open, this step's code block present and the transcript scrolled to its
                // end.
                return !view->behind() && view->block_count() == view->finished_count() && codes.size() == i + 1 &&
                       bar->value() == bar->maximum();
            },
            5000));
        EXPECT_EQ(differing_pixels(), 0) << "step " << i << ", finished";
    }
    EXPECT_GT(bar->maximum(), 0) << "the reply never scrolled";
    for (const int width : {520, 760}) {
        // A new width makes the lines wrap differently and moves almost everything, once narrower
        // and once wider than the fixture's 700 pixels.
        f.panel->resize(width, f.panel->height());
        EXPECT_EQ(differing_pixels(), 0) << width << " wide";
    }
}

TEST(MarkdownCode, ViewsEndWithTheirLastLine) {
    // 300 characters can't fit in the 300 pixels the view gets below, so this case needs the
    // horizontal scroll bar, which takes its height from the same viewport.
    const QString wide = "```py\nx = '" + QString(300, 'x') + "'\ny = 2\n```\n";
    struct Case {
        QString markdown;
        int lines;
    } cases[] = {
        {"```\none\n```\n", 1},
        {"```cpp\nint a;\nint b;\nint c;\n```\n", 3},
        {"```cpp\nint a;\n", 1},    // open, its last line finished: no empty line after it
        {"```cpp\nint a;\nin", 2},  // open, a line begun
        {wide, 2},                   // with a horizontal scroll bar under the lines
    };
    for (const QString& style_sheet : {QString(), theme()}) {
        SCOPED_TRACE(style_sheet.isEmpty() ? "plain" : "themed");
        for (const auto& c : cases) {
            const CodeFit fit = fit_of(c.markdown, 300, style_sheet);
            EXPECT_EQ(fit.lines, c.lines) << c.markdown.toStdString();
            EXPECT_GE(fit.spare, 0) << "the last line is cut: " << c.markdown.toStdString();
            // Up to half a line of padding is accepted; more would look like an empty line at the
            // end of the code.
            EXPECT_LT(fit.spare, fit.line_height / 2) << "a spare line under: " << c.markdown.toStdString();
        }
    }
}

TEST(MarkdownCode, CopyButtonFollowsTheDarkTheme) {
    MarkdownView view;
    view.setStyleSheet(theme());
    view.set_markdown("```sh\nls\n```\n");
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* copy = view.findChild<QToolButton*>("CodeCopy");
    ASSERT_NE(copy, nullptr);
    // The button as painted, over white: what it leaves unpainted shows light.
    QImage face(copy->size(), QImage::Format_ARGB32);
    face.fill(Qt::white);
    {
        // The painter has a scope of its own so that it has finished with the image before the
        // pixels are read.
        QPainter painter(&face);
        painter.drawImage(0, 0, copy->grab().toImage());
    }
    int dark = 0;
    int light = 0;
    for (int y = 0; y < face.height(); ++y) {
        for (int x = 0; x < face.width(); ++x) {
            const int lightness = face.pixelColor(x, y).lightness();
            // Lightness runs from 0 to 255. Values from 60 to 150, such as the smoothed edges of
            // the letters, count as neither dark nor light.
            if (lightness < 60) ++dark;
            if (lightness > 150) ++light;
        }
    }
    // More than half of the button's area must be dark for its face to count as dark, while a few
    // light pixels are enough to show that something is drawn on it.
    EXPECT_GT(dark, face.width() * face.height() / 2) << "a light button on the dark code block";
    EXPECT_GT(light, 0) << "no readable label";
}

TEST(ChatPanelAccessibility, EveryInteractiveElementHasAName) {
    ChatFixture f;
    // Contains a list, a table and a code block, so that the views for all of them, and the copy
    // button, are in the tree that is searched.
    emit f.engine.assistantMessage("## Plan\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```sh\nls\n```\n");
    emit f.engine.toolCallStarted(QVariantMap{{"id", "c"}, {"name", "run_command"}, {"status", "running"}});
    // Opens the card, because the search skips invisible elements together with everything below
    // them, and a collapsed output would go unchecked.
    f.panel->findChild<QToolButton*>("ToolCardHeader")->click();
    // The connection kind is what brings up the notice with its two buttons; an error without it
    // would leave them out of the check.
    emit f.engine.errorOccurred("Failed to connect to 127.0.0.1 port 9: Connection refused", ClientErrorKind::CONNECT);
    emit f.engine.busyChanged(true);
    f.panel->show_turn_changes(1, 0, {"a.txt"});
    EXPECT_EQ(testing::unnamed_interactive(f.panel.get()), QStringList{});

    // An empty chat shows the example requests, which are gone as soon as there are entries, so it
    // has to be searched separately.
    ChatFixture empty;
    EXPECT_EQ(testing::unnamed_interactive(empty.panel.get()), QStringList{});
}

}  // namespace
}  // namespace brenvik
