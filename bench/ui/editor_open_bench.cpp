// Opening large files in the editor while the window must stay responsive:
// for each file, the longest stall of the GUI thread (the largest gap between
// ticks of a 1 ms timer) from the open until the text is shown and painted,
// and again while the view jumps to the end of the file and back (where a
// long line is laid out). The goal: no stall over 100 ms.
//
//   source-1MB     1 MB of C++ in 100-byte lines (editable, highlighted)
//   one-line-1MB   1 MB of minified JavaScript on one line (editable)
//   one-line-5MB   5 MB of minified JavaScript on one line (read-only view)
//   lines-20MB     20 MB of log lines (read-only view, with progress)
//   lines-200MB    200 MB of log lines (the first 64 MB shown)
//
//   build/bench/ui_editor_open_bench [runs] [file]   (default 3 runs of every
//   file; offscreen unless QT_QPA_PLATFORM says otherwise)

#include "common/bench_dir.h"
#include "ui/panels/editor/editor_panel.h"
#include "ui/panels/editor/editor_tab.h"
#include "workspace/project_service.h"

#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using brenvik::EditorPanel;
using brenvik::EditorTab;

struct Case {
    const char* name;
    const char* file;
    std::function<void(std::ofstream&)> write;
};

void one_line(std::ofstream& out, std::size_t bytes) {
    const std::string unit = "var a=function(b,c){return b+c*2};if(x){y=\"str\";}/*c*/";
    for (std::size_t n = 0; n < bytes; n += unit.size()) out << unit;
}

void lines(std::ofstream& out, std::size_t bytes, const std::string& line) {
    for (std::size_t n = 0; n < bytes; n += line.size()) out << line;
}

// The largest gap between ticks while `step` runs, and after it until `done`.
double longest_stall_ms(const std::function<void()>& step, const std::function<bool()>& done) {
    std::vector<double> gaps;
    QElapsedTimer since_tick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        gaps.push_back(static_cast<double>(since_tick.nsecsElapsed()) / 1e6);
        since_tick.restart();
    });
    since_tick.start();
    ticker.start();
    QTimer::singleShot(0, step);
    QElapsedTimer limit;
    limit.start();
    // The step itself runs in the loop; then wait for the result and a little
    // longer for work left to idle time (styling, paints).
    QElapsedTimer settle;
    bool settled = false;
    while (limit.elapsed() < 120000) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!settled && gaps.size() > 2 && done()) {
            settled = true;
            settle.start();
        }
        if (settled && settle.elapsed() > 300) break;
    }
    ticker.stop();
    return gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
}

bool loaded(const EditorPanel& panel, const QString& path) {
    EditorTab* tab = panel.tab_for(path);
    if (tab == nullptr || tab->editor()->length() == 0) return false;
    const auto* progress = tab->findChild<QProgressBar*>();
    return progress == nullptr || !progress->isVisible();
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::filesystem::path dir = make_bench_dir();
    const std::string source = "    int value_" + std::string(60, 'x') + " = compute(alpha, beta); // note\n";
    const std::string log = "2024-05-01T12:00:00Z INFO request handled path=/api/items status=200 ms=12.5 id=abcdef\n";
    const Case cases[] = {
        {"source-1MB", "big.cpp", [&](std::ofstream& out) { lines(out, 990'000, source); }},
        {"one-line-1MB", "app.min.js", [](std::ofstream& out) { one_line(out, 990'000); }},
        {"one-line-5MB", "bundle.min.js", [](std::ofstream& out) { one_line(out, 5'000'000); }},
        {"lines-20MB", "run.log", [&](std::ofstream& out) { lines(out, 20'000'000, log); }},
        {"lines-200MB", "huge.log", [&](std::ofstream& out) { lines(out, 200'000'000, log); }},
    };
    for (const Case& c : cases) {
        if (!only.empty() && only != c.name) continue;
        std::ofstream out(dir / c.file, std::ios::binary);
        c.write(out);
    }
    brenvik::ProjectService service(nullptr, dir / ".snapshots");
    service.open_project(dir.string());

    std::printf("%-14s %16s %16s\n", "file", "open stall ms", "scroll stall ms");
    bool ok = true;
    for (const Case& c : cases) {
        if (!only.empty() && only != c.name) continue;
        double open_worst = 0;
        double scroll_worst = 0;
        for (int run = 0; run < runs; ++run) {
            EditorPanel panel(&service);
            panel.resize(1000, 700);
            panel.show();
            const QString path = QString::fromLatin1(c.file);
            open_worst = std::max(open_worst, longest_stall_ms([&] { panel.open_file(path); },
                                                               [&] { return loaded(panel, path); }));
            QsciScintilla* editor = panel.tab_for(path)->editor();
            scroll_worst = std::max(scroll_worst, longest_stall_ms(
                                                      [&] {
                                                          editor->SendScintilla(QsciScintilla::SCI_DOCUMENTEND);
                                                          editor->repaint();
                                                          editor->SendScintilla(QsciScintilla::SCI_DOCUMENTSTART);
                                                          editor->repaint();
                                                      },
                                                      [] { return true; }));
        }
        ok = ok && open_worst <= 100 && scroll_worst <= 100;
        std::printf("%-14s %16.1f %16.1f\n", c.name, open_worst, scroll_worst);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    std::printf("%s (goal: no stall over 100 ms)\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
