// The tool executor over a real project folder and an in-memory database:
// gating by autonomy level, approvals, records, events and tool messages.

#include "agent/tool_executor.h"
#include "agent/tool_executor_p.h"
#include "core/errors.h"
#include "db/database.h"
#include "workspace/fs_test_util.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using Level = AutonomyLevel;

// Replies holding fenced tool calls go through ToolExecutor, and each result is judged three ways:
// by the records it returns, by the files left on disk and by the questions its callbacks
// collected. The fixture opens a temporary folder as a project, keeps one ToolManager for the
// executors of a test, and notes questions in asked and proposed before answering them with the
// allow flag. Files, database and these lists outlive a single run, so a test that loops must put
// back what its next case depends on. Two tests go below the executor, to the helpers that turn
// tool arguments or a JSON map into a diff.
const std::string F = "```";

// The arguments are dumped through Json, so quotes and line breaks inside them are escaped and the
// body stays on one line. The line break after the closing fence lets several calls be joined with
// + into one reply, each fence starting its own line.
std::string call(const std::string& tool, const Json& args) {
    return F + "tool_call\n" + Json{{"tool", tool}, {"arguments", args}}.dump() + "\n" + F + "\n";
}

// Googletest builds a new fixture for each TEST_F, so files, rows and questions do not pass from
// one test to the next. The order of the members matters: ps receives the address of db and the
// path of snapshots, so both must be declared before it, and tools, whose context points to ps and
// db, comes after them and is released first by the fixture.
class ExecutorTest : public ::testing::Test {
protected:
    // The files are written before the folder is opened as a project. The context carries plain
    // pointers to ps and db, which the fixture owns. The id returned by open_project is kept
    // because both the options and the stored permissions are bound to it.
    void SetUp() override {
        reset_files();
        project_id = ps.open_project(dir.path().string()).id;
        ToolContext ctx;
        ctx.project_service = &ps;
        ctx.db = &db;
        tools = std::make_shared<ToolManager>(ctx);
    }

    // May be called repeatedly: the two files get their first content again, and
    // create_directories accepts a folder that is already there. Files a test has added, such as
    // b.txt, are not removed.
    void reset_files() {
        write_bytes(dir / "a.txt", "alpha\n");
        write_bytes(dir / "gone.txt", "bye\n");
        fs::create_directories(dir / "empty");
    }

    // The callbacks capture the fixture and read allow at the moment of the question, so a test
    // may set the flag before or after building the options. A test that needs another behaviour
    // replaces single callbacks in the returned copy.
    ToolExecutorOptions options(Level level) {
        ToolExecutorOptions o;
        o.autonomy = level;
        // The question is noted before the answer is given, so a refused one counts as well.
        o.request_approval = [this](const ApprovalAction& action) {
            asked.emplace_back(action.text, action.category);
            return allow;
        };
        // One request can bring several diffs, and all are appended; the size of proposed is
        // therefore the number of proposed file changes, not of requests.
        o.request_diff_approval = [this](const std::vector<FileDiff>& diffs) {
            proposed.insert(proposed.end(), diffs.begin(), diffs.end());
            return allow;
        };
        o.db = &db;
        o.session_id = "s1";
        o.project_id = project_id;
        return o;
    }

    // Each run gets a new executor, so whatever carries over between two runs of a test does so
    // through the shared manager, the database or the folder.
    ExecutionResult run(Level level, const std::string& reply) { return ToolExecutor(tools, options(level)).execute(reply); }

    TempDir dir;
    // A folder of its own, so that the snapshots do not land among the project files the tools
    // work on.
    TempDir snapshots;
    Database db{":memory:"};
    ProjectService ps{&db, snapshots.path()};
    std::shared_ptr<ToolManager> tools;
    std::string project_id;
    // Pairs of the question's text and its category, in the order asked.
    std::vector<std::pair<std::string, std::string>> asked;
    std::vector<FileDiff> proposed;
    // Refusal is the starting answer, so a test whose change must go through by consent has to say
    // so.
    bool allow = false;
};

// Six levels times four tool classes give 24 cells, each run on its own. Chat-only leaves no
// record at all. ASK reads but refuses the rest without a question, even the unknown tool, which
// from SUGGEST upwards is an error instead. The deletion is still asked about at the two highest
// levels, where the soft write goes through unasked.
TEST_F(ExecutorTest, GatingMatrix) {
    // The order must match replies below, because a cell's class is used as the index into that
    // array. The enum is unscoped so that it converts to an index and to the number in the label
    // without a cast.
    enum Class { READ_ONLY, SOFT_WRITE, ALWAYS_APPROVE, UNKNOWN };
    const std::string replies[] = {
        call("read_file", {{"path", "a.txt"}}),
        call("write_file", {{"path", "a.txt"}, {"content", "changed"}}),
        call("delete_file", {{"path", "gone.txt"}}),
        call("frobnicate", Json::object()),
    };
    struct Cell {
        Level level;
        Class tool_class;
        std::optional<ToolStatus> status;  // nullopt: nothing runs
        int approvals;                     // plain approval requests
        int diff_approvals;
    };
    // Every request is refused, so a question asked shows as a refusal.
    const std::vector<Cell> matrix = {
        {Level::CHAT_ONLY, READ_ONLY, std::nullopt, 0, 0},
        {Level::CHAT_ONLY, SOFT_WRITE, std::nullopt, 0, 0},
        {Level::CHAT_ONLY, ALWAYS_APPROVE, std::nullopt, 0, 0},
        {Level::CHAT_ONLY, UNKNOWN, std::nullopt, 0, 0},
        {Level::ASK, READ_ONLY, ToolStatus::OK, 0, 0},
        {Level::ASK, SOFT_WRITE, ToolStatus::DENIED, 0, 0},
        {Level::ASK, ALWAYS_APPROVE, ToolStatus::DENIED, 0, 0},
        {Level::ASK, UNKNOWN, ToolStatus::DENIED, 0, 0},
        {Level::SUGGEST, READ_ONLY, ToolStatus::OK, 0, 0},
        {Level::SUGGEST, SOFT_WRITE, ToolStatus::DENIED, 0, 1},
        {Level::SUGGEST, ALWAYS_APPROVE, ToolStatus::DENIED, 1, 0},
        {Level::SUGGEST, UNKNOWN, ToolStatus::ERROR, 0, 0},
        {Level::APPLY_WITH_APPROVAL, READ_ONLY, ToolStatus::OK, 0, 0},
        {Level::APPLY_WITH_APPROVAL, SOFT_WRITE, ToolStatus::DENIED, 0, 1},
        {Level::APPLY_WITH_APPROVAL, ALWAYS_APPROVE, ToolStatus::DENIED, 1, 0},
        {Level::APPLY_WITH_APPROVAL, UNKNOWN, ToolStatus::ERROR, 0, 0},
        {Level::FULL_AGENT, READ_ONLY, ToolStatus::OK, 0, 0},
        {Level::FULL_AGENT, SOFT_WRITE, ToolStatus::OK, 0, 0},
        {Level::FULL_AGENT, ALWAYS_APPROVE, ToolStatus::DENIED, 1, 0},
        {Level::FULL_AGENT, UNKNOWN, ToolStatus::ERROR, 0, 0},
        {Level::AUTONOMOUS_LOOP, READ_ONLY, ToolStatus::OK, 0, 0},
        {Level::AUTONOMOUS_LOOP, SOFT_WRITE, ToolStatus::OK, 0, 0},
        {Level::AUTONOMOUS_LOOP, ALWAYS_APPROVE, ToolStatus::DENIED, 1, 0},
        {Level::AUTONOMOUS_LOOP, UNKNOWN, ToolStatus::ERROR, 0, 0},
    };
    for (const Cell& cell : matrix) {
        const std::string label = value(cell.level) + " / class " + std::to_string(cell.tool_class);
        // At FULL_AGENT the soft write really happens and leaves "changed" in a.txt. Without the
        // reset, the next cell, a refused deletion, would fail its check for "alpha\n".
        reset_files();
        asked.clear();
        proposed.clear();
        const ExecutionResult result = run(cell.level, replies[cell.tool_class]);

        EXPECT_EQ(result.any_executed, cell.status.has_value()) << label;
        // This must be an ASSERT, since the next check reads element 0. Chat-only expects zero
        // records, not one with a special status.
        ASSERT_EQ(result.tool_calls.size(), cell.status ? 1u : 0u) << label;
        if (cell.status) {
            EXPECT_EQ(result.tool_calls[0].status, *cell.status) << label;
        }
        // Both counters are compared exactly, so a question on the wrong path shows up: the soft
        // write at SUGGEST must give one diff and no plain request, the deletion the reverse.
        EXPECT_EQ(static_cast<int>(asked.size()), cell.approvals) << label;
        EXPECT_EQ(static_cast<int>(proposed.size()), cell.diff_approvals) << label;
        if (cell.approvals > 0) {
            // In this matrix the deletion is the one class with plain approvals, so a single
            // expected text is enough.
            EXPECT_EQ(asked[0], std::make_pair(std::string("delete file gone.txt"), std::string("destructive")));
        }
        // Comparing an empty optional with a value gives false, so chat-only cells count as not
        // written. For the FULL_AGENT soft write it is true and the file must hold "changed".
        const bool wrote = cell.tool_class == SOFT_WRITE && cell.status == ToolStatus::OK;
        EXPECT_EQ(read_bytes(dir / "a.txt"), wrote ? "changed" : "alpha\n") << label;
        // Since every request is refused, the deletion must not have happened at any level.
        EXPECT_TRUE(fs::exists(dir / "gone.txt")) << label;
    }
}

TEST_F(ExecutorTest, ToolMessagesCarryOutputOrErrorOnly) {
    // The refusal is needed for the fourth call, the one of the batch that asks.
    allow = false;
    const ExecutionResult result =
        run(Level::SUGGEST, call("read_file", {{"path", "a.txt"}}) + call("read_file", {{"path", "missing.txt"}}) +
                                call("list_files", {{"path", "empty"}}) +
                                call("write_file", {{"path", "a.txt"}, {"content", "x"}}));
    // The four calls cover success, failure, success without output and refusal, one message each
    // in call order. The missing file in second place does not stop the two calls after it.
    const std::vector<Json> messages = result.tool_messages();
    ASSERT_EQ(messages.size(), 4u);
    std::vector<std::string> keys;
    // The order of the keys is compared too, not just their presence: sorted by name they would
    // begin with content.
    for (const auto& item : messages[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"role", "tool_call_id", "name", "content"}));
    EXPECT_EQ(messages[0]["role"], "tool");
    // The id ties the message to the record of the same call.
    EXPECT_EQ(messages[0]["tool_call_id"], result.tool_calls[0].id);
    EXPECT_EQ(messages[0]["name"], "read_file");

    // A failed or refused call sends its error text as the content, and a successful one with
    // empty output sends a placeholder, so no message here is blank.
    const std::vector<std::string> contents = {"alpha\n", "Not found: File not found: missing.txt", "(no output)",
                                               "Change rejected in diff viewer"};
    const std::vector<ToolStatus> statuses = {ToolStatus::OK, ToolStatus::ERROR, ToolStatus::OK, ToolStatus::DENIED};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["content"], contents[i]) << i;
        EXPECT_EQ(result.tool_calls[i].status, statuses[i]) << i;
    }
}

TEST_F(ExecutorTest, MalformedPatchIsAskedPlainlyThenFails) {
    // Consent is needed to reach the parser: a refusal would end the call as DENIED before the bad
    // header is reported.
    allow = true;
    const ExecutionResult result =
        run(Level::SUGGEST, call("patch_file", {{"path", "a.txt"}, {"diff", "@@ bad @@\n-alpha\n+beta\n"}}));
    // The header cannot be parsed, so there is no preview to show. The question falls back to the
    // plain form, made of the tool's name and the path, with the category general.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"patch_file a.txt", "general"}}));
    EXPECT_TRUE(proposed.empty());
    ASSERT_EQ(result.tool_calls.size(), 1u);
    EXPECT_EQ(result.tool_calls[0].status, ToolStatus::ERROR);
    EXPECT_EQ(result.tool_calls[0].error, "Malformed hunk header: '@@ bad @@'");
}

// A change that cannot be shown as a diff (the file is not UTF-8) is asked
// plainly and written from the one read behind the question: a file changed
// while the question waited is not overwritten.
TEST_F(ExecutorTest, APlainlyAskedWriteUsesTheReadBehindTheQuestion) {
    for (const bool changed_meanwhile : {false, true}) {
        SCOPED_TRACE(changed_meanwhile ? "changed while asked" : "unchanged");
        // The byte E9 opens a three-byte sequence in UTF-8, but a line break follows, so the file
        // is not valid UTF-8. Writing it inside the loop also undoes the result of the first
        // round.
        write_bytes(dir / "latin1.txt", "caf\xE9\n");
        asked.clear();
        ToolExecutorOptions o = options(Level::SUGGEST);
        // The diff callback stays the fixture's, so a diff shown by mistake would appear in
        // proposed and be refused, as allow is false here.
        o.request_approval = [&](const ApprovalAction& action) {
            asked.emplace_back(action.text, action.category);
            // The callback runs between the executor's read and its write, which makes this the
            // moment a user could edit the file.
            if (changed_meanwhile) write_bytes(dir / "latin1.txt", "edited by the user meanwhile\n");
            return true;
        };
        const ExecutionResult result =
            ToolExecutor(tools, o).execute(call("write_file", {{"path", "latin1.txt"}, {"content", "new\n"}}));
        EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"write_file latin1.txt", "general"}}));
        EXPECT_TRUE(proposed.empty()) << "no diff of a text that cannot be shown whole";
        ASSERT_EQ(result.tool_calls.size(), 1u);
        if (changed_meanwhile) {
            EXPECT_EQ(result.tool_calls[0].status, ToolStatus::ERROR);
            // value_or turns a missing error into an empty text, so the check fails plainly
            // instead of reading an empty optional.
            EXPECT_NE(result.tool_calls[0].error.value_or("").find("changed on disk after it was read"),
                      std::string::npos);
            EXPECT_EQ(read_bytes(dir / "latin1.txt"), "edited by the user meanwhile\n");
        } else {
            EXPECT_EQ(result.tool_calls[0].status, ToolStatus::OK);
            EXPECT_EQ(read_bytes(dir / "latin1.txt"), "new\n");
        }
    }
}

// A standing allow answers for its project only, and for what it covers
// only; a category-wide row of the earlier form allows nothing.
TEST_F(ExecutorTest, StoredPermissionAnswersForTheProjectAndWhatItCovers) {
    const std::string reply = call("delete_file", {{"path", "gone.txt"}});
    // This local name hides the fixture's allow flag, which stays false for the whole test: any
    // question that is really asked ends in a refusal.
    const auto allow = [&](const std::string& project, const std::string& path) {
        ApprovalAnswer always;
        always.decision = ApprovalDecision::ALWAYS_ALLOW;
        ApprovalPolicy(&db).record(deletion_action(path), project, always);
    };
    // This row has the right project and the right category but names another deletion, so it
    // tests that the category alone does not match.
    CommandApproval category_wide;
    category_wide.project_id = project_id;
    category_wide.command = "delete file x";
    category_wide.category = "destructive";
    category_wide.decision = ApprovalDecision::ALWAYS_ALLOW;
    category_wide.always = true;
    db.add_command_approval(category_wide);
    allow("another-project", "gone.txt");
    allow(project_id, "a.txt");
    // Three near misses are stored by now: the category row, the right file in another project,
    // and another file in the right project. The deletion must still be asked about once and
    // refused.
    EXPECT_EQ(run(Level::FULL_AGENT, reply).tool_calls.at(0).status, ToolStatus::DENIED);
    EXPECT_EQ(asked.size(), 1u);

    allow(project_id, "gone.txt");
    // The first run left one question behind; without clearing it the emptiness check below would
    // fail.
    asked.clear();
    // With the flag still false, OK can only come from the permission just stored.
    EXPECT_EQ(run(Level::FULL_AGENT, reply).tool_calls.at(0).status, ToolStatus::OK);
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(fs::exists(dir / "gone.txt"));
}

// Edits allowed for the project also answer a soft write that has no preview.
TEST_F(ExecutorTest, AllowedEditsAnswerThePlainApprovalOfAnEdit) {
    // The malformed patch has no preview and would be asked about plainly. The stored edit
    // permission answers first: nothing is asked, and the error is the parser's, which shows that
    // the tool ran although allow is false.
    ApprovalAnswer always;
    always.decision = ApprovalDecision::ALWAYS_ALLOW;
    ApprovalPolicy(&db).record(edit_action(CHANGE_SET_TOOL, "apply changes to a.txt", "edit"), project_id, always);
    const ExecutionResult result =
        run(Level::SUGGEST, call("patch_file", {{"path", "a.txt"}, {"diff", "@@ bad @@\n-alpha\n+beta\n"}}));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(result.tool_calls.at(0).error, "Malformed hunk header: '@@ bad @@'");
}

// Every row starts from fresh options, spoils them through setup and expects exactly one record
// with a status and an error text. The first two rows throw the same "boom": before a deletion it
// counts as a refusal, before a soft write it is reported as the error.
TEST_F(ExecutorTest, FailuresBecomeRecordsNeverExceptions) {
    struct Row {
        const char* label;
        std::function<void(ToolExecutorOptions&)> setup;
        std::string reply;
        ToolStatus status;
        std::string error;
    };
    // The message is captured by value, so the returned callback does not depend on the argument's
    // lifetime. The explicit bool is needed because a lambda that only throws is deduced to return
    // void and would not fit the callback type. The same holds for the other throwing callbacks in
    // the table.
    const auto throwing = [](const std::string& message) {
        return [message](const ApprovalAction&) -> bool { throw std::runtime_error(message); };
    };
    // The searched text does not occur in a.txt, so no preview can be built and the call goes to
    // the plain question of the soft-write gate.
    const std::string no_preview = call("patch_file", {{"path", "a.txt"}, {"search", "absent"}, {"replace", "x"}});
    // The row that closes the database has to stay last: its setup closes the fixture's own
    // database and nothing opens it again, so a row placed after it would run without stored data.
    const std::vector<Row> rows = {
        {"throwing approval in the always-ask gate is a refusal",
         [&](ToolExecutorOptions& o) { o.request_approval = throwing("boom"); },
         call("delete_file", {{"path", "gone.txt"}}), ToolStatus::DENIED, "Deletion denied by user"},
        {"throwing approval in the soft-write gate becomes the error",
         [&](ToolExecutorOptions& o) { o.request_approval = throwing("boom"); }, no_preview, ToolStatus::ERROR,
         "Error: boom"},
        {"an error that says denied, in any case, is a denial",
         [&](ToolExecutorOptions& o) { o.request_approval = throwing("Access DENIED by policy"); }, no_preview,
         ToolStatus::DENIED, "Error: Access DENIED by policy"},
        {"a typed error keeps its kind",
         [&](ToolExecutorOptions& o) {
             o.request_diff_approval = [](const std::vector<FileDiff>&) -> bool { throw StateError("viewer gone"); };
         },
         call("write_file", {{"path", "a.txt"}, {"content", "x"}}), ToolStatus::ERROR, "StateError: viewer gone"},
        {"throwing events and cancel check are ignored",
         [&](ToolExecutorOptions& o) {
             o.on_tool_started = [](const ToolCall&) { throw std::runtime_error("ui"); };
             // An int is not derived from std::exception, so a handler for that type alone would
             // let it through.
             o.on_tool_finished = [](const ToolCall&) { throw 42; };
             // A check that throws counts as not cancelled, since the read is expected to run and
             // end with OK.
             o.cancel = []() -> bool { throw std::runtime_error("flag"); };
         },
         call("read_file", {{"path", "a.txt"}}), ToolStatus::OK, ""},
        {"a closed database is ignored, and asks as if nothing were stored",
         [&](ToolExecutorOptions&) { db.close(); }, call("delete_file", {{"path", "gone.txt"}}), ToolStatus::DENIED,
         "Deletion denied by user"},
    };
    for (const Row& row : rows) {
        reset_files();
        ToolExecutorOptions o = options(Level::SUGGEST);
        // Runs after options(), so that it can replace the callbacks set there.
        row.setup(o);
        ExecutionResult result;
        // The result is declared outside the macro because the assignment happens inside it and
        // the checks below need the value.
        ASSERT_NO_THROW(result = ToolExecutor(tools, o).execute(row.reply)) << row.label;
        ASSERT_EQ(result.tool_calls.size(), 1u) << row.label;
        EXPECT_EQ(result.tool_calls[0].status, row.status) << row.label;
        // A row with an empty error expects either no error or an empty one; the two are not told
        // apart here.
        EXPECT_EQ(result.tool_calls[0].error.value_or(""), row.error) << row.label;
    }
    // No row may have written, including those whose approval callback threw halfway.
    EXPECT_EQ(read_bytes(dir / "a.txt"), "alpha\n");
}

TEST_F(ExecutorTest, RecordsArePersistedAndReportedAtStartAndFinish) {
    std::vector<std::string> events;
    std::vector<std::string> stored_while_running;
    ToolExecutorOptions o = options(Level::FULL_AGENT);
    o.on_tool_started = [&](const ToolCall& c) { events.push_back("started " + c.name + " " + value(c.status)); };
    o.on_tool_finished = [&](const ToolCall& c) { events.push_back("finished " + c.name + " " + value(c.status)); };
    // Looks into the database while the question is open: the record must already be stored as
    // running before the answer is known.
    o.request_approval = [&](const ApprovalAction&) {
        for (const ToolCall& row : db.list_tool_calls("s1")) stored_while_running.push_back(value(row.status));
        return true;
    };
    const ExecutionResult result = ToolExecutor(tools, o).execute(call("delete_file", {{"path", "gone.txt"}}));

    EXPECT_EQ(events, (std::vector<std::string>{"started delete_file running", "finished delete_file ok"}));
    EXPECT_EQ(stored_while_running, std::vector<std::string>{"running"});
    const auto rows = db.list_tool_calls("s1");
    // Still one row after the end, with the same id as the returned record: finishing updates the
    // stored row instead of adding a second one.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, result.tool_calls.at(0).id);
    EXPECT_EQ(rows[0].status, ToolStatus::OK);
    EXPECT_TRUE(rows[0].finished_at.has_value());
    EXPECT_TRUE(rows[0].risky);

    o.session_id = std::nullopt;  // no session: nothing is stored
    ToolExecutor(tools, o).execute(call("read_file", {{"path", "a.txt"}}));
    EXPECT_EQ(db.list_tool_calls("s1").size(), 1u);
    // A missing session must not turn into a session with an empty name either.
    EXPECT_TRUE(db.list_tool_calls("").empty());
}

TEST_F(ExecutorTest, CancellationStopsBetweenCalls) {
    ToolExecutorOptions o = options(Level::FULL_AGENT);
    int finished = 0;
    o.on_tool_finished = [&](const ToolCall&) { ++finished; };
    // The check depends on the finish event. It is false while finished is 0, so the first read
    // runs; after that event it is true, and the other two reads get no record.
    o.cancel = [&] { return finished >= 1; };
    const std::string read = call("read_file", {{"path", "a.txt"}});
    const ExecutionResult result = ToolExecutor(tools, o).execute(read + read + read);
    EXPECT_EQ(result.tool_calls.size(), 1u);
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(result.any_executed);
}

TEST_F(ExecutorTest, DiffsOfTheBatchMatchWhatWasProposed) {
    // Both changes must be accepted, since b.txt is checked on disk at the end.
    allow = true;
    const std::string reply = call("write_file", {{"path", "a.txt"}, {"content", "new\n"}}) +
                              call("create_file", {{"path", "b.txt"}, {"content", "b\n"}}) +
                              call("read_file", {{"path", "a.txt"}});
    const ExecutionResult result = run(Level::SUGGEST, reply);
    // Three calls but two diffs, because the read proposes nothing. Both sizes are asserted before
    // the loop indexes into the lists.
    ASSERT_EQ(result.diffs.size(), 2u);
    ASSERT_EQ(proposed.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(result.diffs[i].to_dict(), proposed[i].to_dict()) << i;
    // The old text is what the file held before this batch wrote to it.
    EXPECT_EQ(result.diffs[0].old_text, "alpha\n");
    EXPECT_EQ(result.diffs[0].new_text, "new\n");
    EXPECT_TRUE(result.diffs[1].is_new);
    EXPECT_EQ(read_bytes(dir / "b.txt"), "b\n");
}

TEST_F(ExecutorTest, AFenceWithoutACallIsReported) {
    // JSON allows no comma before a closing brace, so the fence is complete and yet yields no
    // call.
    const std::string broken = F + "tool_call\n{\"tool\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"},}\n" + F;
    const ExecutionResult result = run(Level::SUGGEST, broken);
    EXPECT_FALSE(result.any_executed);
    ASSERT_TRUE(result.unread_tool_call);
    // The excerpt is the body without the line break before the closing fence.
    EXPECT_EQ(result.unread_tool_call->body_start, "{\"tool\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"},}");
    EXPECT_FALSE(result.unread_tool_call->error.empty());

    EXPECT_FALSE(run(Level::CHAT_ONLY, broken).unread_tool_call);  // nothing is read at all
    EXPECT_FALSE(run(Level::SUGGEST, call("read_file", {{"path", "a.txt"}})).unread_tool_call);
}

// The gate and the undo hook go with the calls of the executor that holds
// them: two executors on one manager do not answer for each other, and
// nothing of a finished turn stays behind in the manager.
TEST_F(ExecutorTest, GateAndUndoHookBelongToTheirExecutor) {
    allow = true;
    std::vector<std::string> saved;
    // The first executor uses the fixture's callbacks, which allow, and adds the hook. The second
    // has no hook and refuses what it is asked, so a mix-up of the two shows in the status or in
    // the lists.
    ToolExecutorOptions first_options = options(Level::SUGGEST);
    first_options.before_change = [&](const std::string& path) { saved.push_back(path); };
    ToolExecutor first(tools, first_options);
    std::vector<std::string> second_asked;
    ToolExecutorOptions second_options = options(Level::FULL_AGENT);
    second_options.request_approval = [&](const ApprovalAction& action) {
        second_asked.push_back(action.text);
        return false;
    };
    // Both executors exist before either runs. If gate or hook were kept in the shared manager,
    // the later one would replace the earlier, and the deletion below would be refused.
    ToolExecutor second(tools, second_options);

    EXPECT_EQ(first.execute(call("delete_file", {{"path", "gone.txt"}})).tool_calls.at(0).status, ToolStatus::OK);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(second_asked.empty());
    EXPECT_EQ(saved, std::vector<std::string>{"gone.txt"});
    // FULL_AGENT writes softly without asking, so the refusing callback is not reached.
    EXPECT_EQ(second.execute(call("write_file", {{"path", "a.txt"}, {"content", "x"}})).tool_calls.at(0).status,
              ToolStatus::OK);
    EXPECT_EQ(saved, std::vector<std::string>{"gone.txt"}) << "the hook of one executor only";

    // Called straight on the manager, the write passes no gate and triggers no hook, so both
    // counts stay as they were.
    EXPECT_TRUE(tools->call("write_file", {{"path", "a.txt"}, {"content", "y"}}).ok);
    EXPECT_EQ(saved.size(), 1u) << "a call outside the executor tells nobody";
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_THROW(ToolExecutor(nullptr), InvalidArgumentError);
}

TEST_F(ExecutorTest, PreviewOfSoftWrites) {
    struct Row {
        const char* label;
        std::string tool;
        Json args;
        // An empty optional means no preview. That differs from a preview with empty texts, which
        // creating a file without content gives.
        std::optional<Json> diff;  // to_dict of the preview
    };
    // Builds the expected map with all seven keys; is_delete is fixed to false because no row
    // expects a deletion, and a missing new_path becomes JSON null.
    const auto diff = [](const std::string& path, const std::string& old_text, const std::string& new_text,
                         bool is_new, bool is_rename = false, Json new_path = nullptr) {
        return Json{{"path", path},         {"old_text", old_text},   {"new_text", new_text}, {"is_new", is_new},
                    {"is_delete", false},   {"is_rename", is_rename}, {"new_path", new_path}};
    };
    // Some rows fix edge cases: a rename is previewed though its source does not exist, and a
    // directory given as the path of a write is shown as a new file. The search patch replaces
    // just the match, so "alpha\n" becomes "beta\n" with its line break kept.
    const std::vector<Row> rows = {
        {"create", "create_file", {{"path", "n.txt"}, {"content", "hi"}}, diff("n.txt", "", "hi", true)},
        {"create without content", "create_file", {{"path", "n.txt"}}, diff("n.txt", "", "", true)},
        {"rename reads nothing", "rename_file", {{"src", "nowhere"}, {"dst", "b"}},
         diff("nowhere", "", "", false, true, "b")},
        {"write existing", "write_file", {{"path", "a.txt"}, {"content", "x"}}, diff("a.txt", "alpha\n", "x", false)},
        {"write new", "write_file", {{"path", "sub/new.txt"}, {"content", "x"}}, diff("sub/new.txt", "", "x", true)},
        {"write a directory", "write_file", {{"path", "empty"}, {"content", "x"}}, diff("empty", "", "x", true)},
        {"patch search/replace", "patch_file", {{"path", "a.txt"}, {"search", "alpha"}, {"replace", "beta"}},
         diff("a.txt", "alpha\n", "beta\n", false)},
        {"patch unified", "patch_file", {{"path", "a.txt"}, {"diff", "@@ -1 +1 @@\n-alpha\n+gamma\n"}},
         diff("a.txt", "alpha\n", "gamma\n", false)},
        {"patch search absent", "patch_file", {{"path", "a.txt"}, {"search", "zzz"}, {"replace", "y"}}, std::nullopt},
        {"patch replace null", "patch_file", {{"path", "a.txt"}, {"search", "alpha"}, {"replace", nullptr}}, std::nullopt},
        {"patch malformed", "patch_file", {{"path", "a.txt"}, {"diff", "@@ x @@\n+y\n"}}, std::nullopt},
        {"other tool", "delete_file", {{"path", "a.txt"}}, std::nullopt},
    };
    for (const Row& row : rows) {
        // The helper is called without an executor, so no approval takes part.
        const auto preview = detail::_preview(*tools, row.tool, row.args).diff;
        ASSERT_EQ(preview.has_value(), row.diff.has_value()) << row.label;
        if (preview) {
            EXPECT_EQ(preview->to_dict(), *row.diff) << row.label;
        }
    }
    // Without a context there is no preview, not even for a new file, which has no old text to
    // read.
    EXPECT_FALSE(detail::_preview(ToolManager(), "create_file", {{"path", "n.txt"}}).diff);
    // Together with the next check this shows that building a preview changes nothing on disk.
    EXPECT_EQ(read_bytes(dir / "a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(dir / "n.txt"));
}

TEST(ExtractDiff, ReadsTheMapWithDefaults) {
    // Anything but an object is turned down, and so is an object with a value of the wrong type,
    // such as a number as path. A missing key is no error and takes its default, as the empty
    // object shows.
    EXPECT_FALSE(detail::_extract_diff(Json::array()));
    EXPECT_FALSE(detail::_extract_diff("a.txt"));
    EXPECT_FALSE(detail::_extract_diff({{"path", 3}}));
    EXPECT_FALSE(detail::_extract_diff({{"is_new", "yes"}}));
    const auto empty = detail::_extract_diff(Json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->to_dict(), FileDiff{}.to_dict());
    // The unknown key does not cause a rejection.
    const auto full = detail::_extract_diff(
        {{"path", "a"}, {"old_text", "o"}, {"new_text", "n"}, {"is_rename", true}, {"new_path", "b"}, {"extra", 1}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->path, "a");
    EXPECT_EQ(full->new_text, "n");
    EXPECT_TRUE(full->is_rename);
    EXPECT_EQ(full->new_path, "b");
}

}  // namespace
}  // namespace brenvik
