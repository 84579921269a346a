// Whole agent turns against a scripted chat server: prose, tool calls and
// their wire form, the iteration limit, stopping at every stage, autonomy,
// persistence and the history window, the approval bridge, the request budget
// and the project collaborators.

#include "agent/agent_engine.h"
#include "agent/agent_engine_p.h"
#include "agent/agent_test_support.h"
#include "agent/prompts.h"
#include "agent/request_budget.h"
#include "agent/tool_manager.h"
#include "common/faulty_vfs.h"
#include "common/scripted_server.h"
#include "common/silent_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "workspace/command_runner.h"
#include "workspace/git_service.h"
#include "workspace/indexer.h"
#include "workspace/fs_test_util.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace brenvik {
namespace {

using testing::Recorder;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::TempDir;
using testing::tool_call_text;
using testing::wait_until;

// The three UTF-8 bytes of the ellipsis character, written as escapes so that the result does not
// depend on the source encoding. Recorded payloads are UTF-8 too, so they compare byte for byte.
const std::string kEllipsis = "\xE2\x80\xA6";

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so it is closed, and its text handed to the system, by the end of
    // this statement. An existing file is truncated first, which lets tests rewrite one.
    std::ofstream(path, std::ios::binary) << text;
}

// GoogleTest builds a new fixture for each test, so the server, project folder, database and
// settings start fresh. A test changes `settings`, calls `make_engine`, scripts replies on
// `server`, then runs turns and compares the recorder, the stored rows and the requests. The
// recorder and engine are declared last and so are destroyed first, while the server, folder and
// database they use still exist.
class EngineTurn : public ::testing::Test {
protected:
    void SetUp() override {
        settings.endpoint = server.endpoint();
        settings.model = "m";
        // A known window keeps the engine from asking the server for one. Tests that set 0 get
        // probe requests as well.
        settings.context_window = 32768;
        // At this level file writes go through without a question, but `run_command` still asks.
        // Tests that run commands therefore install an approval handler.
        settings.autonomy_level = AutonomyLevel::FULL_AGENT;
        // These turns check the text protocol's requests; native calls have their own tests.
        settings.tool_protocol = ToolProtocol::TEXT;
        write_text(project.path() / "a.txt", "alpha\n");
    }

    // An engine on the test's database, with a project service, runner and
    // indexer on the temporary project unless told otherwise.
    void make_engine(bool with_db = true, bool with_project = true) {
        AgentCollaborators with;
        // The service and the indexer below take the same pointer, so a test without a database
        // has none anywhere.
        with.db = with_db ? &db : nullptr;
        if (with_project) {
            // The snapshots lie inside the project folder, so the checkpoints a turn makes can
            // show up in what the engine sees of the project.
            with.project_service = std::make_shared<ProjectService>(with.db, project.path() / ".snapshots");
            with.command_runner = std::make_shared<CommandRunner>();
            with.indexer = std::make_shared<Indexer>(*with.project_service, with.db);
        }
        // On a second call the new engine is built before the old one is destroyed, and the old
        // recorder is replaced only after that. The database is kept, so a new engine can find
        // what an earlier one stored.
        engine = std::make_unique<AgentEngine>(settings, std::move(with));
        recorder = std::make_unique<Recorder>(*engine);
        if (with_project) {
            engine->set_project(QString::fromStdString(project.path().string()));
            // Opening a project starts indexing and emits status signals. They are waited for,
            // delivered and then dropped, so that a test starts with an empty recorder and nothing
            // left over can arrive during its first turn.
            engine->wait_for_indexing();
            QCoreApplication::processEvents();
            recorder->clear();
        }
    }

    // A failed ASSERT returns from this helper only. The test body goes on, so its later checks
    // can fail as well after a turn that did not end.
    void turn(const QString& text) { ASSERT_TRUE(testing::run_turn(*engine, *recorder, text)); }

    // Empty until the engine has a session. Afterwards these are the rows of the session that is
    // current now, which need not be the one an earlier turn ran in.
    std::vector<Message> stored() { return engine->session_id() ? db.list_messages(*engine->session_id()) : std::vector<Message>{}; }

    // Built from the fixture's `settings`, so it matches the prompt on the wire only while the
    // engine runs with those same values.
    std::string system_prompt(bool tools) { return testing::turn_system_prompt(*engine, settings, tools); }

    ScriptedServer server;
    TempDir project{"brenvik-engine"};
    Database db{":memory:"};
    Settings settings;
    std::unique_ptr<AgentEngine> engine;
    std::unique_ptr<Recorder> recorder;
};

// Both ways of receiving a reply must end in the same events and rows. The passes share one server
// and one database, but each builds its own engine, which starts without a session and so counts
// its rows from zero.
TEST_F(EngineTurn, AProseReplyEndsTheTurnAfterOneCall) {
    for (const bool streaming : {true, false}) {
        settings.streaming = streaming;
        make_engine();
        server.push("Hello there.", streaming);
        turn("  hi  ");
        // `busy` frames the whole turn: its true comes before every other event and its false
        // after the last status. `Recorder::idle` and `run_turn` rely on that order.
        const auto& e = recorder->events();
        EXPECT_EQ(e.front(), "busy:true");
        EXPECT_EQ(e.back(), "busy:false");
        EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"Hello there."});
        EXPECT_EQ(recorder->of("status").front(), "Gathering context" + kEllipsis);
        EXPECT_EQ(recorder->of("status")[1], "Thinking" + kEllipsis);
        EXPECT_EQ(recorder->of("status").back(), "Ready");
        // Chunks are emitted exactly when streaming is on. The complete message is emitted either
        // way.
        EXPECT_EQ(recorder->of("chunk").empty(), !streaming);
        if (streaming) {
            // Where the stream is cut is left open, so only the joined text is compared.
            std::string joined;
            for (const auto& c : recorder->of("chunk")) joined += c;
            EXPECT_EQ(joined, "Hello there.");
        }
        const auto rows = stored();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].content, "hi") << "the trimmed text is stored";
        EXPECT_EQ(rows[1].role, MessageRole::ASSISTANT);

        // The next turn reuses the session the first one made.
        const auto session = engine->session_id();
        server.push("Again.", streaming);
        turn("more");
        EXPECT_EQ(engine->session_id(), session);
        EXPECT_EQ(stored().size(), 4u);
    }
    // Two passes of two turns each, with one model call per turn.
    EXPECT_EQ(server.request_count(), 4u);
}

// Blank text must leave no trace at all, not even a busy signal. A request sent during a turn is
// refused with an error and is neither queued nor sent later.
TEST_F(EngineTurn, BlankTextIsIgnoredAndASecondRequestWhileBusyIsRefused) {
    make_engine();
    engine->send_user_message(" \n\t ");
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorder->events().empty());
    EXPECT_FALSE(engine->is_busy());

    auto gate = std::make_shared<testing::Gate>();
    ScriptedReply slow = testing::reply("part one, part two");
    // The gate holds the reply back part-way, so the engine is certain to be busy when the second
    // request comes.
    slow.stall = gate;
    server.push(slow);
    engine->send_user_message("first");
    ASSERT_TRUE(wait_until([&] { return !recorder->of("chunk").empty(); }));
    engine->send_user_message("second");
    // The event loop is not run between the call and this check, so the refusal must have been
    // emitted before `send_user_message` returned.
    EXPECT_TRUE(recorder->has("error:Agent is busy; stop the current run first."));
    gate->open();
    ASSERT_TRUE(wait_until([&] { return recorder->idle(); }));
    // One request after the turn has ended shows that the refused text did not start a turn of its
    // own.
    EXPECT_EQ(server.request_count(), 1u);
}

// One call, then prose: the second request carries the first reply and the
// result as one user message, and the session stores the rows the Part names.
TEST_F(EngineTurn, ToolResultsGoBackAsOneUserMessagePerBatch) {
    make_engine();
    const std::string call = tool_call_text("read_file", {{"path", "a.txt"}});
    server.push(call);
    server.push("It says alpha.");
    turn("what is in a.txt?");

    ASSERT_EQ(server.request_count(), 2u);
    const Json second = server.requests()[1]["messages"];
    // The five messages are the system prompt, the project context, the user's text, the model's
    // reply with the call, and the result.
    ASSERT_EQ(second.size(), 5u) << second.dump(2);
    EXPECT_EQ(second[0], (Json{{"role", "system"}, {"content", system_prompt(true)}}));
    EXPECT_EQ(second[1]["role"], "system");
    // `rfind` with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the heading.
    EXPECT_EQ(second[1]["content"].get<std::string>().rfind("# Project context", 0), 0u);
    EXPECT_EQ(second[2], (Json{{"role", "user"}, {"content", "what is in a.txt?"}}));
    EXPECT_EQ(second[3], (Json{{"role", "assistant"}, {"content", call}}));
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_EQ(rows[2].role, MessageRole::TOOL);
    EXPECT_EQ(rows[2].content, "alpha\n");
    EXPECT_EQ(rows[2].name, "read_file");
    EXPECT_EQ(rows[2].metadata.value("arguments", Json()), (Json{{"path", "a.txt"}})) << "for the reopened chat";
    // The call id is made during the turn, so the expected text takes it from the stored row. This
    // also ties the id the model sees to the one in the history.
    EXPECT_EQ(second[4], (Json{{"role", "user"},
                               {"content", "Result of the tool call above:\n\n--- read_file (call id " +
                                               *rows[2].tool_call_id + ", status ok) ---\nalpha\n"}}));
    EXPECT_EQ(rows[3].content, "It says alpha.");
    EXPECT_EQ(recorder->of("started"), std::vector<std::string>{"read_file running"});
    EXPECT_EQ(recorder->of("finished"), std::vector<std::string>{"read_file ok"});
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"It says alpha."});
    EXPECT_TRUE(recorder->has("status:Running tool: read_file"));
    // The first model call is announced as thinking. Later ones carry their number, so the call
    // after the first batch of results is step 2.
    EXPECT_TRUE(recorder->has("status:Continuing (step 2)" + kEllipsis));
}

// The configured key never reaches the model or the history through a tool
// result. A command's output loses every keyword=value secret too; a file
// the model reads keeps its pairs (it is code the agent may edit).
TEST_F(EngineTurn, ToolResultsCarryNoSecretToTheModelOrTheHistory) {
    settings.api_key = "sk-test-0123456789";
    write_text(project.path() / "conf.txt", "key: sk-test-0123456789\ntoken = abcdef123456\n");
    make_engine();
    // `run_command` asks even at the full agent level. Without an answer the turn would wait here.
    recorder->on_approval = [](const QString&, const ApprovalReply& reply) { reply(true); };
    // Both calls are in one reply, so their results go back together and one request shows both
    // treatments.
    server.push(tool_call_text("read_file", {{"path", "conf.txt"}}) +
                tool_call_text("run_command", {{"command", "cat conf.txt"}}));
    server.push("Done.");
    turn("show the config");

    ASSERT_EQ(server.request_count(), 2u);
    const std::string sent = server.requests()[1]["messages"].dump();
    EXPECT_EQ(sent.find("sk-test-0123456789"), std::string::npos) << sent;
    const auto calls = db.list_tool_calls(*engine->session_id());
    ASSERT_EQ(calls.size(), 2u);
    // The read loses only the configured key, and its `token` line stays as written. The command
    // printed the same two lines, but there the pair is masked too and loses its spaces: `token =
    // abcdef123456` becomes `token=***`.
    EXPECT_EQ(calls[0].output, "key: ***\ntoken = abcdef123456\n");
    EXPECT_EQ(calls[1].output, "key: ***\ntoken=***\n");
    for (const Message& row : stored()) {
        EXPECT_EQ(row.content.find("sk-test-0123456789"), std::string::npos) << row.content;
    }
}

// A large write reaches the file whole, but not the history: the stored
// reply, the next request and the call's row keep its text shortened. A
// call over the argument limit is not run, and the model is told to write
// in parts.
TEST_F(EngineTurn, LargeCallArgumentsStayOutOfTheHistoryAndOverTheLimitAreRefused) {
    make_engine();
    // 204,800 bytes are well under the 8 MB a call may carry, but more than three times the 64 KB
    // that the checks below allow for a request, a row or a logged call.
    const std::string content(200 * 1024, 'x');
    server.push(tool_call_text("write_file", {{"path", "big.txt"}, {"content", content}}));
    // `9 << 20` is 9,437,184 bytes, which is over the limit, so this call must be refused and its
    // file must not appear.
    server.push(tool_call_text("write_file", {{"path", "huge.txt"}, {"content", std::string(9 << 20, 'y')}}));
    server.push("Done.");
    turn("write them");

    std::ifstream written(project.path() / "big.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), content);
    EXPECT_FALSE(std::filesystem::exists(project.path() / "huge.txt"));
    ASSERT_EQ(server.request_count(), 3u);
    // Starts at 1 because request 0 was sent before the model had made a call. Requests 1 and 2
    // both carry the shortened first call.
    for (std::size_t i = 1; i < 3; ++i) {
        const std::string sent = server.requests()[i]["messages"].dump();
        EXPECT_LT(sent.size(), 64u * 1024) << "request " << i;
        EXPECT_NE(sent.find("more bytes left out here"), std::string::npos) << "request " << i;
    }
    // The refusal is the result of the second call, so it is the last message of the third
    // request.
    const std::string refusal = server.requests()[2]["messages"].back()["content"].get<std::string>();
    EXPECT_NE(refusal.find("one call may carry at most 8 MB. Write a large file in parts"), std::string::npos)
        << refusal;
    for (const Message& row : stored()) EXPECT_LT(row.content.size(), 64u * 1024) << row.content.substr(0, 200);
    for (const ToolCall& call : db.list_tool_calls(*engine->session_id())) {
        EXPECT_LT(call.arguments.dump().size(), 64u * 1024) << call.name;
    }
}

// Several calls in one reply must go back in a form that a strict server takes, both from the
// running turn and when rebuilt from stored rows. An empty error list is what shows that each
// request was accepted.
TEST_F(EngineTurn, AStrictServerAcceptsAThreeCallTurnAndTheNextOne) {
    server.set_strict(true);
    make_engine();
    write_text(project.path() / "b.txt", "beta\n");
    // One fence holds an array of three calls after a line of prose. That prose is not emitted as
    // a message of its own: only the final reply is.
    server.push("Reading.\n```tool_call\n[{\"tool\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}},"
                " {\"tool\": \"read_file\", \"arguments\": {\"path\": \"b.txt\"}},"
                " {\"tool\": \"list_files\", \"arguments\": {}}]\n```");
    server.push("Both read.");
    turn("read both");
    // The text after `<<` is evaluated only when the check fails, which means the list has an
    // element, so `front()` is not called on an empty one.
    EXPECT_TRUE(recorder->of("error").empty()) << recorder->of("error").front();
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"Both read."});
    EXPECT_EQ(recorder->of("finished").size(), 3u);

    // The stored tool rows of the first turn go out in the same form.
    server.push("Still fine.");
    turn("and now?");
    EXPECT_TRUE(recorder->of("error").empty());
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"Still fine."});
}

// The model never stops calling a tool, so only the iteration limit can end the turn. The batch of
// the last reply still runs and is stored, although no request follows to carry it.
TEST_F(EngineTurn, TwelveModelCallsAtMost) {
    make_engine();
    server.set_fallback(testing::reply(tool_call_text("list_files", Json::object())));
    turn("loop forever");
    EXPECT_EQ(server.request_count(), 12u);
    const auto status = recorder->of("status");
    // The first call has no "Continuing" status, so twelve calls run from step 2 to step 12 and
    // step 13 must not show up.
    EXPECT_NE(std::find(status.begin(), status.end(), "Continuing (step 12)" + kEllipsis), status.end());
    EXPECT_EQ(std::find(status.begin(), status.end(), "Continuing (step 13)" + kEllipsis), status.end());
    EXPECT_EQ(status[status.size() - 2], "Reached iteration limit.");
    EXPECT_EQ(status.back(), "Ready");
    // The last reply becomes the turn's message as it stands, even though it is nothing but a
    // call. The eleven before it were not emitted.
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{tool_call_text("list_files", Json::object())});
    // user + 12 replies + 12 results (the last ones stored, never sent)
    EXPECT_EQ(stored().size(), 25u);
}

// A call that cannot be parsed is answered with a correction instead of a result, and the model
// gets two more tries in that turn. After that the broken reply is shown as the answer, so the
// turn ends normally and without an error.
TEST_F(EngineTurn, AnUnreadableCallIsCorrectedAtMostTwice) {
    make_engine();
    // `path` and its value have no quotes, so the fence is recognised but its body is not valid
    // JSON.
    const std::string broken = "Here.\n```tool_call\n{\"tool\": \"read_file\", \"arguments\": {path: a.txt}}\n```";
    server.push(broken);
    server.push(tool_call_text("read_file", {{"path", "a.txt"}}));
    server.push("Read it.");
    turn("read a.txt");
    ASSERT_EQ(server.request_count(), 3u);
    const Json second = server.requests()[1]["messages"];
    // The model's own broken reply comes second to last and the correction last, so the model can
    // compare the two.
    EXPECT_EQ(second[second.size() - 2]["content"], broken);
    const std::string correction = second.back()["content"];
    EXPECT_EQ(second.back()["role"], "user");
    EXPECT_NE(correction.find("no tool call could be read"), std::string::npos);
    EXPECT_NE(correction.find("{path: a.txt}"), std::string::npos) << "the body is quoted back";
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"Read it."});

    server.set_fallback(testing::reply(broken));
    turn("again");
    // The first turn took three requests. The second adds the first try and two corrections, which
    // makes six. It also shows that the count of corrections starts again with each turn.
    EXPECT_EQ(server.request_count(), 6u) << "one call and two corrections";
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{broken});
    EXPECT_EQ(recorder->of("status").back(), "Ready");
}

// At this level the reply is plain text whatever it contains: the call is shown as written and
// nothing is run. The protocol is left out of the system prompt, so the model is not invited to
// make calls either.
TEST_F(EngineTurn, ChatOnlyRunsNothingAndOffersNoTools) {
    settings.autonomy_level = AutonomyLevel::CHAT_ONLY;
    make_engine();
    const std::string call = tool_call_text("delete_file", {{"path", "a.txt"}});
    server.push(call);
    // A request to refactor makes the engine ask for a plan at other levels, as the test of
    // stopping during planning shows. The single request below proves that this step is skipped
    // too.
    turn("please refactor the whole parser and delete a.txt");
    EXPECT_EQ(server.request_count(), 1u) << "no plan, no second call";
    EXPECT_EQ(server.requests()[0]["messages"][0]["content"], system_prompt(false));
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{call});
    EXPECT_TRUE(recorder->of("started").empty());
    EXPECT_TRUE(std::filesystem::exists(project.path() / "a.txt"));
    // The window is told that calls were held back, once for the turn.
    EXPECT_EQ(recorder->of("tools-off").size(), 1u);

    server.push("Only prose.");
    turn("and now?");
    EXPECT_TRUE(recorder->of("tools-off").empty());
    // At a level with tools the calls run and nothing is held back.
    engine->set_autonomy(AutonomyLevel::SUGGEST);
    server.push(tool_call_text("read_file", {{"path", "a.txt"}}));
    server.push("Read it.");
    turn("read a.txt");
    EXPECT_EQ(recorder->of("started").size(), 1u);
    EXPECT_TRUE(recorder->of("tools-off").empty());
}

// Ask: the model is offered the read-only tools; a call of any other, in
// one reply with a read, is refused without a question and the model is told why.
TEST_F(EngineTurn, AskRunsOnlyTheReadOnlyToolsWhateverTheModelWrites) {
    settings.autonomy_level = AutonomyLevel::ASK;
    make_engine();
    // The permitted read comes first and must still run. A refusal concerns one call and not the
    // whole reply.
    server.push(tool_call_text("read_file", {{"path", "a.txt"}}) + "\n" +
                tool_call_text("write_file", {{"path", "a.txt"}, {"content", "changed"}}) + "\n" +
                tool_call_text("run_command", {{"command", "touch made.txt"}}));
    server.push("Read only.");
    turn("read a.txt, then overwrite it");
    EXPECT_TRUE(recorder->of("approval").empty());
    EXPECT_EQ(recorder->of("finished"),
              (std::vector<std::string>{"read_file ok", "write_file denied", "run_command denied"}));
    EXPECT_EQ(test::read_bytes(project.path() / "a.txt"), "alpha\n");
    EXPECT_FALSE(std::filesystem::exists(project.path() / "made.txt"));

    ASSERT_EQ(server.request_count(), 2u);
    const std::string system = server.requests()[0]["messages"][0]["content"];
    // A catalogue entry starts with a dash, the name and a bracket. Searching for that form keeps
    // a mere mention of a tool elsewhere in the prompt from counting as an offer.
    EXPECT_NE(system.find("- read_file("), std::string::npos);
    EXPECT_NE(system.find("- git_diff("), std::string::npos);
    for (const char* hidden : {"- write_file(", "- run_command(", "- git_commit(", "- delete_file("}) {
        EXPECT_EQ(system.find(hidden), std::string::npos) << hidden;
    }
    const std::vector<Message> rows = stored();
    // Six rows: the request, the reply with the three calls, one row for each call, and the
    // answer. The read is row 2, so the two refusals are rows 3 and 4.
    ASSERT_EQ(rows.size(), 6u);
    const std::string refusal =
        " was not run. The autonomy level is Ask: only the read-only tools run (read_file, list_files, "
        "search_project, git_status, git_diff, detect_project_type, summarize_project); nothing may change files, "
        "run commands, install or commit. Answer with what you found, and describe any change as a plan the user "
        "can carry out at another level.";
    EXPECT_EQ(rows[3].content, "Denied: write_file" + refusal);
    EXPECT_EQ(rows[4].content, "Denied: run_command" + refusal);
    // The model must get the same reason as the history, under the id of the refused call, so that
    // it can tell which call was turned down.
    const std::string sent = server.requests()[1]["messages"].back()["content"];
    EXPECT_NE(sent.find("--- write_file (call id " + *rows[3].tool_call_id + ", status denied) ---\nDenied: write_file" +
                        refusal),
              std::string::npos)
        << sent;
}

// The title is made from the first request and then left alone. A title the user has set counts as
// named, and the naming does not depend on the model's answer.
TEST_F(EngineTurn, AChatIsNamedAfterItsFirstRequestOnce) {
    make_engine();
    server.set_fallback(testing::reply("Fine."));
    // The title is the first line that has text, with its runs of spaces reduced to one. The
    // leading blank line and the line after it are dropped.
    turn("\n  Explain   the build\nin detail please");
    EXPECT_EQ(recorder->of("titled"), std::vector<std::string>{"Explain the build"});
    ASSERT_TRUE(engine->session_id());
    EXPECT_EQ(db.get_session(*engine->session_id())->title, "Explain the build");
    turn("Something else");
    EXPECT_TRUE(recorder->of("titled").empty()) << "named once";
    EXPECT_EQ(db.get_session(*engine->session_id())->title, "Explain the build");

    // A chat the user named keeps its name; a failed first turn names it too.
    Session named = db.create_session();
    // The new title differs from the one a session is created with, which marks this chat as named
    // before its first turn.
    db.update_session(named.id, {{"title", "Mine"}});
    engine->set_session(named.id);
    turn("first words");
    EXPECT_TRUE(recorder->of("titled").empty());
    EXPECT_EQ(db.get_session(named.id)->title, "Mine");

    const Session fresh = db.create_session();
    engine->set_session(fresh.id);
    // The only model call of this turn fails, yet the title is still set from the user's text.
    ScriptedReply failure;
    failure.status = 500;
    failure.error_body = R"({"error":{"message":"overloaded"}})";
    server.push(failure);
    turn("Why is the cache cold?");
    EXPECT_FALSE(recorder->of("error").empty());
    EXPECT_EQ(recorder->of("titled"), std::vector<std::string>{"Why is the cache cold?"});
}

// With no database there is no stored history to rebuild the request from, so the text has to be
// added from the turn itself, exactly once.
TEST_F(EngineTurn, WithoutADatabaseTheRequestStillEndsWithTheUserText) {
    make_engine(/*with_db=*/false, /*with_project=*/false);
    server.push("ok");
    turn("hello");
    const Json messages = server.requests()[0]["messages"];
    EXPECT_EQ(messages.back(), (Json{{"role", "user"}, {"content", "hello"}}));
    std::size_t users = 0;
    // The comparison adds 1 for a user message and 0 for another, so the sum counts them. Two
    // would mean that the text was added twice.
    for (const Json& m : messages) users += m["role"] == "user";
    EXPECT_EQ(users, 1u);
    EXPECT_FALSE(engine->session_id());
}

TEST_F(EngineTurn, TheLatest200StoredMessagesAreSentOldestFirst) {
    // No project is opened: only the history matters here.
    make_engine(true, false);
    const Session session = db.create_session();
    for (int i = 0; i < 250; ++i) {
        Message m;
        m.session_id = session.id;
        m.role = i % 2 == 0 ? MessageRole::USER : MessageRole::ASSISTANT;
        m.content = "message " + std::to_string(i);
        // Rising times fix the order of the rows, so that "latest" and "oldest first" have one
        // meaning.
        m.created_at = 1000.0 + i;
        db.add_message(m);
    }
    engine->set_session(session.id);
    server.push("ok");
    turn("the new one");
    Json history = Json::array();
    const Json sent = server.requests()[0]["messages"];
    for (const Json& m : sent) {
        // The system messages are not part of the 200 and are taken out before counting.
        if (m["role"] != "system") history.push_back(m);
    }
    ASSERT_EQ(history.size(), 200u);
    // The new request is stored first, which makes 251 messages. The latest 200 are that one and
    // the 199 before it, numbers 51 to 249, so 249 sits at index 198.
    EXPECT_EQ(history[0]["content"], "message 51");
    EXPECT_EQ(history[198]["content"], "message 249");
    EXPECT_EQ(history[199]["content"], "the new one");
}

// The project's check runs after a turn changed files; what it says about
// those files goes back to the model as one more tool result.
TEST_F(EngineTurn, ChecksAfterEditsReportProblemsInTheChangedFiles) {
    // The script passes once `a.txt` contains "fixed". Until then it prints one problem in the
    // edited file and one in a file that the turn never touched, and fails.
    write_text(project.path() / "check.sh",
               "if grep -q fixed a.txt; then echo 'all good'; exit 0; fi\n"
               "echo \"a.txt:1: undefined name 'broken'\"; echo 'other.py:3: unrelated'; exit 1\n");
    // Check commands are kept per project, under the project's path, so the key must be the same
    // path that `make_engine` opens.
    settings.check_commands[project.path().string()] = "sh check.sh";
    // The rounds are what is checked here, wherever bubblewrap works or not.
    settings.command_sandbox = CommandSandboxMode::OFF;
    make_engine();
    server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "broken\n"}}));
    server.push("Done.");
    server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "fixed\n"}}));
    server.push("Fixed.");
    turn("change a.txt");
    // The calls are a write, an answer that starts the checks, a second write, and a second answer
    // whose checks pass. "Done." is not emitted as a message because the failed checks sent the
    // turn back to the model.
    ASSERT_EQ(server.request_count(), 4u);
    EXPECT_EQ(recorder->of("finished"),
              (std::vector<std::string>{"write_file ok", "checks error", "write_file ok", "checks ok"}));
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"Fixed."});
    const std::vector<Message> rows = stored();
    // The engine makes the check's result itself, since the model asked for no such tool. It is
    // stored as a row with its own call id, and that id appears in the request.
    const auto check_row = std::find_if(rows.begin(), rows.end(), [](const Message& m) { return m.name == "checks"; });
    ASSERT_NE(check_row, rows.end());
    // Only the line about `a.txt` is passed on. The one about `other.py` is left out because the
    // turn did not change that file.
    EXPECT_EQ(server.requests()[2]["messages"].back(),
              (Json{{"role", "user"},
                    {"content", "Result of the tool call above:\n\n--- checks (call id " + *check_row->tool_call_id +
                                    ", status error) ---\nChecks after your changes: `sh check.sh` reported problems "
                                    "in the files you changed:\n\na.txt:1: undefined name 'broken'\n\nFix them, then "
                                    "answer."}}));
}

// The scripted model breaks the file again each time, so only the limit on rounds ends the first
// case. Its three write and answer pairs make six requests, with checks after the first two
// answers and none after the third. In the other cases the first answer ends the turn after two
// requests.
TEST_F(EngineTurn, ChecksRunAtMostTwiceAndOnlyForTheirOwnFiles) {
    const struct {
        const char* name;
        const char* output;
        std::size_t requests;  // with a model that writes a.txt and answers, again and again
        std::size_t checks;
    } cases[] = {
        {"problems every time", "a.txt:1: bad", 6, 2},
        {"problems elsewhere only", "other.py:1: bad", 2, 1},
        {"no check configured", nullptr, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, so replies left unused by one case and its request count
        // cannot reach the next.
        ScriptedServer model;
        settings.endpoint = model.endpoint();
        // The command prints the given text and fails. Without an output the entry is an empty
        // command, which stands for a project with no check.
        settings.check_commands[project.path().string()] =
            c.output ? std::string("echo '") + c.output + "'; exit 1" : std::string();
        settings.command_sandbox = CommandSandboxMode::OFF;  // as above
        make_engine();
        for (int i = 0; i < 3; ++i) {
            model.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", std::to_string(i)}}));
            model.push("Done " + std::to_string(i) + ".");
        }
        turn("change a.txt");
        EXPECT_EQ(model.request_count(), c.requests);
        std::size_t checks = 0;
        // Finished events read "name status", so the prefix picks out the check runs and skips the
        // writes.
        for (const std::string& f : recorder->of("finished")) checks += f.rfind("checks ", 0) == 0;
        EXPECT_EQ(checks, c.checks);
    }
}

// A chat whose old exchanges no longer fit: one long exchange, then two short ones.
class Compaction : public EngineTurn {
protected:
    void SetUp() override {
        // Has to come first, because it sets the wide window that the next lines make narrow. The
        // engine is built only after both are in place.
        EngineTurn::SetUp();
        settings.context_window = 4096;
        settings.max_tokens = 512;
        make_engine(true, false);
        session = db.create_session();
        // Only the first message is long. It alone pushes the history out of the small window, so
        // the split between what is summarised and what is kept falls after the first exchange.
        const std::string texts[] = {std::string(24000, 'x'), "Sure, done.", "Second question", "Second answer"};
        for (int i = 0; i < 4; ++i) {
            Message m;
            m.session_id = session.id;
            m.role = i % 2 == 0 ? MessageRole::USER : MessageRole::ASSISTANT;
            m.content = texts[i];
            m.created_at = 1000.0 + i;
            // The stored copy is kept because it carries the row id that the tests compare with
            // the summary's `through`.
            old.push_back(db.add_message(m));
        }
        engine->set_session(session.id);
    }

    Json chat(const Message& m) { return Json{{"role", value(m.role)}, {"content", m.content}}; }
    // The messages of a request without its project context (which recounts the chat).
    Json sent(std::size_t request) {
        Json out = Json::array();
        const Json messages = server.requests()[request]["messages"];
        for (const Json& m : messages) {
            // Other system messages are kept, above all the summary, which is also sent with the
            // system role.
            if (m["role"] != "system" || m["content"].get<std::string>().rfind("# Project context", 0) != 0) {
                out.push_back(m);
            }
        }
        return out;
    }

    Session session;
    std::vector<Message> old;
};

const std::string kSummaryHeading = "Summary of the earlier conversation (its messages are left out):\n\n";

// One turn makes two requests here: one for the summary and then the real one. The summary is
// stored as a row of its own and the old rows stay, so the chat can still be shown whole while the
// model gets the short form.
TEST_F(Compaction, OldMessagesThatDoNotFitAreSummarisedOnceAndSentAsTheSummary) {
    // The summary is asked for as a single answer, hence `false`. The spaces around it are there
    // to show that the text is trimmed before it is stored and sent.
    server.push("  - The user sent a long text of x.  ", false);
    server.push("Answer.");
    turn("Third question");
    ASSERT_EQ(server.request_count(), 2u);

    // The summary request: the golden prompt, then the part that is left out.
    const Json asked = server.requests()[0];
    EXPECT_EQ(asked["stream"], false);
    // The summary request has its own output limit of 1024, not the 512 tokens set for the chat.
    EXPECT_EQ(asked["max_tokens"], 1024);
    ASSERT_EQ(asked["messages"].size(), 2u);
    EXPECT_EQ(asked["messages"][0], (Json{{"role", "system"}, {"content", SUMMARY_PROMPT}}));
    // The long message goes into the transcript capped at 4000, so that the summary request does
    // not itself outgrow the window. The short reply is taken over whole.
    const std::string transcript = "The conversation to summarise:\n\n[user]\n" +
                                   RequestBudget::cap_tool_result(old[0].content, 4000) + "\n\n[assistant]\nSure, done.";
    EXPECT_EQ(asked["messages"][1], (Json{{"role", "user"}, {"content", transcript}}));

    const std::string summary = kSummaryHeading + "- The user sent a long text of x.";
    const Json system = Json{{"role", "system"}, {"content", system_prompt(true)}};
    const Json stand_in = Json{{"role", "system"}, {"content", summary}};
    // The summary stands directly after the system prompt, in the place of the first exchange. The
    // second exchange still fits and is sent word for word.
    EXPECT_EQ(sent(1),
              Json::array({system, stand_in, chat(old[2]), chat(old[3]),
                           Json{{"role", "user"}, {"content", "Third question"}}}));
    // The number in front says how many messages the summary replaces, here the first question and
    // its answer.
    EXPECT_EQ(recorder->of("summarised"), std::vector<std::string>{"2 " + summary});
    EXPECT_TRUE(recorder->of("error").empty());

    const std::vector<Message> rows = stored();
    // Four old rows, then the new question at 4, the summary at 5 and the answer at 6. The summary
    // is stored after the question but covers only older rows.
    ASSERT_EQ(rows.size(), 7u);
    const Message& kept = rows[5];
    EXPECT_EQ(kept.role, MessageRole::SYSTEM);
    EXPECT_EQ(kept.content, summary);
    EXPECT_EQ(kept.metadata["kind"], "summary");
    // The id of the last row covered. It is what marks where the verbatim history resumes, since
    // the position of the summary row does not show it.
    EXPECT_EQ(kept.metadata["through"], old[1].row_id);

    // From then on the summary is sent in place of what it covers, with no new request for one.
    server.push("Fine.");
    turn("Fourth");
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(sent(2),
              Json::array({system, stand_in, chat(old[2]), chat(old[3]), chat(rows[4]), chat(rows[6]),
                           Json{{"role", "user"}, {"content", "Fourth"}}}));
}

// A summary that cannot be made must not stop the turn. The oldest messages are dropped instead,
// the user is told once, and no further attempt is made within that turn even though it calls the
// model twice.
TEST_F(Compaction, AFailedSummaryFallsBackToTrimmingAndSaysSoOnce) {
    ScriptedReply refused = testing::reply("", false);
    refused.status = 500;
    refused.error_body = R"({"error": {"message": "overloaded"}})";
    server.push(refused);
    server.push(tool_call_text("read_file", {{"path", "a.txt"}}));
    server.push("Answer.");
    turn("Third question");
    // The failed summary, the reply with the call, and the answer. A fourth request would mean
    // that the summary was tried again before the second model call.
    ASSERT_EQ(server.request_count(), 3u) << "one summary request for the turn";
    const std::vector<std::string> errors = recorder->of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("The earlier conversation could not be summarised (", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("); its oldest messages are left out of the request instead."), std::string::npos);
    EXPECT_EQ(sent(1)[1], chat(old[2])) << "trimmed as before";
    // Nothing is stored for the failed attempt, so no later turn can take it for a summary.
    for (const Message& row : stored()) EXPECT_NE(row.role, MessageRole::SYSTEM);
}

// The command summarises everything, including the latest exchange that would still have fitted.
// It is handled by the engine itself, so it is neither stored nor answered by a chat request.
TEST_F(Compaction, CompactSummarisesTheWholeChatOnRequest) {
    server.push("Short summary.", false);
    turn("/compact");
    ASSERT_EQ(server.request_count(), 1u);
    const std::string transcript = server.requests()[0]["messages"][1]["content"];
    EXPECT_NE(transcript.find("[assistant]\nSecond answer"), std::string::npos);
    EXPECT_EQ(recorder->of("summarised"), std::vector<std::string>{"4 " + kSummaryHeading + "Short summary."});
    const std::vector<Message> rows = stored();
    ASSERT_EQ(rows.size(), 5u) << "the command itself is not stored";
    // Covers up to the last old message, so the next request holds only the system prompt, the
    // summary and the new text.
    EXPECT_EQ(rows[4].metadata["through"], old[3].row_id);

    server.push("Fine.");
    turn("Next");
    EXPECT_EQ(sent(1),
              Json::array({Json{{"role", "system"}, {"content", system_prompt(true)}},
                           Json{{"role", "system"}, {"content", kSummaryHeading + "Short summary."}},
                           Json{{"role", "user"}, {"content", "Next"}}}));

    // A new chat has nothing to summarise, and no request is made.
    engine->set_session(std::nullopt);
    turn("/compact");
    // The count is still the two from before: the summary and the answer to "Next".
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"There is nothing to summarise yet."});
}

// What had arrived before the stop is kept with a note, both on screen and in the history. The
// cases run in one chat on one engine, so each also shows that the stop before it left nothing
// behind.
TEST_F(EngineTurn, StopWhileStreamingKeepsWhatStreamedMarkedAsStopped) {
    make_engine();
    // The scripted stream sends a third of the text, then stalls.
    const struct {
        const char* name;
        std::string first_third;
        std::string kept;
    } cases[] = {
        {"prose", "partial", "partial\n\n(stopped)"},
        // A fence left open is closed, so that the note is not read as code.
        {"open fence", "See:\n```sh\nls", "See:\n```sh\nls\n```\n\n(stopped)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the wait for the first chunk would be met by a chunk of the case before.
        recorder->clear();
        auto gate = std::make_shared<testing::Gate>();
        const std::size_t third = c.first_third.size();
        // With `n` bytes in the first part the whole reply has 3n - 2 bytes, and a third of that
        // rounded up is `n` again. For "partial" that is 7 + 12 = 19 bytes, whose third rounds up
        // to 7, so the stall falls right after the word and no "z" has been sent.
        ScriptedReply slow = testing::reply(c.first_third + std::string(2 * third - 2, 'z'));
        slow.stall = gate;
        server.push(slow);
        engine->send_user_message("go");
        ASSERT_TRUE(wait_until([&] { return !recorder->of("chunk").empty(); }));
        // Stop comes before the gate opens, so the rest of the text arrives too late to be part of
        // the reply.
        engine->stop();
        gate->open();
        ASSERT_TRUE(wait_until([&] { return recorder->idle(); }));
        EXPECT_EQ(recorder->of("message"), std::vector<std::string>{c.kept});
        EXPECT_EQ(recorder->of("status").back(), "Cancelled.");
        EXPECT_TRUE(recorder->has("status:Stopping" + kEllipsis));
        const std::vector<Message> rows = stored();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().role, MessageRole::ASSISTANT);
        EXPECT_EQ(rows.back().content, c.kept);
        EXPECT_EQ(rows.back().metadata.value("stopped", false), true);
    }

    // The cancel flag is cleared by the next request, and the model sees
    // what it had said before the stop.
    server.push("fine");
    turn("again");
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"fine"});
    const Json sent = server.requests().back()["messages"];
    // The last message is "again" and the one before it is the stopped reply. The open fence case
    // ran last, so its text is the one to find.
    EXPECT_EQ(sent[sent.size() - 2]["content"], cases[1].kept);
}

// The handler uses a direct connection so that it runs at the moment the signal is emitted. A
// queued one would run later, when the next model call might already have been sent.
TEST_F(EngineTurn, StopBetweenModelCallsEndsWithTheStoppedNote) {
    make_engine();
    server.push(tool_call_text("read_file", {{"path", "a.txt"}}, "Reading."));
    // Stopped as the call finishes: the reply with the call is stored already.
    QObject::connect(engine.get(), &AgentEngine::toolCallFinished, engine.get(), [this] { engine->stop(); },
                     Qt::DirectConnection);
    turn("read a.txt");
    // The second reply never began, so there is no text to keep and the note stands alone.
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"(stopped)"});
    const std::vector<Message> rows = stored();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back().content, "(stopped)");
    EXPECT_EQ(server.request_count(), 1u);
}

// The plan is asked for before the model loop starts. A stop in that phase leaves no assistant
// text behind, so unlike a stop later in the turn it emits no message, not even the note.
TEST_F(EngineTurn, StopWhilePlanningEndsBeforeTheModelLoop) {
    make_engine();
    auto gate = std::make_shared<testing::Gate>();
    ScriptedReply plan = testing::reply("1. one\n2. two", false);
    plan.stall = gate;
    server.push(plan);
    engine->send_user_message("please refactor the parser");
    // Waits for the request as well as the status, so that the stop falls while the plan is being
    // asked for and not just before.
    ASSERT_TRUE(wait_until([&] { return recorder->has("status:Planning" + kEllipsis) && server.request_count() == 1; }));
    engine->stop();
    gate->open();  // the plan call itself runs to its end
    ASSERT_TRUE(wait_until([&] { return recorder->idle(); }));
    EXPECT_TRUE(recorder->of("message").empty());
    EXPECT_EQ(recorder->of("status").back(), "Cancelled.");
    EXPECT_EQ(server.request_count(), 1u);
}

// A server that accepts every request and never answers: Stop ends the
// request the turn waits on, whichever it is, and starts no other.
TEST_F(EngineTurn, StopEndsTheRequestOfASilentServerAtOnce) {
    const struct {
        const char* what;
        std::int64_t context_window;  // 0: the window is asked of the server first
        bool streaming;
        const char* request;
        // Checked twice: first to know that the turn is really waiting on the server, then to show
        // that no further connection was made after the stop.
        int waited_on;  // requests open when Stop comes
    } cases[] = {
        {"context window probes, asked together", 0, true, "hello", 2},
        {"streamed reply", 32768, true, "hello", 1},
        {"single-answer reply", 32768, false, "hello", 1},
        {"plan", 32768, true, "please refactor the parser", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Local to the pass, while the engine belongs to the fixture. The engine is therefore
        // destroyed at the end of each pass, before its server is.
        testing::SilentServer silent;
        settings.endpoint = silent.endpoint();
        settings.context_window = c.context_window;
        settings.streaming = c.streaming;
        // Far longer than the 3 seconds allowed below, so a turn that ends in time was ended by
        // the stop and not by its own time-out.
        settings.request_timeout = 60.0;
        make_engine(true, false);
        engine->send_user_message(c.request);
        ASSERT_TRUE(silent.wait_for_accepted(c.waited_on));
        engine->stop();
        // Well inside every time-out of the requests involved (5 s for a probe).
        EXPECT_TRUE(wait_until([&] { return recorder->idle(); }, std::chrono::seconds(3))) << "still waiting";
        // The first wait only reports a slow stop. This one gives a late turn time to end, so that
        // the checks below and the destruction of the engine do not run in the middle of it.
        ASSERT_TRUE(wait_until([&] { return recorder->idle(); }, std::chrono::seconds(120)));
        EXPECT_EQ(silent.accepted(), c.waited_on) << "no request after Stop";
        EXPECT_EQ(recorder->of("status").back(), "Cancelled.");
        EXPECT_TRUE(recorder->of("error").empty());
        engine.reset();
    }
}

// The handler stops the engine and never replies. The pending question must then count as denied,
// or the turn would wait for an answer that does not come.
TEST_F(EngineTurn, StopWhileAnApprovalWaitsDeniesTheChange) {
    settings.autonomy_level = AutonomyLevel::SUGGEST;
    make_engine();
    recorder->on_approval = [&](const QString&, const ApprovalReply&) { engine->stop(); };
    server.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "changed\n"}}));
    turn("change a.txt");
    EXPECT_EQ(recorder->of("approval"), std::vector<std::string>{"apply changes to a.txt  [edit]"});
    // The diff was shown to the user before the question, with one file in it.
    EXPECT_EQ(recorder->of("diff"), std::vector<std::string>{"1"});
    EXPECT_EQ(recorder->of("finished"), std::vector<std::string>{"write_file denied"});
    EXPECT_EQ(recorder->of("status").back(), "Cancelled.");
    // The denied result is not sent to the model: after a stop the turn makes no further call.
    EXPECT_EQ(server.request_count(), 1u);
    std::ifstream in(project.path() / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha\n");
}

TEST_F(EngineTurn, StopEndsARunningCommand) {
    make_engine();
    recorder->on_approval = [](const QString&, const ApprovalReply& reply) { reply(true); };
    // The marker file shows that the command is running, not just requested. The sleep is longer
    // than the 60 seconds allowed below, so the turn can end in time only if the stop ends the
    // command.
    server.push(tool_call_text("run_command", {{"command", "touch started && sleep 120"}}));
    engine->send_user_message("run it");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(project.path() / "started"); }));
    engine->stop();
    ASSERT_TRUE(wait_until([&] { return recorder->idle(); }, std::chrono::seconds(60)));
    // A command ended by the stop is recorded as an error and not as denied, since it was approved
    // and had started.
    EXPECT_EQ(recorder->of("finished"), std::vector<std::string>{"run_command error"});
    const auto calls = db.list_tool_calls(*engine->session_id());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].error, "Command exited with code 130");
    EXPECT_EQ(recorder->of("status").back(), "Cancelled.");
}

// An exception thrown in the middle of a turn must come out as an error signal and still be
// followed by `busy:false`. Otherwise the engine would refuse every later request as busy.
TEST_F(EngineTurn, AnErrorEscapingTheTurnLeavesTheEngineIdle) {
    make_engine();
    // Only the first turn throws. The handler stays connected, so without this flag the recovery
    // turn below would fail as well.
    bool thrown = false;
    QObject::connect(
        engine.get(), &AgentEngine::statusChanged, engine.get(),
        [&](const QString& text) {
            if (!thrown && text.startsWith("Gathering")) {
                thrown = true;
                throw std::runtime_error("context exploded sk-secret-value");
            }
        },
        Qt::DirectConnection);
    // Sets the key that the exception text contains. The error signal must then show it as `***`,
    // so masking also applies to texts the engine did not write itself.
    engine->set_settings([&] {
        Settings s = settings;
        s.api_key = "sk-secret-value";
        return s;
    }());
    turn("go");
    const auto& e = recorder->events();
    const auto error = std::find(e.begin(), e.end(), "error:context exploded ***");
    ASSERT_NE(error, e.end());
    EXPECT_EQ(e.back(), "busy:false");
    EXPECT_FALSE(engine->is_busy());
    server.push("recovered");
    turn("again");
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"recovered"});
}

TEST_F(EngineTurn, AModelFailureEndsTheTurnAndStaysInTheChat) {
    make_engine();
    ScriptedReply refused;
    refused.status = 500;
    refused.error_body = R"({"error": {"message": "overloaded"}})";
    server.push(refused);
    turn("hi");
    ASSERT_EQ(recorder->of("error").size(), 1u);
    EXPECT_EQ(recorder->of("error")[0].rfind("Model request failed: HTTP 500", 0), 0u);
    // A message is still emitted, with empty text, so that the end of the turn looks the same to a
    // listener as after a reply.
    EXPECT_EQ(recorder->of("message"), std::vector<std::string>{""});
    EXPECT_EQ(recorder->of("status").back(), "Ready");
    // The request and the error stay in the chat; the model never sees the error.
    const std::vector<Message> rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].content, "hi");
    // The error is stored as an ordinary row whose `kind` marks it. That mark is what tells it
    // apart from a real reply when the next request is built.
    EXPECT_EQ(rows[1].content, recorder->of("error")[0]);
    EXPECT_EQ(rows[1].metadata.value("kind", ""), AgentEngine::ERROR_KIND);
    server.push("better now");
    turn("hi again");
    const Json sent = server.requests().back()["messages"];
    // The failed turn is in the same chat, so its rows are read for this request. Every message is
    // searched because the error text could turn up in any role.
    for (const Json& m : sent) {
        EXPECT_EQ(m["content"].get<std::string>().find("Model request failed"), std::string::npos);
    }
}

// The error signal and the stored error say where the model client failed,
// so that a reopened chat tells a server that never answered from one that
// answered with a failure.
TEST_F(EngineTurn, AModelFailureSaysWhereItFailed) {
    const std::string served = settings.endpoint;
    // Nothing accepts a connection on this port, so the request fails before any HTTP answer
    // exists. The working address is kept for the second turn.
    settings.endpoint = "http://127.0.0.1:" + std::to_string(inference_test::refused_port()) + "/v1";
    make_engine();
    std::vector<std::optional<ClientErrorKind>> failures;
    // The recorder keeps only the error's text, so a second listener collects the kind of failure
    // that comes with it.
    QObject::connect(engine.get(), &AgentEngine::errorOccurred, engine.get(),
                     [&](const QString&, std::optional<ClientErrorKind> failure) { failures.push_back(failure); });
    turn("hello?");
    settings.endpoint = served;
    // A settings change keeps the session, so both failures end up in one chat and can be read
    // back together in order.
    engine->set_settings(settings);
    ScriptedReply refused;
    refused.status = 503;
    refused.error_body = "busy";
    server.push(refused);
    turn("hello again");
    EXPECT_EQ(failures, (std::vector<std::optional<ClientErrorKind>>{ClientErrorKind::CONNECT,
                                                                     ClientErrorKind::HTTP_STATUS}));
    std::vector<std::string> stored_failures;
    for (const Message& m : stored()) {
        if (m.metadata.value("kind", "") == AgentEngine::ERROR_KIND) {
            stored_failures.push_back(m.metadata.value("failure", ""));
        }
    }
    EXPECT_EQ(stored_failures, (std::vector<std::string>{"connect", "http_status"}));
}

// A turn keeps to its chat: a chat opened while it runs gets nothing of it;
// its replies, tool results, tool log and title stay where it began.
TEST_F(EngineTurn, ATurnStaysInItsChatWhenAnotherOpens) {
    make_engine();
    const Session first = db.create_session();
    engine->set_session(first.id);
    auto gate = std::make_shared<testing::Gate>();
    ScriptedReply call = testing::reply(tool_call_text("read_file", {{"path", "a.txt"}}));
    // Holds the reply back until the other chat is open, so that the tool call, its result and the
    // final answer all come after the switch.
    call.stall = gate;
    server.push(call);
    server.push("Read it.");
    recorder->clear();
    engine->send_user_message("read a.txt");
    // By now the turn has begun in the first chat and its request is out. Switching earlier could
    // let the turn start in the second one.
    ASSERT_TRUE(wait_until([&] { return server.request_count() == 1; }));
    const Session second = db.create_session();
    engine->set_session(second.id);
    gate->open();
    ASSERT_TRUE(wait_until([&] { return recorder->idle(); }));

    std::vector<std::string> roles;
    for (const Message& m : db.list_messages(first.id)) roles.push_back(value(m.role));
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
    EXPECT_EQ(db.list_tool_calls(first.id).size(), 1u);
    EXPECT_EQ(db.get_session(first.id)->title, "read a.txt");
    EXPECT_TRUE(db.list_messages(second.id).empty());
    EXPECT_TRUE(db.list_tool_calls(second.id).empty());
    // Still the title the session was created with. Naming must use the chat the turn began in and
    // not the one that is open.
    EXPECT_EQ(db.get_session(second.id)->title, second.title) << "not named after another chat's request";
    EXPECT_EQ(engine->session_id(), second.id) << "the chat the user opened stays open";
}

// The answers given during a turn belong to the project it began in, also
// when another project opens while the turn waits for one.
TEST_F(EngineTurn, AnAllowGivenMidTurnStaysWithTheTurnsProject) {
    make_engine();
    const std::optional<std::string> first = engine->project_id();
    ASSERT_TRUE(first);
    TempDir other{"brenvik-engine-other"};
    server.push(tool_call_text("run_command", {{"command", "make"}}));
    server.push("Done.");
    recorder->on_approval = [&](const QString&, const ApprovalReply& reply) {
        // The project changes while the question is open and before the answer is given, so the
        // allow is recorded when the engine already has another project.
        engine->set_project(QString::fromStdString(other.path().string()));
        reply(true, true);
    };
    turn("run it");
    ASSERT_NE(engine->project_id(), first);
    // Passing `true` asks for the standing allows only. The full history is read without it.
    const auto kept = db.list_command_approvals(first, true);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].subject, "make");
    EXPECT_TRUE(db.list_command_approvals(engine->project_id(), true).empty());
}

// A disk that fills up: before the request is stored the turn ends at once;
// after it, the reply is shown but reported as not saved, and the next turn
// on a disk with room again works.
TEST_F(EngineTurn, AMessageThatCannotBeStoredEndsTheTurnWithAnError) {
    // Declared before the database, so that the faults are in place when the file is opened and
    // stay until it is closed again.
    testing::FaultyVfs vfs;
    TempDir data{"brenvik-engine-data"};
    Database file_db(data.path() / "studio.db");
    AgentCollaborators with;
    with.db = &file_db;
    engine = std::make_unique<AgentEngine>(settings, std::move(with));
    recorder = std::make_unique<Recorder>(*engine);
    // The fixture's `stored()` reads its in-memory database, so this test needs its own reader for
    // the file.
    const auto messages = [&] {
        return engine->session_id() ? file_db.list_messages(*engine->session_id()) : std::vector<Message>{};
    };

    vfs.set(testing::FaultyVfs::Fault::FULL);
    turn("first");
    EXPECT_EQ(recorder->of("error"), std::vector<std::string>{"Your message was not saved: the disk is full"});
    EXPECT_EQ(server.request_count(), 0u) << "nothing is asked of the model";
    EXPECT_FALSE(engine->last_turn_saved());

    vfs.set(testing::FaultyVfs::Fault::NONE);
    auto gate = std::make_shared<testing::Gate>();
    ScriptedReply reply = testing::reply("An answer.");
    // The gate marks the point between the two writes: the user's text is already stored when the
    // request arrives, and the disk fills before the reply can be.
    reply.stall = gate;
    server.push(reply);
    recorder->clear();
    engine->send_user_message("second");
    ASSERT_TRUE(wait_until([&] { return server.request_count() == 1; }));
    vfs.set(testing::FaultyVfs::Fault::FULL);
    gate->open();
    ASSERT_TRUE(wait_until([&] { return recorder->idle(); }));
    const auto& e = recorder->events();
    const auto shown = std::find(e.begin(), e.end(), "message:An answer.");
    EXPECT_NE(shown, e.end());
    // The search starts at the shown reply, so an error that came before it is not found. The
    // order matters to the user, who should see the text before being told that it was not saved.
    EXPECT_NE(std::find(shown, e.end(), "error:The reply was not saved: the disk is full"), e.end())
        << "said after the reply it is about";
    EXPECT_EQ(recorder->of("error").size(), 1u);
    EXPECT_FALSE(engine->last_turn_saved());

    vfs.set(testing::FaultyVfs::Fault::NONE);
    server.push("Stored.");
    turn("third");
    EXPECT_TRUE(recorder->of("error").empty());
    EXPECT_TRUE(engine->last_turn_saved());
    std::vector<std::string> contents;
    for (const Message& m : messages()) contents.push_back(m.content);
    // "first" is missing because its turn ended before it could be stored, and "An answer."
    // because the disk was full by then. The failed writes leave no partial rows.
    EXPECT_EQ(contents, (std::vector<std::string>{"second", "third", "Stored."}));
}

// A server that reports no window (as hosted APIs do) is asked once: a
// two-call turn sends its two chat requests after one round of probes, and
// the next run, a new engine on the same history, asks nothing.
TEST_F(EngineTurn, AServerThatReportsNoWindowIsProbedOnceAcrossRuns) {
    settings.context_window = 0;
    make_engine();
    server.push(tool_call_text("read_file", {{"path", "a.txt"}}));
    server.push("Read it.");
    turn("read a.txt");
    // The server counts chat requests and probes apart, so the probes do not add to this number.
    EXPECT_EQ(server.request_count(), 2u);
    std::vector<std::string> probes = server.probes();
    std::sort(probes.begin(), probes.end());  // asked together, in either order
    EXPECT_EQ(probes, (std::vector<std::string>{"GET /props", "GET /v1/models"})) << "one round";

    engine.reset();
    // The new engine shares only the database with the old one, so that is where the outcome of
    // the probes must have been kept. An answer of "no window" is remembered like any other.
    make_engine();
    server.push("Again.");
    turn("once more");
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.probes().size(), 2u) << "the next run remembers";

    engine->set_settings(settings);
    server.push("After a change.");
    turn("and again");
    // The values are the same as before, yet setting them drops the remembered outcome. One more
    // round adds two probes to the earlier two.
    EXPECT_EQ(server.probes().size(), 4u) << "a settings change asks again, once";
}

// After a 1 MB read_file the next request still fits the detected window
// (8,192 tokens: the server reports none) with the system prompt intact.
TEST_F(EngineTurn, ALargeToolResultStaysInsideTheBudget) {
    settings.context_window = 0;
    write_text(project.path() / "big.txt", std::string(1'000'000, 'x') + "\nEND\n");
    make_engine();
    server.push(tool_call_text("read_file", {{"path", "big.txt"}}));
    server.push("Big.");
    turn("read big.txt");
    ASSERT_EQ(server.request_count(), 2u);
    const Json second = server.requests()[1]["messages"];
    EXPECT_EQ(second[0]["content"], system_prompt(true));
    // The server reports no window, so the budget is worked out from the fallback window less what
    // is set aside for the reply. With no reply limit set, 0 is passed.
    const std::int64_t budget = RequestBudget::prompt_budget(RequestBudget::FALLBACK_WINDOW, settings.max_tokens.value_or(0));
    EXPECT_LE(RequestBudget::estimate_tokens(second), budget);
    EXPECT_NE(second.back()["content"].get<std::string>().find("characters omitted"), std::string::npos);
    // Row 2 is the tool result, after the request and the reply with the call. It has 1,000,005
    // characters: the shortening is done on the request and not on what is stored.
    EXPECT_GT(stored()[2].content.size(), 1'000'000u) << "the stored row keeps the whole text";
    EXPECT_TRUE(recorder->of("error").empty());
    bool estimate_shown = false;
    // Budget events read "used/window". The size is checked first because subtracting 5 from a
    // shorter length would wrap round.
    for (const auto& b : recorder->of("budget")) estimate_shown |= b.size() > 5 && b.substr(b.size() - 5) == "/8192";
    EXPECT_TRUE(estimate_shown);
}

// Small windows, known from the server or the settings: after a 1 MB
// read_file every request stays inside the window (the server refuses any
// that does not), the system prompt keeps the tool protocol and every tool
// with its parameters (at 1,200 tokens the catalogue is only that), and the
// result says what it left out and how to read it.
TEST_F(EngineTurn, A1MbResultFitsSmallWindows) {
    std::string big;
    // Numbered lines let the shortened result name the lines it left out, and let the check below
    // recognise the head of the file.
    for (int i = 1; big.size() < 1'000'000; ++i) big += "line " + std::to_string(i) + " of the big file\n";
    write_text(project.path() / "big.txt", big);
    const struct {
        std::int64_t window;
        bool from_server;
        bool brief_catalogue;
    } cases[] = {{1200, true, true}, {2048, true, false}, {4096, false, false}, {8192, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        ScriptedServer small;
        small.set_window(c.window);
        // With this route the server reports its own window, and the setting is left at 0 so that
        // the engine has to ask. In the other case the setting gives the window and nothing is
        // reported.
        if (c.from_server) small.set_route("GET /props", 200, "{\"n_ctx\":" + std::to_string(c.window) + "}");
        settings.endpoint = small.endpoint();
        settings.context_window = c.from_server ? 0 : c.window;
        make_engine();
        small.push(tool_call_text("read_file", {{"path", "big.txt"}}));
        small.push("Big.");
        turn("read big.txt");
        EXPECT_TRUE(recorder->of("error").empty()) << recorder->of("error").front();
        EXPECT_EQ(recorder->of("message"), std::vector<std::string>{"Big."});
        ASSERT_EQ(small.request_count(), 2u);
        const Json second = small.requests()[1]["messages"];
        const std::string system = second[0]["content"];
        EXPECT_NE(system.find("# Tool-use protocol"), std::string::npos);
        for (const Json& tool : engine->tool_manager()->list_tools()) {
            const std::string name = tool["function"]["name"];
            EXPECT_NE(system.find("- " + name + "("), std::string::npos) << name;
        }
        EXPECT_NE(system.find("read_file(path:string, offset?:integer, limit?:integer)"), std::string::npos);
        // Both sides are booleans: the tool's description must be missing exactly in the case that
        // expects the brief catalogue, the window of 1200. The names and parameters checked above
        // are there in every case.
        EXPECT_EQ(system.find("Read the full text of a file") == std::string::npos, c.brief_catalogue);
        const std::string result = second.back()["content"];
        EXPECT_NE(result.find("line 1 of the big file"), std::string::npos) << "the head is kept";
        EXPECT_NE(result.find("characters omitted (lines "), std::string::npos);
        EXPECT_NE(result.find("read_file {\"path\": \"big.txt\", \"offset\": "), std::string::npos);
        // The prompt and the room asked for the reply share the window, so their sum is what must
        // fit. A request without `max_tokens` counts as 0.
        EXPECT_LE(RequestBudget::estimate_tokens(second) + small.requests()[1].value("max_tokens", 0), c.window);
        // The server of this pass ends with the loop body, so the engine that points to it is
        // destroyed first.
        engine.reset();
    }
}

// A window too small for the system prompt itself is not gone over: the
// request is not sent and the turn says why.
TEST_F(EngineTurn, ARequestThatCannotFitAKnownWindowIsNotSent) {
    server.set_window(512);
    settings.context_window = 512;
    make_engine();
    turn("hello");
    // The size is judged before anything is sent, so the server does not get to refuse it. The
    // error comes from the engine's own estimate.
    EXPECT_EQ(server.request_count(), 0u);
    ASSERT_EQ(recorder->of("error").size(), 1u);
    EXPECT_NE(recorder->of("error").front().find("does not fit the model's context window of 512 tokens"),
              std::string::npos);
}

// ---------------------------------------------------------------- approvals

class ApprovalBridge : public EngineTurn {
protected:
    // Calls blocking_approval on a worker thread while the GUI thread answers.
    bool ask(const ApprovalAction& action) {
        // A plain bool is enough: the worker writes it before setting `done`, and it is read only
        // after `join`.
        bool result = false;
        std::atomic<bool> done{false};  // polled from this thread while the worker runs
        // What a turn does first: its project is where allows answer and are kept.
        detail::EngineInternals::approvals(*engine).begin_turn(engine->project_id());
        std::thread worker([&] {
            result = detail::EngineInternals::approvals(*engine).blocking_approval(action);
            done = true;
        });
        const bool ended = wait_until([&] { return done.load(); });
        // If no answer came in time, the worker is still blocked in the call. Stopping the engine
        // releases it, since an open question then counts as denied, and lets `join` return.
        if (!ended) engine->stop();
        worker.join();
        EXPECT_TRUE(ended);
        return result;
    }
};

// An "always allow" covers what it names for the tool that asked, nothing
// else; the request carries the action, so nothing is read back from the text.
TEST_F(ApprovalBridge, AnAlwaysAllowCoversOnlyWhatItNames) {
    make_engine();
    std::vector<ApprovalAction> asked;
    recorder->on_approval = [&](const QString&, const ApprovalReply& reply) {
        // The action is taken from the reply object and not from the question's text, which is
        // meant for the user.
        asked.push_back(reply.request().action);
        reply(true, true);
    };
    EXPECT_TRUE(ask(command_action("run_command", "rm -rf build")));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tool, "run_command");
    EXPECT_EQ(asked[0].category, "destructive");
    EXPECT_EQ(recorder->of("approval"), std::vector<std::string>{"rm -rf build  [destructive]"});
    const auto approvals = db.list_command_approvals(engine->project_id(), true);
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].command, "rm -rf build");
    EXPECT_EQ(approvals[0].covers, "command");
    // For a command the allow covers the exact text, so the subject is the same as the command.
    EXPECT_EQ(approvals[0].subject, "rm -rf build");

    asked.clear();
    EXPECT_TRUE(ask(command_action("run_command", "rm -rf build"))) << "the same command";
    EXPECT_TRUE(asked.empty());
    // Each differs from the allowed action in one respect: another command, another tool with the
    // same command, the user's own scope, and a deletion. The handler allows each for good, and
    // none of those allows covers the next one either.
    for (const ApprovalAction& other : {command_action("run_command", "rm -rf ../outside"),
                                        command_action("install_dependency", "rm -rf build"),
                                        command_action(USER_COMMAND_TOOL, "rm -rf build", ApprovalScope::USER),
                                        deletion_action("build")}) {
        EXPECT_TRUE(ask(other));
    }
    EXPECT_EQ(asked.size(), 4u) << "nothing else passes unasked";

    recorder->on_approval = [](const QString&, const ApprovalReply& reply) {
        // "Always" is passed together with a refusal. The history below shows the denial stored
        // without it, so a refusal does not stand for later commands.
        reply(false, true);
        reply(true, true);  // a second answer is ignored
    };
    EXPECT_FALSE(ask(command_action("install_dependency", "npm install")));
    // Without the second argument the list holds denials too, and its first entry is the latest
    // decision.
    const auto history = db.list_command_approvals(engine->project_id());
    EXPECT_EQ(history.front().decision, ApprovalDecision::DENY);
    EXPECT_FALSE(history.front().always);
}

constexpr const char* UNCONFINED_OFF = "not sandboxed: the command sandbox is turned off in the settings";

// A command that may run what the agent wrote in this turn says so, with the
// changes; one that runs nothing changed does not.
TEST_F(EngineTurn, TheQuestionNamesFilesTheTurnChangedThatTheCommandRuns) {
    settings.command_sandbox = CommandSandboxMode::OFF;  // the same question wherever the test runs
    make_engine();
    std::vector<ApprovalRequest> requests;
    recorder->on_approval = [&](const QString&, const ApprovalReply& reply) {
        requests.push_back(reply.request());
        // Both commands are refused, so nothing is run. The test is only about how the questions
        // are put.
        reply(false);
    };
    server.push(tool_call_text("write_file", {{"path", "run.sh"}, {"content", "echo hi\n"}}));
    server.push(tool_call_text("write_file", {{"path", "Makefile"}, {"content", "all:\n\techo built\n"}}));
    server.push(tool_call_text("run_command", {{"command", "make && ./run.sh"}}));
    server.push(tool_call_text("run_command", {{"command", "ls -la"}}));
    server.push("Done.");
    turn("write and run");
    // `make` reads the Makefile and `./run.sh` is the script itself, so both changes are named, in
    // the order they were written and not the order the command uses them. `ls -la` runs neither,
    // so its question has no such line.
    EXPECT_EQ(recorder->of("approval"),
              (std::vector<std::string>{"make && ./run.sh  [general]\n" + std::string(UNCONFINED_OFF) +
                                            "\nThis turn changed: run.sh, Makefile",
                                        "ls -la  [general]\n" + std::string(UNCONFINED_OFF)}));
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(requests[0].changed.size(), 2u);
    EXPECT_EQ(requests[0].changed[0].path, "run.sh");
    // The request carries the new contents as well as the path, so that the user can be shown what
    // the command would run.
    EXPECT_EQ(requests[0].changed[0].new_text, "echo hi\n");
    EXPECT_TRUE(requests[0].changed[0].is_new);
    EXPECT_TRUE(requests[1].changed.empty());
}

// A diff goes through the same bridge as a command: the worker blocks while this thread delivers
// the signal and answers. The one question covers both files, so each path must be in its text, in
// the order given.
TEST_F(ApprovalBridge, DiffApprovalNamesEveryPath) {
    make_engine();
    std::string asked;
    recorder->on_approval = [&](const QString& text, const ApprovalReply& reply) {
        asked = text.toStdString();
        reply(true);
    };
    bool result = false;
    std::atomic<bool> done{false};  // polled from this thread while the worker runs
    std::thread worker([&] {
        FileDiff a, b;
        a.path = "src/a.py";
        b.path = "b.md";
        result = detail::EngineInternals::approvals(*engine).blocking_diff_approval({a, b});
        done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(asked, "apply changes to src/a.py, b.md  [edit]");
    EXPECT_EQ(recorder->of("diff"), std::vector<std::string>{"2"});
}

// ---------------------------------------------------------------- the project

TEST_F(EngineTurn, SetProjectMovesGitAndTheIndexAlong) {
    TempDir other{"brenvik-engine-other"};
    write_text(other.path() / "notes" / "zebra.md", "zebra crossing\n");
    // What a write killed part-way in an earlier run left behind goes when the project opens.
    const auto stale = other.path() / "notes" / ".zebra.md.ffa630f0574d.tmp";
    write_text(stale, "zebra cro");
    // Sets both of the file's times an hour back, so that it looks like a leftover of an earlier
    // run and not like a write still going on.
    const struct timespec hour_ago[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), hour_ago, 0), 0);
    make_engine();
    EXPECT_EQ(engine->git_service()->root(), project.path());
    const auto first_id = engine->project_id();

    engine->set_project(QString::fromStdString(other.path().string()));
    engine->wait_for_indexing();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(engine->git_service()->root(), other.path());
    EXPECT_NE(engine->project_id(), first_id);
    ASSERT_EQ(engine->indexer()->search(*engine->project_id(), "zebra").size(), 1u);
    // One file means that the leftover was not indexed. The status may still be queued after
    // indexing has ended, so the event loop is run until it arrives.
    ASSERT_TRUE(wait_until([&] { return recorder->has("status:Index up to date (1 file)"); }));

    // A file the agent writes is indexed at once.
    server.push(tool_call_text("create_file", {{"path", "giraffe.txt"}, {"content", "long neck\n"}}));
    server.push("Created.");
    turn("make a giraffe");
    // There is no wait for indexing here: by the end of the turn the new file must already be
    // found.
    EXPECT_EQ(engine->indexer()->search(*engine->project_id(), "long neck").size(), 1u);

    // A folder that cannot be opened keeps everything as it was.
    const auto before = engine->project_id();
    recorder->clear();
    // The folder does not exist. The old project must stay in use in every part, so both the id
    // and the git root are compared with the values from before.
    engine->set_project(QString::fromStdString((other.path() / "missing").string()));
    EXPECT_EQ(engine->project_id(), before);
    EXPECT_EQ(engine->git_service()->root(), other.path());
    ASSERT_EQ(recorder->of("error").size(), 1u);
    EXPECT_EQ(recorder->of("error")[0].rfind("Could not open project: ", 0), 0u);
}

// A turn sent the moment a project opens waits for its index (stored in
// batches, each seen as soon as it lands) and finds the file it is about.
TEST_F(EngineTurn, AFirstTurnSeesTheIndexOfAProjectStillBeingIndexed) {
    make_engine();
    TempDir other{"brenvik-engine-big"};
    for (int i = 0; i < 1500; ++i) {
        // Fifty files in each of 30 folders give the indexer enough work for the turn below to
        // start while it is still busy.
        write_text(other.path() / ("pkg" + std::to_string(i % 30)) / ("module_" + std::to_string(i) + ".py"),
                   "def helper_" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
    }
    write_text(other.path() / "pkg7" / "invoice_totals.py", "def computeInvoiceTotals(lines):\n    return sum(lines)\n");
    // Unlike `make_engine`, this does not wait for the index. The turn itself has to.
    engine->set_project(QString::fromStdString(other.path().string()));
    server.push("Looked.");
    turn("the invoice totals computation is off by one");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string context;
    for (const auto& m : requests[0]["messages"]) {
        // Content that is not a string is treated as empty, since converting it would throw.
        const std::string content = m["content"].is_string() ? m["content"].get<std::string>() : "";
        if (content.find("## Relevant files") != std::string::npos) context = content;
    }
    EXPECT_NE(context.find("### pkg7/invoice_totals.py"), std::string::npos) << context;
    EXPECT_EQ(context.find("still being indexed"), std::string::npos);
    // The folder is removed when the test ends, so indexing must be over by then.
    engine->wait_for_indexing();
}

// The project view is kept between turns while nothing changes; a file
// tool's change shows in the very next context, in the tree and in the
// overview's counts, wherever in the tree it happened.
TEST_F(EngineTurn, TheContextShowsWhatAFileToolChangedAtOnce) {
    struct Case {
        const char* what;
        std::string call;
        std::vector<std::string> shown;
        std::vector<std::string> gone;
    };
    // 1,572,864 is 1.5 times 1024 times 1024, which the overview prints as "~1.50 MB". The
    // one-byte files before it round to "~0.00 MB".
    const std::string big(1572864, 'x');
    const Case cases[] = {
        {"file written anew", tool_call_text("write_file", {{"path", "src/deep/new.py"}, {"content", "x"}}),
         {"\n    new.py", "File types: .py (3)"}, {}},
        {"file rewritten", tool_call_text("write_file", {{"path", "src/deep/b.py"}, {"content", big}}),
         {"~1.50 MB"}, {"~0.00 MB"}},
        {"file created", tool_call_text("create_file", {{"path", "made.txt"}}), {"\nmade.txt"}, {}},
        {"file renamed", tool_call_text("rename_file", {{"src", "src/deep/b.py"}, {"dst", "src/moved.py"}}),
         {"\n  moved.py"}, {"b.py"}},
        {"file deleted", tool_call_text("delete_file", {{"path", "src/deep/b.py"}}), {"  deep/\n  c.py"},
         {"b.py"}},
    };
    for (const Case& c : cases) {
        // The cases share one project folder, so what the case before left behind is removed
        // before the files are written anew.
        SCOPED_TRACE(c.what);
        // (The checkpoints of the turn before are in the project here, and counted.)
        for (const char* name : {"src", "made.txt", ".snapshots"}) std::filesystem::remove_all(project.path() / name);
        write_text(project.path() / "src" / "deep" / "b.py", "b");
        write_text(project.path() / "src" / "c.py", "c");
        // Settled folders, so that the view and the overview's counts are kept.
        const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        // Comes after the files are written, because creating a file gives its folder a new time
        // and would undo this.
        for (const auto& dir : {project.path() / "src" / "deep", project.path() / "src", project.path()}) {
            std::filesystem::last_write_time(dir, past);
        }
        make_engine();
        recorder->on_approval = [](const QString&, const ApprovalReply& reply) { reply(true); };
        // The overview and the tree, without the conversation that names the files too.
        const auto context = [&] {
            const std::string text = server.requests().back()["messages"][1]["content"].get<std::string>();
            // Cuts at whichever heading comes first. A heading that is missing gives the largest
            // possible position, so the other one decides, and with neither the whole text is
            // kept.
            return text.substr(0, std::min(text.find("## Relevant files"), text.find("## Conversation")));
        };
        // The first turn builds the view and the second can use the kept one. Both must show the
        // same three files, `a.txt`, `b.py` and `c.py`, in the folders `src` and `src/deep`.
        for (int i = 0; i < 2; ++i) {
            server.push("Looked.");
            turn("look around");
            EXPECT_NE(context().find("\n    b.py"), std::string::npos) << i;
            EXPECT_NE(context().find("Files: 3 (in 2 dirs), ~0.00 MB"), std::string::npos) << i;
        }
        server.push(c.call);
        server.push("Changed.");
        turn("change it");
        ASSERT_EQ(recorder->of("finished").size(), 1u);
        server.push("Looked.");
        turn("look again");
        // The tree indents by two spaces a level, so the leading newline and spaces in the
        // expected texts also check the depth. "\n  moved.py" is a file directly in `src`, and "\n
        // new.py" one in `src/deep`.
        for (const std::string& text : c.shown) EXPECT_NE(context().find(text), std::string::npos) << text;
        for (const std::string& text : c.gone) EXPECT_EQ(context().find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace brenvik
