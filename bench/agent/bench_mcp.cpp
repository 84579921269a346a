// What a tool server costs the client: one tools/call over stdio and over
// HTTP, and starting a configured server. The CPU column is the calling
// thread's own time, so the server's work (another process, or the HTTP
// server's threads) is left out; the time column is the whole round trip.
//
//   build/bench/bench_agent_mcp

#include "agent/mcp/mcp_http_transport.h"
#include "agent/mcp/mcp_hub.h"
#include "agent/mcp/mcp_session.h"
#include "agent/mcp/mcp_stdio_transport.h"
#include "inference/local_server.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace brenvik;
using namespace brenvik::mcp;

McpServerConfig script_server() {
    McpServerConfig config;
    config.name = "bench";
    config.argv = {"python3", std::string(BRENVIK_SOURCE_ROOT_DIR) + "/tests/agent/fixtures/mcp/tool_server.py", "good"};
    return config;
}

void BM_StdioCall(benchmark::State& state) {
    const McpServerConfig config = script_server();
    McpSession session(config, std::make_unique<McpStdioTransport>(config));
    session.start();
    const Json args{{"text", "hello"}};
    for (auto _ : state) benchmark::DoNotOptimize(session.call_tool("echo", args));
}
BENCHMARK(BM_StdioCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_HttpCall(benchmark::State& state) {
    inference_test::LocalServer server;
    server.http().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
        const Json message = Json::parse(req.body);
        if (!message.contains("id")) {
            res.status = 202;
            return;
        }
        Json result = message["method"] == "initialize"
                          ? Json{{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}}
                          : Json{{"content", {{{"type", "text"}, {"text", "hello"}}}}};
        res.set_header("Mcp-Session-Id", "bench");
        res.set_content(Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(), "application/json");
    });
    server.start();
    McpServerConfig config;
    config.name = "bench";
    config.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
    McpSession session(config, make_http_transport(config));
    session.start();
    const Json args{{"text", "hello"}};
    for (auto _ : state) benchmark::DoNotOptimize(session.call_tool("echo", args));
}
BENCHMARK(BM_HttpCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Handing a server to the hub returns at once; the counter says how long it
// took until its tools were listed (the window never waits for that).
void BM_ServerStart(benchmark::State& state) {
    double ready_ms = 0;
    for (auto _ : state) {
        McpHub hub;
        const auto begin = std::chrono::steady_clock::now();
        hub.configure({script_server()});
        hub.start_in_background();
        state.PauseTiming();
        hub.wait_until_started(30);
        ready_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        hub.stop_all();
        state.ResumeTiming();
    }
    state.counters["ready_ms"] = benchmark::Counter(ready_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ServerStart)->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
