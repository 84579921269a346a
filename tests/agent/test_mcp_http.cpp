// Tool servers over HTTP: the handshake with session and revision headers,
// answers as JSON or as an event stream, notifications taken with 202, a
// forgotten session started again once, the session ended at shutdown.

#include "agent/mcp/mcp_http_transport.h"
#include "agent/mcp/mcp_session.h"
#include "common/scoped_env.h"
#include "inference/local_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace brenvik::mcp {
namespace {

// One request as the server received it, kept so that tests can check order and headers
// afterwards. A header the client did not send reads as an empty string.
struct Seen {
    // "DELETE" for a DELETE request; for a POST it is the JSON-RPC method from the body.
    std::string method;  // the HTTP method, then the JSON-RPC one
    std::string session;
    std::string version;
    std::string accept;
    std::string authorization;
};

// A small tool server inside the test process. Handlers run on the HTTP library's threads while
// the test reads the record from its own, so the list of requests is touched only under the mutex.
// The public fields are switches a test sets before the request they concern.
class HttpToolServer {
public:
    HttpToolServer() {
        // Both routes are in place before start(), so the first request already finds its handler.
        server_.http().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
        server_.http().Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            note("DELETE", req);
            res.status = 204;
        });
        server_.start();
    }

    McpServerConfig config() const {
        McpServerConfig config;
        config.name = "web";
        config.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/mcp";
        config.timeout = 10;
        return config;
    }

    // Returns a copy made under the lock, so a test can walk through it while more requests come
    // in.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    // How many tools/call requests are answered 404 before one is taken.
    int forget_sessions = 0;
    int fail_status = 0;  // answers initialize with this status when set
    inference_test::Gate started;  // a call of the slow page has arrived

private:
    void note(const std::string& method, const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({method, req.get_header_value("Mcp-Session-Id"), req.get_header_value("MCP-Protocol-Version"),
                         req.get_header_value("Accept"), req.get_header_value("Authorization")});
    }

    void post(const httplib::Request& req, httplib::Response& res) {
        const Json message = Json::parse(req.body);
        const std::string method = message.value("method", "");
        // Recorded before anything is decided, so requests answered with 404 or an error status
        // show up in seen() too.
        note(method, req);
        // A JSON-RPC message without an id is a notification and expects no result. Both
        // "notifications/initialized" and "notifications/cancelled" end here.
        if (!message.contains("id")) {
            res.status = 202;
            return;
        }
        // The answer repeats the id of the request, which is how JSON-RPC ties the two together.
        const Json id = message["id"];
        const auto reply = [&](const Json& result) {
            return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
        };
        if (method == "initialize") {
            // The body carries a secret on purpose: the client quotes it in its error, and the
            // test checks that it comes out masked. No session is created on this path.
            if (fail_status != 0) {
                res.status = fail_status;
                res.set_content("token ghp_notshown upstream broke", "text/plain");
                return;
            }
            // Each successful handshake gets the next number, so "s-2" in a later request proves
            // that exactly one more handshake took place.
            res.set_header("Mcp-Session-Id", "s-" + std::to_string(++sessions_));
            res.set_content(reply({{"protocolVersion", "2025-06-18"},
                                   {"capabilities", {{"tools", Json::object()}}},
                                   {"instructions", "Use fetch for pages."}}),
                            "application/json");
        } else if (method == "tools/list") {
            // An event stream with a comment, a retry hint and the answer split over two data lines.
            const std::string answer = reply({{"tools", {{{"name", "fetch"}, {"description", "Fetch a page."}}}}});
            // Nine is the length of "result": with its quotes and colon, so the cut falls directly
            // behind the colon, where JSON allows white space.
            const std::size_t half = answer.find("\"result\":") + 9;  // between two tokens: the lines join with LF
            // The first piece holds no data and must not be taken for an answer. The second ends
            // in a single line break, which leaves the event open; the blank line after the third
            // completes it.
            inference_test::stream_pieces(res, {{": keep-alive\n\nretry: 100\n\n"},
                                                {"event: message\ndata: " + answer.substr(0, half) + "\n"},
                                                {"data: " + answer.substr(half) + "\n\n"}});
        } else if (method == "tools/call") {
            // A 404 tells the client that its session id is no longer known. Counting down lets a
            // test choose how many calls in a row are refused.
            if (forget_sessions > 0) {
                --forget_sessions;
                res.status = 404;
                return;
            }
            const std::string text = message["params"]["arguments"].value("url", "");
            // Reports that the call has arrived, then holds its answer back until release is
            // opened. That gives a test a call that is certainly still running.
            if (text == "slow") {
                started.open();
                server_.release.wait();
            }
            res.set_content(reply({{"content", {{{"type", "text"}, {"text", "page " + text}}}}}), "application/json");
        } else {
            res.set_content(reply(Json::object()), "application/json");
        }
    }

    inference_test::LocalServer server_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    int sessions_ = 0;
};

std::unique_ptr<McpSession> http_session(const McpServerConfig& config) {
    return std::make_unique<McpSession>(config, make_http_transport(config));
}

TEST(McpHttp, HandshakeCallAndShutdownCarryTheSessionHeaders) {
    testing::ScopedEnv token("MCP_HTTP_TOKEN", std::string("tok-123456789"));
    HttpToolServer server;
    McpServerConfig config = server.config();
    // Expanded by hand, because this entry is built in code and does not pass through
    // parse_mcp_config().
    config.headers = {{"Authorization", expand_env_refs("Bearer ${env:MCP_HTTP_TOKEN}")}};
    auto session = http_session(config);
    session->start();
    EXPECT_EQ(session->protocol_version(), "2025-06-18");
    EXPECT_EQ(session->instructions(), "Use fetch for pages.");
    ASSERT_EQ(session->tools().size(), 1u);
    EXPECT_EQ(session->tools()[0].name, "fetch");
    const ToolResult page = session->call_tool("fetch", Json{{"url", "a"}});
    EXPECT_EQ(page.output, "page a");
    session->close();

    // Read after close(), since the DELETE that ends the session is part of the expected order.
    const std::vector<Seen> seen = server.seen();
    std::vector<std::string> methods;
    for (const Seen& s : seen) methods.push_back(s.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call",
                                                 "DELETE"}));
    // The first request can carry neither header: the session id and the agreed revision only
    // arrive with its answer.
    EXPECT_EQ(seen[0].session, "");
    EXPECT_EQ(seen[0].version, "");
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].session, "s-1") << seen[i].method;
        EXPECT_EQ(seen[i].version, "2025-06-18") << seen[i].method;
    }
    for (const Seen& s : seen) EXPECT_EQ(s.authorization, "Bearer tok-123456789") << s.method;
    // Both forms are announced because the server may pick either. This one answers initialize
    // with JSON and tools/list with an event stream.
    EXPECT_EQ(seen[0].accept, "application/json, text/event-stream");
}

TEST(McpHttp, AForgottenSessionIsStartedAgainOnce) {
    HttpToolServer server;
    auto session = http_session(server.config());
    session->start();
    // The call with "s-1" gets the 404, a new handshake brings "s-2", and the repeated call
    // succeeds without the caller noticing.
    server.forget_sessions = 1;
    EXPECT_EQ(session->call_tool("fetch", Json{{"url", "b"}}).output, "page b");
    EXPECT_EQ(server.seen().back().session, "s-2");
    // Forgotten again at once: not started a third time; the server counts as broken.
    server.forget_sessions = 2;
    // The call with "s-2" gets the first 404 and a new handshake brings "s-3". The repeated call
    // gets the second 404, and that one is thrown.
    EXPECT_THROW(session->call_tool("fetch", Json{{"url", "c"}}), McpError);
    EXPECT_EQ(server.seen().back().session, "s-3");
}

TEST(McpHttp, StopEndsARunningCallAndTellsTheServer) {
    HttpToolServer server;
    auto session = http_session(server.config());
    session->start();
    std::atomic<bool> stop{false};
    // Waits until the server holds the call, so that Stop hits a request under way and not one
    // still to be sent.
    std::thread stopper([&] {
        server.started.wait();
        stop = true;
    });
    const ToolResult result = session->call_tool("fetch", Json{{"url", "slow"}}, [&] { return stop.load(); });
    stopper.join();
    EXPECT_EQ(result.error.value_or(""), "Stopped by the user");
    // The cancellation is a request of its own, taken while the slow call is still waiting for its
    // release.
    EXPECT_EQ(server.seen().back().method, "notifications/cancelled");
}

TEST(McpHttp, FailuresSayWhatWentWrongWithoutTheSecrets) {
    HttpToolServer server;
    server.fail_status = 500;
    McpServerConfig config = server.config();
    // Filled in by hand with the word the server puts into its error text; masking goes by this
    // list.
    config.secrets = {"ghp_notshown"};
    try {
        http_session(config)->start();
        ADD_FAILURE() << "started";
    } catch (const McpError& e) {
        // The status and the server's own words both reach the user, with the listed secret
        // replaced by "***".
        EXPECT_EQ(std::string(e.what()), "The server answered HTTP 500: token *** upstream broke");
    }
    McpServerConfig nowhere = server.config();
    // Nobody listens on this port, so the connection itself fails and there is no HTTP status to
    // report.
    nowhere.url = "http://127.0.0.1:" + std::to_string(inference_test::refused_port()) + "/mcp";
    try {
        http_session(nowhere)->start();
        ADD_FAILURE() << "started";
    } catch (const McpError& e) {
        EXPECT_NE(std::string(e.what()).find("could not be reached"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace brenvik::mcp
