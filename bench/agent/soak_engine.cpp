// A long session against the scripted server: 500 turns (or --turns N) of
// tool calls, each approval answered yes at once, and a 1 MB file read every
// 50 turns. After each turn it samples resident memory, open descriptors,
// threads and the largest prompt of the turn against the budget, and at the
// end writes soak.csv and soak.png (into --out, default the current folder)
// and checks the database.
//
// Pass (exit 0) when, after the first 50 turns: anonymous memory outside
// SQLite grows by less than 20 MB (resident pages of the database file,
// which is read through a map and grows with the history, are no leak, nor
// is SQLite's page cache filling up to its bound), descriptors and
// threads stay flat (in every later stretch of 50 turns they come back down
// to the warm-up's highest count), every request fits its budget, and
// PRAGMA integrity_check says ok.
//
//   build/bench/soak_engine [--turns 500] [--out DIR]

#include "agent/agent_engine.h"
#include "agent/request_budget.h"
#include "common/scripted_server.h"
#include "common/soak_report.h"
#include "common/temp_dir.h"
#include "core/allocator.h"
#include "db/database.h"
#include "workspace/command_runner.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include <QGuiApplication>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace brenvik;
namespace fs = std::filesystem;

// Serves three purposes: the length of the warm-up, the length of a later stretch in the leak
// check, and, plus one, the lowest turn count accepted.
constexpr int kWarmUpTurns = 50;
constexpr double kMaxGrowthMb = 20.0;
// Goes both to the engine's settings and to the budget the requests are checked against; the two
// must agree or the check means nothing.
constexpr std::int64_t kWindow = 8192;

// Checks the file through a read-only connection of its own. "cannot open" stays the answer if
// opening, preparing or stepping fails, so a failure can't pass for "ok".
std::string integrity(const fs::path& db_path) {
    sqlite3* db = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            // A sound database gives the single row "ok"; otherwise the first row already names a
            // problem, so one step is enough. The text belongs to the statement and must be copied
            // before finalize.
            answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    // Closing is needed even after a failed open, which can still leave a handle behind; a null
    // one is ignored.
    sqlite3_close(db);
    return answer;
}

// The script of one turn: a few tool calls, then prose.
void script_turn(testing::ScriptedServer& server, int turn) {
    const std::string n = std::to_string(turn);
    // The notes cycle through 20 names, so from turn 20 on they are overwritten and the project
    // stops gaining files, which keeps its growth out of the memory figures.
    const std::string note = "notes/note" + std::to_string(turn % 20) + ".txt";
    server.push(testing::tool_call_text("write_file", {{"path", note}, {"content", "turn " + n + "\n"}}));
    server.push(testing::tool_call_text("run_command", {{"command", "echo step " + n}}));
    // An ordinary turn scripts four replies, every fifth turn five and every fiftieth six. In 500
    // turns that makes 100 rm commands and 10 reads of big.txt. The order of the pushes is the
    // order of the turn, with the prose last to end it.
    if (turn % 5 == 0) server.push(testing::tool_call_text("run_command", {{"command", "rm -rf scratch" + n}}));
    if (turn % 50 == 0) server.push(testing::tool_call_text("read_file", {{"path", "big.txt"}}));
    server.push(testing::tool_call_text("search_project", {{"query", "handler_" + std::to_string(turn % 30)}}));
    server.push("Turn " + n + " is done: the note is written and the command ran.");
}

}  // namespace

int main(int argc, char** argv) {
    soak::count_sqlite_memory();
    return_large_blocks_to_system();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const soak::Options options = soak::options(argc, argv, kWarmUpTurns);
    const int turns = options.turns;
    const fs::path out = options.out;

    testing::ScriptedServer server;
    testing::TempDir project{"brenvik-soak"};
    testing::TempDir data{"brenvik-soak-data"};
    fs::create_directories(project.path() / "src");
    for (int f = 0; f < 200; ++f) {
        std::ofstream(project.path() / "src" / ("mod" + std::to_string(f) + ".py"))
            << "def handler_" << f % 30 << "_" << f << "(request):\n    return request\n";
    }
    {
        std::ofstream big(project.path() / "big.txt");
        const std::string line(99, 'x');
        for (int i = 0; i < 10'000; ++i) big << line << '\n';  // 1 MB
    }
    const fs::path db_path = data.path() / "studio.db";
    Database db(db_path);
    Settings settings;
    settings.endpoint = server.endpoint();
    settings.model = "m";
    settings.context_window = kWindow;
    settings.autonomy_level = AutonomyLevel::SUGGEST;
    AgentCollaborators with;
    with.db = &db;
    with.project_service = std::make_shared<ProjectService>(&db, data.path() / "snapshots");
    with.command_runner = std::make_shared<CommandRunner>();
    with.indexer = std::make_shared<Indexer>(*with.project_service, &db);
    AgentEngine engine(settings, std::move(with));
    engine.set_project(QString::fromStdString(project.path().string()));
    engine.wait_for_indexing();
    engine.set_session(db.create_session().id);

    int approvals = 0;
    QObject::connect(&engine, &AgentEngine::approvalRequested, [&](const QString&, const ApprovalReply& reply) {
        ++approvals;
        reply(true);
    });
    bool idle = true;
    QObject::connect(&engine, &AgentEngine::busyChanged, [&](bool busy) { idle = !busy; });

    const std::int64_t budget = RequestBudget::prompt_budget(kWindow, 0);
    std::vector<soak::Sample> samples;
    int over_budget = 0;
    for (int turn = 1; turn <= turns; ++turn) {
        script_turn(server, turn);
        const auto start = std::chrono::steady_clock::now();
        idle = false;
        engine.send_user_message(QString("Step %1: write the note, run the step, and report.").arg(turn));
        if (!soak::run_until([&] { return idle; })) {
            std::cerr << "turn " << turn << " did not end\n";
            return 1;
        }
        const double turn_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::int64_t prompt_tokens = 0;  // the largest request of the turn
        for (const auto& body : server.take_requests()) {
            const std::int64_t tokens = RequestBudget::estimate_tokens(body["messages"]);
            prompt_tokens = std::max(prompt_tokens, tokens);
            if (tokens > budget) ++over_budget;
        }
        soak::Sample s = soak::sample(turn);
        s.turn_ms = turn_ms;
        s.extra = static_cast<double>(prompt_tokens);
        samples.push_back(s);
        if (turn % 50 == 0) {
            std::printf("turn %4d  rss %.1f MB (anonymous %.1f, SQLite %.1f, files %.1f)  fds %d  threads %d  prompt %lld/%lld tokens"
                        "  %.1f ms\n",
                        turn, s.rss_mb, s.anon_mb, s.sqlite_mb, s.file_mb, s.fds, s.threads, static_cast<long long>(prompt_tokens),
                        static_cast<long long>(budget), s.turn_ms);
            std::fflush(stdout);
        }
    }

    fs::create_directories(out);
    soak::write_csv(out / "soak.csv", samples, "prompt_tokens");
    soak::write_plot(out / "soak.png", samples, kWarmUpTurns, "The engine over a long session");

    const soak::Sample& warm = samples[kWarmUpTurns - 1];
    double peak_after = 0;
    for (std::size_t i = kWarmUpTurns; i < samples.size(); ++i) peak_after = std::max(peak_after, soak::judged_mb(samples[i]));
    const double growth = peak_after - soak::judged_mb(warm);
    const soak::Counts counts = soak::counts(samples, kWarmUpTurns);
    if (!counts.flat()) std::printf("%s\n", soak::threads_and_fds().c_str());
    const std::string check = integrity(db_path);
    const bool ok = growth < kMaxGrowthMb && counts.flat() && over_budget == 0 && check == "ok";
    std::printf("turns %d, approvals %d, requests over budget %d\n", turns, approvals, over_budget);
    std::printf("anonymous memory outside SQLite after warm-up: %.1f MB -> peak %.1f MB (growth %.1f MB, limit %.0f;"
                " %.4f MB a turn); SQLite %.1f -> %.1f MB; all resident %.1f -> %.1f MB\n",
                soak::judged_mb(warm), peak_after, growth, kMaxGrowthMb, soak::growth_per_turn(samples, kWarmUpTurns),
                warm.sqlite_mb, samples.back().sqlite_mb, warm.rss_mb, samples.back().rss_mb);
    std::printf("fds: most %d in warm-up, later stretches come down to %d; threads: most %d in warm-up, later %d;"
                " integrity_check: %s\n",
                counts.warm_fds, counts.late_fds, counts.warm_threads, counts.late_threads, check.c_str());
    std::printf("wrote %s and %s\n%s\n", (out / "soak.csv").c_str(), (out / "soak.png").c_str(),
                ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
