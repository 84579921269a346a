#pragma once
// What the long-session soaks sample after each turn and how they report it:
// resident memory, split into anonymous memory (the heap and the stacks: what
// a leak grows) and pages of mapped files (the database is read through a map
// and grows with the history it holds), the part of the heap SQLite holds
// (its page cache fills up to the database's cache_size and stays), open
// descriptors and threads, as a CSV and a plot.

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

namespace soak {

struct Sample {
    int turn = 0;
    double rss_mb = 0;
    double anon_mb = 0;  // of rss_mb: anonymous pages
    double file_mb = 0;  // of rss_mb: pages of mapped files
    double sqlite_mb = 0;  // of anon_mb: SQLite's heap (see count_sqlite_memory)
    int fds = 0;
    int threads = 0;
    double turn_ms = 0;
    double extra = 0;  // a figure of the soak's own (named in the CSV)
};

// --turns N (default 500, at least one more than the warm-up) and --out DIR
// (default the current folder).
struct Options {
    int turns = 500;
    std::filesystem::path out = std::filesystem::current_path();
};

inline Options options(int argc, char** argv, int warm_up) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--turns") o.turns = std::max(warm_up + 1, std::atoi(argv[i + 1]));
        else if (flag == "--out") o.out = argv[i + 1];
    }
    o.out = std::filesystem::absolute(o.out);
    return o;
}

// Has SQLite count the heap it uses; call first thing, before any database
// is opened. Starting SQLite here keeps the count on (the database would
// switch it off while it still could).
inline void count_sqlite_memory() {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
    sqlite3_initialize();
}

// Runs the event loop until `done` holds; false when the limit passes first.
inline bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A number field of /proc/self/status ("Threads:", "RssAnon:" in kB), or -1.
inline long status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
    }
    return -1;
}

inline int open_fds() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The process as it stands after `turn`.
inline Sample sample(int turn) {
    Sample s;
    s.turn = turn;
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    s.rss_mb = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    s.anon_mb = static_cast<double>(status_field("RssAnon:")) / 1024.0;
    s.file_mb = static_cast<double>(status_field("RssFile:")) / 1024.0;
    s.sqlite_mb = static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
    s.fds = open_fds();
    s.threads = static_cast<int>(status_field("Threads:"));
    return s;
}

// Anonymous memory that is not SQLite's: what the verdicts judge.
inline double judged_mb(const Sample& s) { return s.anon_mb - s.sqlite_mb; }

// Judged memory in MB gained per turn after `warm_up` turns: the slope of a
// least-squares line through those samples.
inline double growth_per_turn(const std::vector<Sample>& samples, std::size_t warm_up) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = warm_up; i < samples.size(); ++i) {
        const double x = samples[i].turn, y = judged_mb(samples[i]);
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// Descriptors and threads: the most of the warm-up, and the most that any
// later stretch of `warm_up` turns comes back down to. Short-lived workers (a
// command's reader, the pruning thread) come and go, so a sample may catch
// one; a leak never goes away, and then the lowest count of some later
// stretch stays above the warm-up's highest.
struct Counts {
    int warm_fds = 0, warm_threads = 0, late_fds = 0, late_threads = 0;
    bool flat() const { return late_fds <= warm_fds && late_threads <= warm_threads; }
};

inline Counts counts(const std::vector<Sample>& samples, std::size_t warm_up) {
    Counts c;
    for (std::size_t i = 0; i < warm_up && i < samples.size(); ++i) {
        c.warm_fds = std::max(c.warm_fds, samples[i].fds);
        c.warm_threads = std::max(c.warm_threads, samples[i].threads);
    }
    for (std::size_t from = warm_up; from < samples.size(); from += warm_up) {
        const std::size_t to = std::min(samples.size(), from + warm_up);
        int low_fds = samples[from].fds, low_threads = samples[from].threads;
        for (std::size_t i = from; i < to; ++i) {
            low_fds = std::min(low_fds, samples[i].fds);
            low_threads = std::min(low_threads, samples[i].threads);
        }
        c.late_fds = std::max(c.late_fds, low_fds);
        c.late_threads = std::max(c.late_threads, low_threads);
    }
    return c;
}

// The names of the process's threads and the targets of its descriptors, to
// tell what stayed when the counts did not come down.
inline std::string threads_and_fds() {
    std::string out = "threads:";
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out += " " + name;
    }
    out += "\nfds:";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out += " " + std::filesystem::read_symlink(fd.path(), ec).string();
    }
    return out;
}

inline void write_csv(const std::filesystem::path& file, const std::vector<Sample>& samples, const char* extra_name) {
    std::ofstream out(file);
    out << "turn,rss_mb,anon_mb,sqlite_mb,file_mb,fds,threads," << extra_name << ",turn_ms\n";
    for (const Sample& s : samples) {
        out << s.turn << ',' << s.rss_mb << ',' << s.anon_mb << ',' << s.sqlite_mb << ',' << s.file_mb << ',' << s.fds
            << ',' << s.threads << ',' << s.extra << ',' << s.turn_ms << '\n';
    }
}

// Anonymous memory (blue) and all resident memory (light blue) on the left
// scale, descriptors and threads (orange and green) on the right one, over
// the turns; a line marks the end of the warm-up.
inline void write_plot(const std::filesystem::path& file, const std::vector<Sample>& samples, int warm_up,
                       const QString& title) {
    if (samples.empty()) return;
    const int w = 720, h = 360, left = 60, right = 60, top = 30, bottom = 40;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    double max_mb = 1;
    int max_count = 1;
    for (const Sample& s : samples) {
        max_mb = std::max(max_mb, s.rss_mb);
        max_count = std::max({max_count, s.fds, s.threads});
    }
    max_mb *= 1.1;
    max_count = max_count * 11 / 10 + 1;
    const double turns = std::max(1, samples.back().turn);
    const auto x = [&](int turn) { return left + (w - left - right) * turn / turns; };
    const auto y = [&](double v, double max) { return h - bottom - (h - top - bottom) * v / max; };
    p.setPen(Qt::gray);
    p.drawRect(left, top, w - left - right, h - top - bottom);
    p.drawLine(QPointF(x(warm_up), top), QPointF(x(warm_up), h - bottom));
    const auto line = [&](QColor colour, auto value, double max) {
        QPainterPath path;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const QPointF pt(x(samples[i].turn), y(value(samples[i]), max));
            i == 0 ? path.moveTo(pt) : path.lineTo(pt);
        }
        p.setPen(QPen(colour, 1.5));
        p.drawPath(path);
    };
    line(QColor(150, 190, 240), [](const Sample& s) { return s.rss_mb; }, max_mb);
    line(QColor(40, 90, 200), [](const Sample& s) { return s.anon_mb; }, max_mb);
    line(QColor(20, 40, 110), [](const Sample& s) { return judged_mb(s); }, max_mb);
    line(QColor(230, 130, 20), [](const Sample& s) { return double(s.fds); }, max_count);
    line(QColor(40, 160, 70), [](const Sample& s) { return double(s.threads); }, max_count);
    p.setPen(Qt::black);
    p.drawText(left, 14, title);
    p.drawText(left, 27, "MB: anonymous (blue; dark: without SQLite's cache), all resident (light)   fds / threads (right)");
    p.drawText(left - 50, top + 10, QString::number(max_mb, 'f', 0));
    p.drawText(left - 50, h - bottom, "0");
    p.drawText(w - right + 5, top + 10, QString::number(max_count));
    p.drawText(left, h - 12, "turn 0");
    p.drawText(w - right - 60, h - 12, QString("turn %1").arg(samples.back().turn));
    p.end();
    image.save(QString::fromStdString(file.string()), "PNG");
}

}  // namespace soak
