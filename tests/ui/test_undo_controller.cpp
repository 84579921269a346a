// The window's undo of agent turns, with stand-ins for the chat (its record
// of turns and the undo it asks for) and the diff view: the chat's button and
// the toolbar shortcut undo a real turn's files after the preview and the
// confirmation.

#include "agent/agent_engine.h"
#include "agent/checkpoints.h"
#include "db/database.h"
#include "ui/panel_interfaces.h"
#include "ui/qt_app_environment.h"
#include "ui/undo_controller.h"
#include "workspace/project_service.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QTest>
#include <QWidget>

#include <fstream>

namespace brenvik {

// Undoes turns on one file, a.txt, through a real engine, checkpoint store and UndoController,
// with two small widgets recording what the controller tells the chat and the diff view. Fixture
// wires these together over an in-memory database and two temporary directories, and its
// agent_turn plays one turn from capture to announcement. The first two tests ask for an undo, by
// the chat's signal or by the shortcut, and then compare the file on disk with its starting text.
// The last writes a checkpoint's rows itself and enters through offer_stored_turns.
class ChatStandIn : public QWidget, public panel::ChatTurns {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::ChatTurns)
public:
    // One string per call, in the order received, so comparing the whole list checks arguments and
    // order at once: turn 7 without a message gives "show 7 0 a.txt".
    QStringList calls;
    void show_turn_changes(qint64 turn_id, qint64 message_id, const QStringList& files) override {
        calls << QStringLiteral("show %1 %2 %3").arg(turn_id).arg(message_id).arg(files.join(','));
    }
    void mark_turn_undone(qint64 turn_id) override { calls << QStringLiteral("undone %1").arg(turn_id); }
    void mark_turn_interrupted(qint64 turn_id) override { calls << QStringLiteral("interrupted %1").arg(turn_id); }
    // Qt drops the connection when context is destroyed, so the handler never runs for a context
    // that is gone.
    void connect_undo_requested(QObject* context, std::function<void(qint64)> handler) override {
        connect(this, &ChatStandIn::undoTurnRequested, context, std::move(handler));
    }
signals:
    void undoTurnRequested(qint64 turn_id);
};

class DiffStandIn : public QWidget, public panel::DiffView {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::DiffView)
public:
    // Replaced by each call, not appended to: it holds the latest preview only.
    QList<FileDiff> shown;
    void set_diffs(const QList<FileDiff>& diffs) override { shown = diffs; }
    void connect_verdicts(QObject*, PathsHandler, PathsHandler) override {}
};

namespace {

namespace fs = std::filesystem;
using brenvik::testing::TempDir;

// Read in binary so that line ends compare exactly. A file that cannot be opened reads as "".
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Fixture {
    Fixture() {
        // The stream is a temporary, closed at the end of the statement, so "before\n" is on disk
        // before any turn captures the file.
        std::ofstream(project.path() / "a.txt") << "before\n";
        AgentCollaborators with;
        with.db = &db;
        with.project_service = std::make_shared<ProjectService>(&db, store.path());
        engine = std::make_unique<AgentEngine>(Settings{}, with);
        engine->set_project(QString::fromStdString(project.path().string()));
        session = db.create_session().id;
        engine->set_session(session);
        controller = std::make_unique<UndoController>(engine.get(), &chat, &diff, &window);
        // Answers yes at once in place of a dialog, and keeps the number of plans so that a test
        // can tell how many turns one request takes back.
        controller->set_confirm([this](const std::vector<UndoPlan>& plans, std::set<std::string>&) {
            confirmed_plans = plans.size();
            return true;
        });
        controller->set_report([this](const QString& text) { reports << text; });
    }

    // A turn as the engine runs it: captured, changed, closed, announced.
    std::int64_t agent_turn(const std::string& content) {
        // The order matters: capture has to see the file before the write, or the checkpoint would
        // hold the new content and an undo would change nothing.
        Checkpoints& cp = *engine->checkpoints();
        cp.begin_turn(session, project.path());
        cp.capture(*engine->project_service(), "a.txt");
        std::ofstream(project.path() / "a.txt") << content;
        const auto closed = cp.end_turn(std::nullopt);
        emit engine->turnChangesRecorded(closed->id, 0, {"a.txt"});
        return closed->id;
    }

    TempDir project;
    TempDir store;
    Database db{":memory:"};
    // Declared after db and before the controller: members are destroyed in reverse, so the
    // objects handed over as raw pointers outlive their users.
    std::unique_ptr<AgentEngine> engine;
    std::string session;
    QWidget window;
    ChatStandIn chat;
    DiffStandIn diff;
    std::unique_ptr<UndoController> controller;
    std::size_t confirmed_plans = 0;
    QStringList reports;
};

TEST(UndoController, TheChatButtonUndoesItsTurnAfterThePreview) {
    Fixture f;
    const std::int64_t first = f.agent_turn("first\n");
    const std::int64_t second = f.agent_turn("second\n");
    EXPECT_EQ(f.chat.calls, (QStringList{QStringLiteral("show %1 0 a.txt").arg(first),
                                         QStringLiteral("show %1 0 a.txt").arg(second)}));

    // Drops the two "show" entries so that the comparison below sees only what the undo reports.
    f.chat.calls.clear();
    emit f.chat.undoTurnRequested(first);  // the later turn on the same file goes first
    EXPECT_EQ(f.confirmed_plans, 2u);
    ASSERT_EQ(f.diff.shown.size(), 2);
    // Each diff goes one turn back, so the first leads from "second\n" to "first\n", not straight
    // to "before\n".
    EXPECT_EQ(f.diff.shown[0].old_text, "second\n");
    EXPECT_EQ(f.diff.shown[0].new_text, "first\n");
    EXPECT_EQ(read_text(f.project.path() / "a.txt"), "before\n");
    EXPECT_EQ(f.chat.calls, (QStringList{QStringLiteral("undone %1").arg(second),
                                         QStringLiteral("undone %1").arg(first)}));
    ASSERT_EQ(f.reports.size(), 1);
    EXPECT_TRUE(f.reports[0].contains(QString::fromUtf8(Checkpoints::COMMANDS_NOTE)));
}

TEST(UndoController, CtrlAltZUndoesTheLastTurn) {
    Fixture f;
    f.agent_turn("agent\n");
    // The shortcut fires only if its action belongs to a widget in the active window, hence the
    // adding, showing and activating before the key.
    f.window.addAction(f.controller->action());
    f.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
    f.window.activateWindow();
    QTest::keyClick(&f.window, Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(read_text(f.project.path() / "a.txt"), "before\n");

    // The only turn is already undone, so this press has nothing left to take back and ends in a
    // report.
    QTest::keyClick(&f.window, Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(f.reports.back(), "There is no agent turn to undo in this chat.");
}

// A turn whose program was killed left its checkpoint open, unlocked: opening
// its chat closes it and offers it, marked as interrupted, under its reply.
TEST(UndoController, AnInterruptedTurnIsOfferedWhenItsChatOpens) {
    Fixture f;
    Message reply;
    reply.session_id = f.session;
    reply.role = MessageRole::ASSISTANT;
    reply.content = "Changing a.txt.";
    const Message stored = f.db.add_message(reply);
    // Not made by agent_turn, which would close the checkpoint. The file row needs the id that
    // add_checkpoint returns, so it is written second.
    Checkpoint open;
    open.session_id = f.session;
    open.project_root = f.project.path().string();
    open.snapshot_id = SnapshotStore(f.store.path()).create();
    open.created_at = now_ts();
    CheckpointFile file;
    file.checkpoint_id = f.db.add_checkpoint(open);
    file.path = "a.txt";
    f.db.add_checkpoint_file(file);

    // The fixture set this session before the open checkpoint existed, so it is set again here,
    // ahead of the offer.
    f.engine->set_session(f.session);
    f.controller->offer_stored_turns(QString::fromStdString(f.session));
    EXPECT_EQ(f.chat.calls, (QStringList{QStringLiteral("interrupted %1").arg(file.checkpoint_id),
                                         QStringLiteral("show %1 %2 a.txt").arg(file.checkpoint_id).arg(stored.row_id)}));
}

}  // namespace
}  // namespace brenvik

#include "test_undo_controller.moc"
