// A tool server's tools in whole agent turns: offered to the model with the
// server's instructions, asked about before they run, their results sent on;
// and a project's own servers, which wait until the user trusts them.

#include "agent/agent_engine.h"
#include "agent/agent_test_support.h"
#include "agent/mcp/tool_servers.h"
#include "agent/tool_manager.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brenvik {
namespace {

using testing::Recorder;
using testing::ScriptedServer;
using testing::TempDir;
using testing::tool_call_text;
using testing::wait_until;

// Parent directories are created first because an output stream does not make them. The stream is
// a temporary that closes at the end of its statement, so the text is written out before a caller
// goes on to load the file. A second call on the same path replaces the content.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// `extra`: more members of the entry (", \"tools\": ...").
std::string server_entry(const std::string& name, const std::string& extra = {}) {
    const std::string script = std::string(BRENVIK_TEST_SOURCE_DIR) + "/tests/agent/fixtures/mcp/tool_server.py";
    // Gives one bare JSON member without outer braces, so that callers can join several with
    // commas inside "mcpServers". `extra` lands after "args" within the same object and must
    // therefore bring its own leading comma.
    return "\"" + name + "\": {\"command\": \"python3\", \"args\": [\"" + script + "\", \"good\"]" + extra + "}";
}

class ServerToolTurn : public ::testing::Test {
protected:
    // Settings and both mcp.json files have to be in place before start_engine(), which builds the
    // engine from them. The user's server is "test" and the project's is "repo", so the prefix of
    // a tool name tells which file it came from.
    void SetUp() override {
        settings.endpoint = model.endpoint();
        settings.model = "m";
        settings.context_window = 32768;
        settings.autonomy_level = AutonomyLevel::FULL_AGENT;
        // The catalogue is read from the system prompt: the text protocol carries it.
        settings.tool_protocol = ToolProtocol::TEXT;
        write_text(settings_dir.path() / "mcp.json", "{\"mcpServers\": {" + server_entry("test") + "}}");
        write_text(project.path() / ".brenvik" / "mcp.json", "{\"mcpServers\": {" + server_entry("repo") + "}}");
        start_engine();
    }

    // Also called by a test that has changed the settings or mcp.json, since a fresh engine and
    // ToolServers are needed to pick them up. The recorder goes before the engine it was built on.
    void start_engine() {
        recorder.reset();
        engine.reset();
        AgentCollaborators with;
        with.db = &db;
        with.project_service = std::make_shared<ProjectService>(&db, project.path() / ".snapshots");
        // The fixture keeps a share of the same object the engine gets, so tests can look at its
        // hub and trust the project from outside.
        with.tool_servers = servers = std::make_shared<mcp::ToolServers>(settings_dir.path());
        engine = std::make_unique<AgentEngine>(settings, std::move(with));
        recorder = std::make_unique<Recorder>(*engine);
        engine->set_project(QString::fromStdString(project.path().string()));
        // Servers come up on their own time; without this wait the first request could be put
        // together before their tools are known.
        ASSERT_TRUE(servers->hub()->wait_until_started(20));
    }

    // Clearing first means that later checks see this turn's events alone. The call blocks until
    // the turn is over, so the model's replies and the approval handler must be set up beforehand.
    void turn(const QString& text) {
        recorder->clear();
        engine->send_user_message(text);
        ASSERT_TRUE(wait_until([&] { return recorder->idle(); })) << "the turn did not end";
    }

    ScriptedServer model;
    TempDir settings_dir{"brenvik-settings"};
    TempDir project{"brenvik-project"};
    // Members are destroyed in reverse order: the recorder goes first, then the engine, and only
    // later the database and settings they were built with. Keep that order when adding members.
    Database db{":memory:"};
    Settings settings;
    std::shared_ptr<mcp::ToolServers> servers;
    std::unique_ptr<AgentEngine> engine;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(ServerToolTurn, TheModelCallsAServerToolAfterApproval) {
    std::vector<std::string> asked;
    recorder->on_approval = [&](const QString& question, const ApprovalReply& reply) {
        asked.push_back(question.toStdString());
        // The second argument makes the approval a lasting one, which the second turn below
        // depends on.
        reply(true, true);
    };
    const std::string call = tool_call_text("mcp__test__echo", {{"text", "hi from the server"}});
    // One turn takes two requests here: the first is answered with the call, the second, carrying
    // the result, with prose that ends the turn.
    model.push(call);
    model.push("It echoed.");
    turn("say hi");

    ASSERT_EQ(model.request_count(), 2u);
    const std::string system = model.requests()[0]["messages"][0]["content"].get<std::string>();
    EXPECT_NE(system.find("- mcp__test__echo(text:string) \xE2\x80\x94 Echo the text back."), std::string::npos);
    EXPECT_NE(system.find("# Tool servers\n\n## test\n\nPrefer echo for greetings."), std::string::npos);
    EXPECT_EQ(system.find("mcp__repo__"), std::string::npos) << "the project's server is not trusted yet";
    // FULL_AGENT does not spare a server's tool the question. The text is the tool name, the
    // arguments as compact JSON and the category; a call with empty arguments shows none, as in
    // the second turn.
    EXPECT_EQ(asked, std::vector<std::string>{"mcp__test__echo {\"text\":\"hi from the server\"}  [mcp]"});
    // The result travels as the last message of the follow-up request.
    const Json second = model.requests()[1]["messages"];
    const std::string result = second.back()["content"].get<std::string>();
    EXPECT_NE(result.find("--- mcp__test__echo (call id"), std::string::npos) << result;
    EXPECT_NE(result.find("status ok) ---\nhi from the server"), std::string::npos) << result;

    // Allowed for good: the next call of that tool is not asked about, another tool is.
    asked.clear();
    model.push(call);
    model.push(tool_call_text("mcp__test__fail", Json::object()));
    model.push("Done.");
    // This handler refuses whatever it is asked, so an echo that was asked about again would show
    // up both in `asked` and as denied.
    recorder->on_approval = [&](const QString& question, const ApprovalReply& reply) {
        asked.push_back(question.toStdString());
        reply(false);
    };
    turn("again");
    EXPECT_EQ(asked, std::vector<std::string>{"mcp__test__fail  [mcp]"});
    EXPECT_EQ(recorder->of("finished"),
              (std::vector<std::string>{"mcp__test__echo ok", "mcp__test__fail denied"}));
}

TEST_F(ServerToolTurn, ServersThatDoNotFitASmallWindowAreLeftOutOnce) {
    // "small" offers one short tool; "test" all of its tools, a long description among them.
    write_text(settings_dir.path() / "mcp.json",
               "{\"mcpServers\": {" + server_entry("test") + ", " +
                   server_entry("small", ", \"tools\": {\"include\": [\"echo\"]}") + "}}");
    // Must be set before start_engine(), because the engine is constructed from these settings.
    settings.context_window = 2048;
    start_engine();
    model.push("Hello.");
    turn("hi");
    const std::string system = model.requests()[0]["messages"][0]["content"].get<std::string>();
    EXPECT_NE(system.find("mcp__small__echo"), std::string::npos);
    // A server is dropped as a whole: not even test's short echo is offered, though the same tool
    // from "small" fits.
    EXPECT_EQ(system.find("mcp__test__"), std::string::npos);
    const std::string told = "status:The tools of test do not fit the model's context window; they are left out.";
    EXPECT_TRUE(recorder->has(told));
    model.push("Hello again.");
    turn("hi again");
    EXPECT_FALSE(recorder->has(told)) << "told once";
}

TEST_F(ServerToolTurn, ProgressOfARunningCallIsShown) {
    recorder->on_approval = [](const QString&, const ApprovalReply& reply) { reply(true); };
    model.push(tool_call_text("mcp__test__count", Json::object()));
    model.push("Counted.");
    turn("count");
    // The status joins the tool name with progress, total and the server's message: step 1 of 3
    // gives "(1/3 step 1)".
    EXPECT_TRUE(recorder->has("status:Running tool: mcp__test__count (1/3 step 1)"));
    EXPECT_TRUE(recorder->has("status:Running tool: mcp__test__count (3/3 step 3)"));
    EXPECT_EQ(recorder->of("finished"), std::vector<std::string>{"mcp__test__count ok"});
}

TEST_F(ServerToolTurn, AProjectsServersRunOnceTrusted) {
    const std::vector<mcp::McpServerConfig> waiting = servers->untrusted();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].name, "repo");
    // The launch text includes the arguments, so the user can see what would be run before
    // trusting it.
    EXPECT_NE(waiting[0].launch_text().find("tool_server.py good"), std::string::npos);
    EXPECT_FALSE(servers->hub()->offers("mcp__repo__echo"));

    servers->trust_project();
    // Trusting only sets the start going, so the hub is waited for again before its tools are
    // checked.
    ASSERT_TRUE(servers->hub()->wait_until_started(20));
    EXPECT_TRUE(servers->hub()->offers("mcp__repo__echo"));
    EXPECT_TRUE(servers->untrusted().empty());

    // Trusted for this project: opening it again starts the server without asking.
    mcp::ToolServers again(settings_dir.path());
    // A second object over the same settings directory shares no memory with `servers`, so the
    // trust it finds must have been stored.
    again.load(project.path());
    EXPECT_TRUE(again.untrusted().empty());
    // A changed command is asked about again.
    write_text(project.path() / ".brenvik" / "mcp.json",
               "{\"mcpServers\": {\"repo\": {\"command\": \"python3\", \"args\": [\"-c\", \"print(1)\"]}}}");
    again.load(project.path());
    // The name "repo" is unchanged, which shows that trust is tied to the command and not to the
    // name alone.
    EXPECT_EQ(again.untrusted().size(), 1u);
}

}  // namespace
}  // namespace brenvik
