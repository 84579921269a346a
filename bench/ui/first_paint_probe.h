#pragma once
// Shared by the two measured programs: reports "shown" on standard output when
// the first top-level window paints, then, after an idle pause, "rss <kB>"
// (resident memory) and quits. With BRENVIK_BENCH_GRAB set, the window is also
// saved as a PNG to that path.

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

inline long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

class FirstPaintProbe : public QObject {
public:
    explicit FirstPaintProbe(int idle_ms = 1500) : idle_ms_(idle_ms) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Paint) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget != nullptr && widget->isWindow()) {
                seen_ = true;
                std::printf("shown\n");
                std::fflush(stdout);
                QTimer::singleShot(idle_ms_, [widget] {
                    if (const char* grab = std::getenv("BRENVIK_BENCH_GRAB")) {
                        widget->grab().save(QString::fromLocal8Bit(grab));
                    }
                    std::printf("rss %ld\n", resident_kb());
                    std::fflush(stdout);
                    QCoreApplication::quit();
                });
            }
        }
        return false;
    }

private:
    int idle_ms_;
    bool seen_ = false;
};

}  // namespace bench
