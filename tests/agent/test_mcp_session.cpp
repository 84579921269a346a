// Conversations with tool servers over a child's standard input and output:
// the handshake, paged listings, calls and their results, and servers that
// break the protocol, hang, exit or flood.

#include "agent/mcp/mcp_hub.h"
#include "agent/mcp/mcp_session.h"
#include "agent/mcp/mcp_stdio_transport.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace brenvik::mcp {
namespace {

// Built from the source directory given at compile time, so the tests do not depend on the folder
// they are run from.
std::string server_script() {
    return std::string(BRENVIK_TEST_SOURCE_DIR) + "/tests/agent/fixtures/mcp/tool_server.py";
}

// The mode is the script's argument and selects how the server behaves, from "good" to the broken
// ones. The time-out is in seconds.
McpServerConfig script_server(const std::string& mode, double timeout = 10.0) {
    McpServerConfig config;
    config.name = "test";
    config.argv = {"python3", server_script(), mode};
    config.timeout = timeout;
    return config;
}

std::unique_ptr<McpSession> session_for(const McpServerConfig& config) {
    return std::make_unique<McpSession>(config, std::make_unique<McpStdioTransport>(config));
}

// A file that cannot be opened reads as an empty string, so a missing notes file shows up as a
// failed search and not as an exception.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(McpSession, HandshakeListsEveryPageAndKeepsInstructions) {
    testing::TempDir dir;
    McpServerConfig config = script_server("good");
    // The server writes down what it receives in this file, which lets the test check the client's
    // side of the conversation.
    config.env = {{"TOOL_SERVER_NOTES", (dir.path() / "notes").string()}};
    config.exclude = {"ask"};
    auto session = session_for(config);
    session->start();
    EXPECT_EQ(session->protocol_version(), "2025-11-25");
    EXPECT_EQ(session->instructions(), "Prefer echo for greetings.");
    EXPECT_EQ(session->server_title(), "test-server 1.0");
    std::vector<std::string> names;
    for (const McpTool& tool : session->tools()) names.push_back(tool.name);
    // The list spans all pages in the server's order, and the excluded "ask" is still in it. The
    // indexes below refer to this order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"echo", "sum", "picture", "fail", "wait", "ask", "grow", "count", "verbose"}));
    // A tool takes room in every request: its description and schema are bounded.
    EXPECT_EQ(session->tools()[8].description.size(), MAX_TOOL_DESCRIPTION_CHARS);
    // The schema of "verbose" is replaced by an empty object schema rather than cut, since a cut
    // one would no longer be valid JSON.
    EXPECT_EQ(session->tools()[8].input_schema, (Json{{"type", "object"}, {"properties", Json::object()}}));
    // Excluded tools are known, not offered.
    EXPECT_FALSE(session->tools()[5].offered);
    EXPECT_TRUE(session->tools()[4].offered);
    EXPECT_TRUE(session->tools()[0].read_only);
    EXPECT_FALSE(session->tools()[1].read_only);
    // A tool without a schema still gets an object schema.
    EXPECT_EQ(session->tools()[2].input_schema["type"], "object");

    // Closed first, so that the notes are read after the conversation has ended.
    session->close();
    const std::string notes = read_all(dir.path() / "notes");
    EXPECT_NE(notes.find("\"protocolVersion\": \"2025-11-25\""), std::string::npos);
    EXPECT_NE(notes.find("notifications/initialized"), std::string::npos);
    // The protocol wants the client to confirm the handshake before it asks for anything else; the
    // first position of each text shows the order.
    EXPECT_LT(notes.find("notifications/initialized"), notes.find("tools/list"));
}

TEST(McpSession, AcceptsOlderRevisionsAndRefusesUnknownOnes) {
    for (const auto& [version, accepted] : std::vector<std::pair<std::string, bool>>{
             {"2025-06-18", true}, {"2025-03-26", true}, {"2024-11-05", false}, {"", false}}) {
        McpServerConfig config = script_server("good");
        // Tells the server which revision to answer with. The client learns it only from the
        // initialize answer and decides there whether to go on.
        config.env = {{"TOOL_SERVER_VERSION", version}};
        auto session = session_for(config);
        if (accepted) {
            EXPECT_NO_THROW(session->start()) << version;
            // The session takes over the server's older revision and does not insist on its own.
            EXPECT_EQ(session->protocol_version(), version);
        } else {
            EXPECT_THROW(session->start(), McpError) << version;
        }
    }
}

TEST(McpSession, CallResultsAsTheModelSeesThem) {
    auto session = session_for(script_server("good"));
    session->start();
    const ToolResult echo = session->call_tool("echo", Json{{"text", "hello"}});
    EXPECT_TRUE(echo.ok);
    EXPECT_EQ(echo.output, "hello");
    const ToolResult sum = session->call_tool("sum", Json{{"a", 2}, {"b", 3}});
    // The structured answer reaches the model as JSON text, indented by two spaces.
    EXPECT_EQ(sum.output, "{\n  \"sum\": 5\n}");
    const ToolResult picture = session->call_tool("picture", Json::object());
    // Binary data never reaches the model as such: a line with type and size stands for it, and
    // the next block follows after a line break.
    EXPECT_EQ(picture.output, "[image: image/png, 12 KB]\na picture");
    const ToolResult fail = session->call_tool("fail", Json::object());
    // A failure reported by the tool itself comes back as a result with ok unset and the tool's
    // text as the error, so the model can react to it. Nothing is thrown.
    EXPECT_FALSE(fail.ok);
    EXPECT_EQ(fail.error.value_or(""), "no such record");
    // A request of the server's own is refused, and the call still ends.
    const ToolResult ask = session->call_tool("ask", Json::object());
    // The server puts the client's answer to its request into the tool's output, which makes the
    // refusal visible here.
    EXPECT_NE(ask.output.find("not supported"), std::string::npos) << ask.output;
    // The server's error answer fails the call, not the session.
    const ToolResult unknown = session->call_tool("nope", Json::object());
    EXPECT_FALSE(unknown.ok);
    EXPECT_NE(unknown.error.value_or("").find("Unknown tool: nope"), std::string::npos);
    // Shows that the session survived both the failed tool and the unknown one.
    EXPECT_NO_THROW(session->ping());
}

TEST(McpSession, ChangedToolsAreListedAgain) {
    auto session = session_for(script_server("good"));
    session->start();
    EXPECT_FALSE(session->tools_changed());
    // This call makes the server announce a changed tool list. The client raises a flag, and
    // refresh_tools() later fetches the list and clears it.
    session->call_tool("grow", Json::object());
    EXPECT_TRUE(session->tools_changed());
    session->refresh_tools();
    EXPECT_FALSE(session->tools_changed());
    EXPECT_EQ(session->tools().back().name, "later");
}

TEST(McpSession, StoppingACallTellsTheServer) {
    testing::TempDir dir;
    McpServerConfig config = script_server("good");
    config.env = {{"TOOL_SERVER_NOTES", (dir.path() / "notes").string()}};
    auto session = session_for(config);
    session->start();
    // Written by the stopper thread and read in the stop callback, hence atomic.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // Once the server is waiting, the user presses Stop.
        for (int i = 0; i < 500 && session->log_tail().back() != "waiting"; ++i) {
            // At most 500 rounds of 10 ms, about five seconds, which stays below the ten seconds
            // the call itself may take.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Set even if the expected line never came, so the thread always finishes and the call is
        // always asked to stop.
        stop = true;
    });
    const ToolResult result = session->call_tool("wait", Json::object(), [&] { return stop.load(); });
    stopper.join();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.value_or(""), "Stopped by the user");
    // The session goes on: the server took the cancellation and answers again.
    EXPECT_EQ(session->call_tool("echo", Json{{"text", "still here"}}).output, "still here");
    session->close();
    // The client must tell the server to give up the call, not merely stop waiting for it.
    EXPECT_NE(read_all(dir.path() / "notes").find("notifications/cancelled"), std::string::npos);
}

// Servers that misbehave fail with a reason and never hang or crash the client.
TEST(McpSession, HostileServersFailWithAReason) {
    // Each row names a server mode, the time-out and a part of the expected reason. Only "silent"
    // is meant to run into its time-out, so it gets a short one; the others must fail for their
    // own reason well before theirs.
    const struct {
        const char* mode;
        double timeout;
        const char* reason;
    } cases[] = {
        {"garbage", 10, "not a protocol message: Listening on port 3000..."},
        {"silent", 0.5, "did not answer initialize within 0.5 s"},
        {"exit", 10, "exited (code 3): missing configuration"},
        {"huge", 10, "larger than 16 MB"},
        {"endless", 10, "did not end after 64 pages"},
    };
    for (const auto& c : cases) {
        auto session = session_for(script_server(c.mode, c.timeout));
        try {
            session->start();
            // Reached only if start() returned. ADD_FAILURE() records the failure and lets the
            // remaining modes run.
            ADD_FAILURE() << c.mode << " started";
        } catch (const McpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.mode << ": " << e.what();
        }
    }
    McpServerConfig missing = script_server("good");
    // A program that cannot be started gives the same McpError as a broken conversation, so
    // callers need only one handler.
    missing.argv = {"/nonexistent/tool-server"};
    EXPECT_THROW(session_for(missing)->start(), McpError);
}

TEST(McpSession, ServerErrorsGoToTheLogTail) {
    auto session = session_for(script_server("good"));
    session->start();
    // Log lines are kept apart from the protocol messages. On standard output the same text would
    // end the session, as the "garbage" mode shows.
    const std::vector<std::string> tail = session->log_tail();
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.front(), "tool server starting in mode good");
}

TEST(McpHub, StartsServersAndRoutesTheirTools) {
    McpServerConfig good = script_server("good");
    good.name = "my tools";
    // Two of the nine tools this mode lists, which leads to the "7 turned off" in the summary
    // below.
    good.include = {"echo", "fail"};
    McpServerConfig broken = script_server("exit");
    broken.name = "broken";
    McpServerConfig off = script_server("good");
    off.name = "off";
    off.enabled = false;
    McpServerConfig project = script_server("good");
    project.name = "project";
    project.from_project = true;
    McpHub hub;
    // The callback trusts nobody, yet only the server marked as coming from the project is held
    // back by it.
    hub.configure({good, broken, off, project}, [](const McpServerConfig&) { return false; });
    hub.start_in_background();
    ASSERT_TRUE(hub.wait_until_started(20));

    const std::vector<McpServerStatus> status = hub.status();
    // Entries come back in the order they were configured, including those that were never
    // started, so the indexes below match the list passed to configure().
    ASSERT_EQ(status.size(), 4u);
    EXPECT_EQ(status[0].summary(), "ready with 2 tools (7 turned off)");
    EXPECT_EQ(status[1].summary(), "failed: The server exited (code 3): missing configuration");
    // The log outlives the failed server, so its last words can still be shown.
    EXPECT_EQ(status[1].log, (std::vector<std::string>{"tool server starting in mode exit", "missing configuration"}));
    EXPECT_EQ(status[2].state, McpState::DISABLED);
    EXPECT_EQ(status[3].state, McpState::UNTRUSTED);

    const Json schemas = hub.tool_schemas();
    // Only the ready server contributes, and only its two included tools.
    ASSERT_EQ(schemas.size(), 2u);
    EXPECT_EQ(schemas[0]["function"]["name"], "mcp__my_tools__echo");
    EXPECT_EQ(schemas[0]["function"]["parameters"]["required"][0], "text");
    EXPECT_TRUE(hub.read_only("mcp__my_tools__echo"));
    EXPECT_FALSE(hub.read_only("mcp__my_tools__fail"));
    // The heading uses the name as configured, with its space; only tool names are rewritten for
    // the model.
    EXPECT_EQ(hub.instructions(), "# Tool servers\n\n## my tools\n\nPrefer echo for greetings.");

    EXPECT_EQ(hub.call("mcp__my_tools__echo", Json{{"text", "hi"}}).output, "hi");
    EXPECT_FALSE(hub.offers("mcp__my_tools__sum"));  // not included
    // A tool that was turned off is answered just like one that does not exist, even though the
    // server itself has it.
    EXPECT_EQ(hub.call("mcp__my_tools__sum", Json::object()).error.value_or(""), "Unknown tool: 'mcp__my_tools__sum'");

    // Takes the configured name and not the rewritten one. The wait that follows is needed before
    // the tools can be called again.
    hub.restart("my tools");
    ASSERT_TRUE(hub.wait_until_started(20));
    EXPECT_EQ(hub.call("mcp__my_tools__echo", Json{{"text", "again"}}).output, "again");
}

TEST(McpHub, AWindowTooSmallForEveryServerKeepsTheMostRecentlyUsed) {
    McpServerConfig a = script_server("good");
    a.name = "a";
    a.include = {"echo"};
    // A copy that differs only in a name of the same length, so both servers need exactly the same
    // room.
    McpServerConfig b = a;
    b.name = "b";
    McpHub hub;
    hub.configure({a, b});
    hub.start_in_background();
    ASSERT_TRUE(hub.wait_until_started(20));
    // If one tool takes S bytes, the list of two takes 2S + 3 with brackets and comma. Half of
    // that plus 8 is S + 9: enough for a list of one, S + 2, and too little for both.
    const std::size_t one = hub.tool_schemas().dump().size() / 2 + 8;  // room for one server's tools
    // Asks the hub afresh each time, so the two comparisons below see the state before and after
    // the call. What is left out is reported by server, what is kept by tool name.
    const auto names = [&] {
        std::vector<std::string> left_out;
        std::vector<std::string> kept;
        for (const Json& tool : hub.tool_schemas(one, &left_out)) kept.push_back(tool["function"]["name"]);
        return std::make_pair(kept, left_out);
    };
    // Nothing has been called yet, and the server configured first keeps its place.
    EXPECT_EQ(names(), std::make_pair(std::vector<std::string>{"mcp__a__echo"}, std::vector<std::string>{"b"}));
    // This use makes "b" the more recent one, so in the next listing it pushes out "a".
    hub.call("mcp__b__echo", Json{{"text", "x"}});
    EXPECT_EQ(names(), std::make_pair(std::vector<std::string>{"mcp__b__echo"}, std::vector<std::string>{"a"}));
}

TEST(McpHub, AServerThatBreaksDuringACallIsMarkedFailed) {
    // Its tool list is fine; the call gets a line that is no message.
    const McpServerConfig config = script_server("breaks");
    McpHub hub;
    hub.configure({config});
    hub.start_in_background();
    ASSERT_TRUE(hub.wait_until_started(20));
    // Makes sure the tool was on offer before the call, so that its absence at the end is due to
    // the failure.
    ASSERT_TRUE(hub.offers("mcp__test__echo"));
    // The hub turns the broken conversation into a failed result that names the server, where a
    // bare session would throw.
    const ToolResult result = hub.call("mcp__test__echo", Json{{"text", "x"}});
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.value_or("").find("The tool server \"test\" failed"), std::string::npos);
    EXPECT_EQ(hub.status()[0].state, McpState::FAILED);
    // A failed server's tools are withdrawn, so the model is not offered something that cannot
    // answer.
    EXPECT_FALSE(hub.offers("mcp__test__echo"));
}

}  // namespace
}  // namespace brenvik::mcp
