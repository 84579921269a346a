// Time from set_diffs to a painted diff for a 10,000-line file with 300
// changed places, offscreen:
//   QT_QPA_PLATFORM=offscreen build/bench/ui_diff_viewer_bench [runs]

#include "ui/panels/diff/diff_text_view.h"
#include "ui/panels/diff/diff_viewer.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 10,000 lines of code-like text; the change alters one or two lines (and
// inserts one every third time) at 300 evenly spread places.
brenvik::FileDiff big_change() {
    brenvik::FileDiff diff;
    diff.path = "src/big_module.cpp";
    for (int i = 0; i < 10000; ++i) {
        const std::string line = "    int value_" + std::to_string(i) + " = compute(" + std::to_string(i % 97) +
                                 ", \"text\");  // line " + std::to_string(i) + "\n";
        diff.old_text += line;
        if (i % 33 == 5 && i / 33 < 300) {
            diff.new_text += "    long value_" + std::to_string(i) + " = compute_fast(" + std::to_string(i % 97) +
                             ", \"text\");  // line " + std::to_string(i) + "\n";
            if (i % 3 == 0) diff.new_text += "    check(value_" + std::to_string(i) + ");\n";
        } else {
            diff.new_text += line;
        }
    }
    return diff;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin when QApplication is constructed, so the default has to be in
    // the environment before that. A value already set wins.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // Text that atoi cannot read gives 0, which is raised to 1, so the statistics below have at
    // least one sample to index.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const brenvik::FileDiff diff = big_change();

    brenvik::DiffViewer viewer;
    viewer.resize(1400, 900);
    viewer.show();
    // Handles the events from showing the window now, so they don't count towards the first run.
    QApplication::processEvents();

    std::vector<double> ms;
    std::size_t hunks = 0;
    for (int r = 0; r < runs; ++r) {
        // Each run starts from an emptied viewer, with the clearing and its events kept outside
        // the timer.
        viewer.set_diffs({});
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        viewer.set_diffs({diff});
        viewer.text_view()->viewport()->repaint();  // the first paint, synchronously
        ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        hunks = viewer.text_view()->review()->hunks().size();
        QApplication::processEvents();
    }
    // Sorted order gives best, median and worst by position: 9 runs take index 4 as the median, 4
    // runs take index 2, the upper of the middle two.
    std::sort(ms.begin(), ms.end());
    std::printf("diff of 10,000 lines, %zu hunks, %d rows: median %.1f ms, best %.1f ms, worst %.1f ms (%d runs)\n",
                hunks, viewer.text_view()->row_count(), ms[ms.size() / 2], ms.front(), ms.back(), runs);
    return 0;
}
