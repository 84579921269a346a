// The client against published tool servers, installed at pinned versions
// into the build tree (npm ci) by the test that runs before this one: the
// reference server over stdio and over HTTP, and the file-system server.
// Skipped where Node.js or the installed servers are missing.

#include "agent/mcp/mcp_http_transport.h"
#include "agent/mcp/mcp_hub.h"
#include "agent/mcp/mcp_session.h"
#include "agent/mcp/mcp_stdio_transport.h"
#include "common/temp_dir.h"
#include "inference/local_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace brenvik::mcp {
namespace {

// npm puts the launchers of installed packages into node_modules/.bin, so a server can be started
// by its program name.
std::filesystem::path installed(const char* program) {
    return std::filesystem::path(BRENVIK_TEST_BINARY_DIR) / "mcp-npm" / "node_modules" / ".bin" / program;
}

// A macro and not a function, because GTEST_SKIP() returns from the function it stands in. Inside
// a helper it would leave only the helper, and the test would go on without its server.
#define REQUIRE_INSTALLED(program)                                                               \
    if (!std::filesystem::exists(installed(program))) GTEST_SKIP() << installed(program) << " is not installed"

// The transport name is passed to the server as its argument, so the same program serves both the
// stdio and the HTTP test.
McpServerConfig everything(const std::string& transport) {
    McpServerConfig config;
    config.name = "everything";
    config.argv = {installed("mcp-server-everything").string(), transport};
    config.timeout = 30;
    return config;
}

// Shared by the stdio and the HTTP test, so the same calls must give the same results over either
// transport. Where only part of an answer matters, the check searches for that part and leaves the
// rest of the wording to the server.
void check_reference_tools(McpSession& session) {
    EXPECT_NE(session.instructions().find("Everything Server"), std::string::npos) << session.instructions();
    EXPECT_EQ(session.call_tool("echo", Json{{"message", "hi"}}).output, "Echo: hi");
    // 2 + 3 must show up as a 5 somewhere in the sentence.
    EXPECT_NE(session.call_tool("get-sum", Json{{"a", 2}, {"b", 3}}).output.find('5'), std::string::npos);
    const std::string image = session.call_tool("get-tiny-image", Json::object()).output;
    EXPECT_NE(image.find("[image: image/png, "), std::string::npos) << image;
    const ToolResult weather = session.call_tool("get-structured-content", Json{{"location", "Chicago"}});
    EXPECT_TRUE(weather.ok) << weather.error.value_or("");
    EXPECT_NE(weather.output.find("temperature"), std::string::npos) << weather.output;
}

TEST(McpPublishedServers, ReferenceServerOverStdioWithProgressAndStop) {
    REQUIRE_INSTALLED("mcp-server-everything");
    const McpServerConfig config = everything("stdio");
    McpSession session(config, std::make_unique<McpStdioTransport>(config));
    session.start();
    check_reference_tools(session);

    std::atomic<int> updates{0};
    // The stop callback turns true once two progress updates are counted. The call is then well
    // under way but far from its 30 steps, so its end comes from the stop and not from the work
    // being finished.
    const ToolResult stopped = session.call_tool(
        "trigger-long-running-operation", Json{{"duration", 30}, {"steps", 30}}, [&] { return updates.load() >= 2; },
        [&](double, std::optional<double> total, const std::string&) {
            // The total reported with each update is the number of steps asked for.
            EXPECT_EQ(total, std::optional<double>(30));
            ++updates;
        });
    EXPECT_EQ(stopped.error.value_or(""), "Stopped by the user");
    // Stopping ends the one call; the session must take the next as usual.
    EXPECT_EQ(session.call_tool("echo", Json{{"message", "after"}}).output, "Echo: after");
}

TEST(McpPublishedServers, ReferenceServerOverHttp) {
    REQUIRE_INSTALLED("mcp-server-everything");
    const int port = inference_test::refused_port();
    McpServerConfig process = everything("streamableHttp");
    // The server reads its port from the environment, and the client's URL below is built from the
    // same number.
    process.env = {{"PORT", std::to_string(port)}};
    McpStdioTransport running(process);  // only to run it: its output is not read
    running.open();
    McpServerConfig config;
    config.name = "everything";
    config.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    config.timeout = 30;
    std::unique_ptr<McpSession> session;
    // It listens a moment after it starts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt gets a new session and a new transport, so nothing is carried over from a
        // failed handshake.
        session = std::make_unique<McpSession>(config, make_http_transport(config));
        try {
            session->start();
            break;
        } catch (const McpError&) {
            // Leaves the pointer empty after a failure, which is how the check after the loop
            // tells that no attempt succeeded. A hundred attempts with pauses of 100 ms allow at
            // least ten seconds.
            session.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(session) << "the HTTP server did not come up";
    check_reference_tools(*session);
    session->close();
    running.close();
}

TEST(McpPublishedServers, FileSystemServerThroughTheHub) {
    REQUIRE_INSTALLED("mcp-server-filesystem");
    testing::TempDir dir{"brenvik-mcp-fs"};
    std::ofstream(dir.path() / "notes.txt") << "alpha\n";
    McpServerConfig config;
    config.name = "files";
    // The folder on the command line is the one the server grants access to.
    config.argv = {installed("mcp-server-filesystem").string(), dir.path().string()};
    McpHub hub;
    hub.configure({config});
    hub.start_in_background();
    // ASSERT here and on the state, because the calls below mean nothing unless the server is up.
    ASSERT_TRUE(hub.wait_until_started(60));
    ASSERT_EQ(hub.status()[0].state, McpState::READY) << hub.status()[0].error;
    const ToolResult read = hub.call("mcp__files__read_text_file", Json{{"path", (dir.path() / "notes.txt").string()}});
    EXPECT_EQ(read.output, "alpha\n") << read.error.value_or("");
    // An existing file would be readable for the process itself; the refusal comes from the server
    // and arrives as a failed result, not as an exception.
    const ToolResult outside = hub.call("mcp__files__read_text_file", Json{{"path", "/etc/hostname"}});
    EXPECT_FALSE(outside.ok) << "the server keeps to its folder";
}

}  // namespace
}  // namespace brenvik::mcp
