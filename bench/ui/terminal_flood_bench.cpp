// A terminal panel on screen while a command writes tens of megabytes as fast
// as it can: the longest stall of the GUI thread (the largest gap between
// ticks of a 2 ms timer), how many paints a second, and the throughput.
//   build/bench/ui_terminal_flood [megabytes]   (default 50; offscreen unless
//   QT_QPA_PLATFORM says otherwise, e.g. xcb under xvfb-run)

#include "ui/panels/terminal/terminal_panel.h"
#include "workspace/command_runner.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Flood {
    const char* name;
    std::string command;  // %1 is replaced by the byte count
};

struct Result {
    double seconds = 0;
    double longest_gap_ms = 0;
    double p99_gap_ms = 0;
    int paints = 0;
};

Result measure(brenvik::TerminalPanel& panel, brenvik::CommandRunner& runner, const QString& command) {
    panel.clear();
    std::vector<double> gaps;
    QElapsedTimer clock;
    QElapsedTimer since_tick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(2);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        gaps.push_back(static_cast<double>(since_tick.nsecsElapsed()) / 1e6);
        since_tick.restart();
    });
    bool done = false;
    const auto connection = QObject::connect(&runner, &brenvik::CommandRunner::finished, [&](int) { done = true; });

    const int paints_before = panel.flush_count();
    clock.start();
    since_tick.start();
    ticker.start();
    panel.run(command);
    while (!done || panel.has_pending_output()) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    ticker.stop();
    QObject::disconnect(connection);

    Result result;
    result.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    result.paints = panel.flush_count() - paints_before;
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) {
        result.longest_gap_ms = gaps.back();
        result.p99_gap_ms = gaps[gaps.size() * 99 / 100];
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const long megabytes = argc > 1 ? std::max(1L, std::atol(argv[1])) : 50L;
    const long bytes = megabytes * 1024 * 1024;

    brenvik::CommandRunner runner;
    {
        // Fonts and style are loaded once per process, by the window in the
        // application; only what the panel adds is timed.
        QPlainTextEdit warm_up;
        warm_up.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        warm_up.ensurePolished();
    }
    QElapsedTimer construction;
    construction.start();
    brenvik::TerminalPanel panel(&runner);
    std::printf("constructing the panel: %.2f ms\n", static_cast<double>(construction.nsecsElapsed()) / 1e6);
    panel.resize(1200, 400);
    panel.show();

    const Flood floods[] = {
        {"coloured lines",
         "yes \"$(printf '\\033[32mok\\033[0m \\033[1mbuild\\033[22m step with some plain text 0123456789')\" "
         "| head -c %1"},
        {"plain lines", "yes 'plain output line of a compiler or a test run, nothing special' | head -c %1"},
        {"one endless line", "head -c %1 /dev/zero | tr '\\0' x"},
    };
    std::printf("%-18s %8s %10s %8s %10s %12s %12s\n", "output", "MB", "seconds", "MB/s", "paints/s", "longest ms",
                "p99 gap ms");
    for (const Flood& flood : floods) {
        const QString command = QString::fromStdString(flood.command).arg(bytes);
        const Result r = measure(panel, runner, command);
        std::printf("%-18s %8ld %10.2f %8.1f %10.1f %12.1f %12.1f\n", flood.name, megabytes, r.seconds,
                    static_cast<double>(megabytes) / r.seconds, r.paints / r.seconds, r.longest_gap_ms, r.p99_gap_ms);
    }
    std::printf("scrollback after the last run: %d lines (limit %d)\n",
                static_cast<int>(panel.text().count(QLatin1Char('\n'))) + 1, panel.max_lines());
    return 0;
}
