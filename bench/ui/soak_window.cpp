// The window over one long chat: the application as it starts (its own
// settings, database and services on a private home folder), offscreen,
// against the scripted server, for 500 turns (or --turns N) typed into the
// chat panel. Each turn writes a note, reads a file and searches the project
// through the agent, then answers in Markdown with a code block. After each
// turn it samples resident and anonymous memory, descriptors and threads,
// and at the end writes soak_window.csv and soak_window.png (into --out,
// default the current folder).
//
// Pass (exit 0) when, after the first 50 turns, anonymous memory outside
// SQLite's page cache grows by at most 0.05 MB a turn (the slope of a
// least-squares line) and descriptors and threads stay flat.
//
//   build/bench/ui_soak_window [--turns 500] [--out DIR]

#include "agent/agent_engine.h"
#include "app/window/brenvik_studio_app.h"
#include "common/scripted_server.h"
#include "common/soak_report.h"
#include "common/temp_dir.h"
#include "core/allocator.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace brenvik;
namespace fs = std::filesystem;

constexpr int kWarmUpTurns = 50;
constexpr double kMaxGrowthPerTurnMb = 0.05;

void script_turn(testing::ScriptedServer& server, int turn) {
    const std::string n = std::to_string(turn);
    server.push(testing::tool_call_text("write_file", {{"path", "notes/note" + std::to_string(turn % 20) + ".md"},
                                                       {"content", "# Turn " + n + "\n\nWritten by the agent.\n"}},
                                        "I will write the note first."));
    server.push(testing::tool_call_text("read_file", {{"path", "src/mod" + std::to_string(turn % 50) + ".py"}},
                                        "Now the module it describes."));
    server.push(testing::tool_call_text("search_project", {{"query", "handler_" + std::to_string(turn % 30)}},
                                        "And where the handler is used."));
    server.push("Turn " + n + " is done. The note is written, and the handler is used here:\n\n```python\ndef handler_" +
                std::to_string(turn % 30) + "(request):\n    return request\n```\n\nNothing else needs a change.");
}

// Types the request into the chat's input and presses Enter, as a user would.
void send(QPlainTextEdit* input, const QString& text) {
    input->setFocus();
    input->setPlainText(text);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(input, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(input, &release);
}

}  // namespace

int main(int argc, char** argv) {
    soak::count_sqlite_memory();
    return_large_blocks_to_system();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const soak::Options options = soak::options(argc, argv, kWarmUpTurns);
    const int turns = options.turns;
    const fs::path out = options.out;

    testing::TempDir home{"brenvik-soak-window-home"};
    testing::TempDir project{"brenvik-soak-window-project"};
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    fs::create_directories(project.path() / "src");
    for (int f = 0; f < 50; ++f) {
        std::ofstream(project.path() / "src" / ("mod" + std::to_string(f) + ".py"))
            << "def handler_" << f % 30 << "_" << f << "(request):\n    \"\"\"Answers one request.\"\"\"\n    return request\n";
    }

    testing::ScriptedServer server;
    {
        const Paths paths = resolve_data_paths();
        Settings settings;
        settings.endpoint = server.endpoint();
        settings.model = "m";
        settings.context_window = 32768;
        settings.autonomy_level = AutonomyLevel::FULL_AGENT;
        settings.save(paths);
    }

    BrenvikStudioApp app(argc, argv);
    app.startup_project = QString::fromStdString(project.path().string());
    std::vector<soak::Sample> samples;
    bool failed = false;
    QTimer::singleShot(0, [&] {
        MainWindow& window = *app.window;
        AgentEngine* engine = app.agent.engine.get();
        auto* input = window.chat_panel()->findChild<QPlainTextEdit*>(QStringLiteral("ChatInput"));
        if (engine == nullptr || input == nullptr || !soak::run_until([&] { return window.current_project().has_value(); })) {
            std::fprintf(stderr, "the window did not come up with its engine, chat and project\n");
            failed = true;
            QCoreApplication::quit();
            return;
        }
        bool idle = true;
        // Queued like the chat panel's own connection, so that the panel has seen the end too.
        QObject::connect(engine, &AgentEngine::busyChanged, &window, [&](bool busy) { idle = !busy; });
        for (int turn = 1; turn <= turns && !failed; ++turn) {
            script_turn(server, turn);
            const auto start = std::chrono::steady_clock::now();
            idle = false;
            send(input, QString("Step %1: write the note, read the module and find the handler.").arg(turn));
            if (!soak::run_until([&] { return idle; })) {
                std::fprintf(stderr, "turn %d did not end (modal %s, input \"%s\", busy %d)\n", turn,
                             QApplication::activeModalWidget() ? QApplication::activeModalWidget()->metaObject()->className() : "none",
                             input->toPlainText().toUtf8().constData(), engine->is_busy());
                failed = true;
                break;
            }
            // What the turn left for later (layouts, deferred deletions) is done before the sample.
            soak::run_until([] { return false; }, std::chrono::seconds(0));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            server.take_requests();
            soak::Sample s = soak::sample(turn);
            s.turn_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            samples.push_back(s);
            if (turn % 50 == 0) {
                std::printf("turn %4d  rss %.1f MB (anonymous %.1f)  fds %d  threads %d  %.1f ms\n", turn, s.rss_mb,
                            s.anon_mb, s.fds, s.threads, s.turn_ms);
                std::fflush(stdout);
            }
        }
        window.close();
        QCoreApplication::quit();
    });
    app.run();
    if (failed || static_cast<int>(samples.size()) < turns) return 1;

    fs::create_directories(out);
    soak::write_csv(out / "soak_window.csv", samples, "unused");
    soak::write_plot(out / "soak_window.png", samples, kWarmUpTurns, "The window over one long chat");

    const double per_turn = soak::growth_per_turn(samples, kWarmUpTurns);
    const soak::Counts counts = soak::counts(samples, kWarmUpTurns);
    if (!counts.flat()) std::printf("%s\n", soak::threads_and_fds().c_str());
    const soak::Sample& warm = samples[kWarmUpTurns - 1];
    const bool ok = per_turn <= kMaxGrowthPerTurnMb && counts.flat();
    std::printf("anonymous memory outside SQLite: %.1f MB after warm-up -> %.1f MB at turn %d: %.4f MB a turn"
                " (limit %.2f); SQLite %.1f -> %.1f MB; all anonymous %.1f -> %.1f MB; all resident %.1f -> %.1f MB\n",
                soak::judged_mb(warm), soak::judged_mb(samples.back()), samples.back().turn, per_turn,
                kMaxGrowthPerTurnMb, warm.sqlite_mb, samples.back().sqlite_mb, warm.anon_mb, samples.back().anon_mb,
                warm.rss_mb, samples.back().rss_mb);
    std::printf("fds: most %d in warm-up, later stretches come down to %d; threads: most %d in warm-up, later %d\n",
                counts.warm_fds, counts.late_fds, counts.warm_threads, counts.late_threads);
    std::printf("wrote %s and %s\n%s\n", (out / "soak_window.csv").c_str(), (out / "soak_window.png").c_str(),
                ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
