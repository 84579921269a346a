// The engine's own cost per model call, and how fast Stop ends a streaming
// turn. A generated 10,000-file project is indexed once; its session holds
// 200 messages. The scripted server answers at once, so a turn's time is the
// engine's work (history, context, prompt, budget, executor, persistence)
// plus a loopback HTTP exchange per call.
//
//   build/bench/bench_agent_engine --benchmark_min_time=2
//
// BM_DistantServerTwoCallTurn: the scripted server adds 100 ms to every
// request and reports no context window (as hosted APIs do), so the turn's
// wall time is mostly round trips: its two chat requests plus whatever it
// asks about the window. The first run starts from an empty history
// database; a later run is a new engine on a database that an earlier run
// filled. probes_per_turn counts the requests besides the chat.
//
//   build/bench/bench_agent_engine --benchmark_filter=Distant --benchmark_repetitions=5
//
// BM_SmallWindowLargeRead: a 1 MB read_file on a model with a 2,048, 4,096
// or 8,192-token window (reported by the server, which refuses what goes
// over it); turn_ok says whether the turn got its reply.
//
// BM_EngineOverheadPerModelCall: each iteration also times the same two streamed requests made straight
// through the client: engine_ms_per_call is the turn less those, per model
// call, i.e. what the engine spends besides the request. The turn's tool:
//  - "read": read_file; the next turn keeps the project view;
//  - "write": write_file (a file rewritten); the next turn reads the view
//    again, counting only that file's folder anew for the overview;
//  - "cold": read_file, with the whole view forgotten before each turn, as
//    after a shell command or in a fresh headless run.
// The CPU column shows how much of the time is work rather than waiting for
// a core.
//
//   build/bench/bench_agent_engine --benchmark_filter=Overhead --benchmark_repetitions=5

#include "agent/agent_engine.h"
#include "agent/request_budget.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "inference/brenvik_client.h"
#include "workspace/command_runner.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace brenvik;

// An engine at full autonomy on `project`, its window given or (0) asked of the server.
std::unique_ptr<AgentEngine> make_engine(const std::string& endpoint, std::int64_t context_window, Database& db,
                                         const std::filesystem::path& project, bool indexed = false) {
    Settings settings;
    settings.endpoint = endpoint;
    settings.model = "m";
    settings.context_window = context_window;
    settings.autonomy_level = AutonomyLevel::FULL_AGENT;
    AgentCollaborators with;
    with.db = &db;
    with.project_service = std::make_shared<ProjectService>(&db, project / ".snapshots");
    with.command_runner = std::make_shared<CommandRunner>();
    if (indexed) with.indexer = std::make_shared<Indexer>(*with.project_service, &db);
    auto engine = std::make_unique<AgentEngine>(settings, std::move(with));
    engine->set_project(QString::fromStdString(project.string()));
    if (indexed) engine->wait_for_indexing();
    return engine;
}

struct Fixture {
    testing::ScriptedServer server;
    testing::TempDir project{"brenvik-bench-engine"};
    testing::TempDir data{"brenvik-bench-engine-data"};
    Database db{data.path() / "studio.db"};
    std::shared_ptr<BrenvikClient> client;  // the floor: the same requests without the engine
    std::unique_ptr<AgentEngine> engine;

    Fixture() {
        for (int d = 0; d < 100; ++d) {
            const auto dir = project.path() / ("pkg" + std::to_string(d));
            std::filesystem::create_directories(dir);
            for (int f = 0; f < 100; ++f) {
                std::ofstream(dir / ("mod" + std::to_string(f) + ".py"))
                    << "def handler_" << d << "_" << f << "(request):\n    return request\n";
            }
        }
        // Folder times in the past: a tree that just changed is never taken
        // as settled, and the warm case would be cold for its first seconds.
        const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& entry : std::filesystem::directory_iterator(project.path())) {
            if (entry.is_directory()) std::filesystem::last_write_time(entry.path(), past);
        }
        std::filesystem::last_write_time(project.path(), past);
        Settings settings;
        settings.endpoint = server.endpoint();
        settings.model = "m";
        client = std::make_shared<BrenvikClient>(std::make_shared<const Settings>(settings));
        engine = make_engine(server.endpoint(), 32768, db, project.path(), true);
        const Session session = db.create_session();
        for (int i = 0; i < 200; ++i) {
            Message m;
            m.session_id = session.id;
            m.role = i % 2 == 0 ? MessageRole::USER : MessageRole::ASSISTANT;
            m.content = "earlier message " + std::to_string(i) + " about handler_" + std::to_string(i % 100);
            db.add_message(m);
        }
        engine->set_session(session.id);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Sleeps in the event loop until `done`: spinning on processEvents would take
// a core from the worker being measured.
bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    QTimer wake;  // lets the deadline be checked while nothing arrives
    wake.start(100);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

using Millis = std::chrono::duration<double, std::milli>;

// The two streamed requests of a turn made straight through the client.
Millis request_floor(Fixture& f) {
    ChatMessages messages;
    messages.emplace_back(Json{{"role", "user"}, {"content", "where is handler_7_7 used?"}});
    ChatOptions options;
    options.stream = true;
    options.model = "m";
    options.on_chunk = [](const std::string&) {};
    const auto started = std::chrono::steady_clock::now();
    for (const char* text : {"Reading.", "Done."}) {
        f.server.push(text);
        f.client->chat(messages, options);
    }
    return std::chrono::steady_clock::now() - started;
}

enum Turn { READ, WRITE, COLD };
const char* const TURN_NAMES[] = {"read", "write", "cold"};

// One turn of two model calls: a tool call, then prose.
void BM_EngineOverheadPerModelCall(benchmark::State& state) {
    Fixture& f = fixture();
    const auto turn = static_cast<Turn>(state.range(0));
    const std::string call = turn == WRITE ? testing::tool_call_text("write_file", {{"path", "pkg7/mod7.py"},
                                                                            {"content", "def handler_7_7(r):\n    return r\n"}})
                                    : testing::tool_call_text("read_file", {{"path", "pkg7/mod7.py"}});
    Millis turns{0};
    Millis floors{0};
    for (auto _ : state) {
        state.PauseTiming();
        floors += request_floor(f);
        if (turn == COLD) f.engine->context_builder()->forget_project_view();
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        f.server.push(call);
        f.server.push("Done.");
        bool idle = false;
        const auto connection =
            QObject::connect(f.engine.get(), &AgentEngine::busyChanged, [&](bool busy) { idle = !busy; });
        f.engine->send_user_message("where is handler_7_7 used?");
        if (!run_until([&] { return idle; })) state.SkipWithError("the turn did not end");
        QObject::disconnect(connection);
        turns += std::chrono::steady_clock::now() - started;
    }
    // Each iteration is one turn of two model calls.
    const double calls = 2.0 * static_cast<double>(state.iterations());
    state.counters["ms_per_model_call"] = turns.count() / calls;
    state.counters["engine_ms_per_call"] = (turns - floors).count() / calls;
    state.SetLabel(TURN_NAMES[turn]);
}

// The keyword search a turn's context makes, on its own: the part of the
// figures above that the search stands for (once per turn).
void BM_ContextIndexSearch(benchmark::State& state) {
    Fixture& f = fixture();
    const std::shared_ptr<Indexer> indexer = f.engine->indexer();
    const std::string project = f.engine->project_id().value_or("");
    for (auto _ : state) benchmark::DoNotOptimize(indexer->search(project, "where is handler_7_7 used?", 12));
}

// Stop while the reply streams, until busyChanged(false) arrives.
void BM_StopWhileStreaming(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto gate = std::make_shared<testing::Gate>();
        testing::ScriptedReply slow = testing::reply("a long answer that stalls midway");
        slow.stall = gate;
        f.server.push(slow);
        bool idle = false;
        bool chunk = false;
        const auto c1 = QObject::connect(f.engine.get(), &AgentEngine::busyChanged, [&](bool busy) { idle = !busy; });
        const auto c2 = QObject::connect(f.engine.get(), &AgentEngine::assistantChunk, [&] { chunk = true; });
        f.engine->send_user_message("stream something");
        if (!run_until([&] { return chunk; })) state.SkipWithError("no chunk");
        state.ResumeTiming();
        f.engine->stop();
        if (!run_until([&] { return idle; })) state.SkipWithError("the turn did not end");
        state.PauseTiming();
        gate->open();
        QObject::disconnect(c1);
        QObject::disconnect(c2);
        state.ResumeTiming();
    }
}

// ---------------------------------------------------------------- a distant server

struct DistantFixture {
    testing::ScriptedServer server;
    testing::TempDir project{"brenvik-bench-distant"};
    testing::TempDir data{"brenvik-bench-distant-data"};

    DistantFixture() {
        server.set_delay(std::chrono::milliseconds(100));
        std::ofstream(project.path() / "main.py") << "def main():\n    return 42\n";
    }

    std::unique_ptr<AgentEngine> engine(Database& db) { return make_engine(server.endpoint(), 0, db, project.path()); }
};

DistantFixture& distant_fixture() {
    static DistantFixture instance;
    return instance;
}

// A read_file call, then prose.
bool two_call_turn(DistantFixture& f, AgentEngine& engine) {
    f.server.push(testing::tool_call_text("read_file", {{"path", "main.py"}}));
    f.server.push("It returns 42.");
    bool idle = false;
    const auto connection = QObject::connect(&engine, &AgentEngine::busyChanged, [&](bool busy) { idle = !busy; });
    engine.send_user_message("what does main return?");
    const bool ended = run_until([&] { return idle; });
    QObject::disconnect(connection);
    return ended;
}

void BM_DistantServerTwoCallTurn(benchmark::State& state) {
    DistantFixture& f = distant_fixture();
    const bool later_run = state.range(0) == 1;
    std::unique_ptr<Database> kept;
    if (later_run) {
        kept = std::make_unique<Database>(f.data.path() / "studio.db");
        auto first = f.engine(*kept);
        if (!two_call_turn(f, *first)) state.SkipWithError("the first run did not end");
    }
    const std::size_t probes_before = f.server.probes().size();
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Database> fresh = later_run ? nullptr : std::make_unique<Database>(":memory:");
        Database& db = later_run ? *kept : *fresh;
        auto engine = f.engine(db);
        state.ResumeTiming();
        if (!two_call_turn(f, *engine)) state.SkipWithError("the turn did not end");
        state.PauseTiming();
        engine.reset();
        state.ResumeTiming();
    }
    state.counters["probes_per_turn"] =
        static_cast<double>(f.server.probes().size() - probes_before) / static_cast<double>(state.iterations());
}

// ---------------------------------------------------------------- small windows

// A 1 MB read_file, then prose, against a server that reports a small window
// and refuses any request over it. turn_ok is 1 when the turn ended with its
// reply and no error; request_tokens is the second request's estimate.
void BM_SmallWindowLargeRead(benchmark::State& state) {
    const std::int64_t window = state.range(0);
    testing::ScriptedServer server;
    server.set_window(window);
    server.set_route("GET /props", 200, "{\"n_ctx\":" + std::to_string(window) + "}");
    testing::TempDir project{"brenvik-bench-small-window"};
    {
        std::ofstream big(project.path() / "big.txt");
        for (int i = 1; big.tellp() < 1'000'000; ++i) big << "line " << i << " of the big file\n";
    }
    Database db(":memory:");
    const std::unique_ptr<AgentEngine> made = make_engine(server.endpoint(), 0, db, project.path());
    AgentEngine& engine = *made;
    int errors = 0;
    int replies = 0;
    QObject::connect(&engine, &AgentEngine::errorOccurred, [&] { ++errors; });
    QObject::connect(&engine, &AgentEngine::assistantMessage, [&](const QString& text) { replies += text == "Big."; });
    for (auto _ : state) {
        server.push(testing::tool_call_text("read_file", {{"path", "big.txt"}}));
        server.push("Big.");
        bool idle = false;
        const auto connection = QObject::connect(&engine, &AgentEngine::busyChanged, [&](bool busy) { idle = !busy; });
        engine.send_user_message("read big.txt");
        if (!run_until([&] { return idle; })) state.SkipWithError("the turn did not end");
        QObject::disconnect(connection);
    }
    const auto requests = server.requests();
    state.counters["turn_ok"] = errors == 0 && replies == static_cast<int>(state.iterations()) ? 1 : 0;
    if (requests.size() >= 2) {
        state.counters["request_tokens"] = static_cast<double>(RequestBudget::estimate_tokens(requests[1]["messages"]));
    }
}

// The CPU column counts every thread of the process (worker, event loop,
// scripted server): on a loaded machine it shows the work apart from the wait.
BENCHMARK(BM_EngineOverheadPerModelCall)
    ->ArgName("turn")
    ->DenseRange(READ, COLD)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ContextIndexSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StopWhileStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallWindowLargeRead)->ArgName("window")->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DistantServerTwoCallTurn)
    ->ArgName("later_run")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
