// The chat panel under load, offscreen:
//   QT_QPA_PLATFORM=offscreen [CHAT_BENCH_STYLE=assets/styles.qss] [CHAT_BENCH_TRACE=1]
//     build/bench/ui_chat_panel_bench [chunks]
// 1. A reply of about 400 KB with 200 code blocks streamed in `chunks`
//    pieces, one every 5 ms (200 a second): the longest single stall of the
//    GUI thread (busy without a millisecond's rest) and its CPU share, next
//    to a naive view that lays out the whole message again on every chunk
//    (run on the first 200 chunks only, it grows quadratically).
//    CHAT_BENCH_TRACE=1 also lists what the longest stretches of the stream
//    were made of: the events handled and the widgets painted, when each
//    began, and the page faults and preemptions that fell into it.
// 2. Opening a stored session of 2,000 messages: time to the first paint.

#include "agent/agent_engine.h"
#include "db/database.h"
#include "ui/panels/chat/chat_panel.h"
#include "ui/panels/chat/markdown_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMetaEnum>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <time.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

QString long_reply() {
    QString text;
    for (int i = 0; i < 200; ++i) {
        text += QString("## Step %1\n\n").arg(i);
        for (int p = 0; p < 16; ++p) text += QString("Sentence %1 of the explanation, with `code` and **bold**. ").arg(p);
        text += "\n\n- first point\n- second point\n\n```cpp\n";
        for (int l = 0; l < 30; ++l) text += QString("int value_%1 = compute(%2, \"text\");  // line\n").arg(l).arg(i);
        text += "```\n\n";
    }
    return text;
}

struct Figures {
    double longest_ms = 0;      // wall time of the longest single pass of the event loop
    double longest_cpu_ms = 0;  // the most CPU time of a single pass
    int over_frame = 0;         // stretches longer than a 16 ms frame
    int over_frame_cpu = 0;     // stretches that used more than 16 ms of CPU (a loaded machine stretches the wall time)
    double cpu_share = 0;
    double first_tenth_ms = 0;  // GUI-thread CPU per chunk over the first tenth of the stream
    double last_tenth_ms = 0;   // and over the last tenth
    int paints = 0;             // paints of the window (update requests)
    double paint_cpu_ms = 0;    // and the CPU time they took
};

void print(const Figures& f) {
    std::printf("longest stall %.1f ms (%.1f ms CPU), %d stalls over 16 ms (%d over 16 ms of CPU), GUI CPU %.0f%% of "
                "a core, GUI CPU per chunk %.2f ms over the first tenth, %.2f ms over the last\n",
                f.longest_ms, f.longest_cpu_ms, f.over_frame, f.over_frame_cpu, 100 * f.cpu_share, f.first_tenth_ms,
                f.last_tenth_ms);
    if (f.paints > 0) {
        std::printf("  %d paints, %.2f ms CPU each on average\n", f.paints, f.paint_cpu_ms / f.paints);
    }
}

// Resident memory of this process.
double resident_mb() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// CPU time of the calling thread: on a loaded machine the wall clock also
// counts the time the thread waited for a core.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Page faults and preemptions of the calling thread so far: a stretch that
// waited for the disk or for a core is the machine's doing, not the panel's.
struct Interruptions {
    long major_faults = 0;
    long minor_faults = 0;
    long preempted = 0;
};

Interruptions interruptions() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_majflt, usage.ru_minflt, usage.ru_nivcsw};
}

// One event, or one widget's paint, and the CPU time it took.
struct Traced {
    QString what;
    double cpu_ms = 0;
};

// A busy stretch of the GUI thread as traced: its CPU time and what it did.
struct Stretch {
    double at_ms = 0;  // when it began, from the start of the timing
    double cpu_ms = 0;
    Interruptions interrupted;  // during it
    std::vector<Traced> parts;
};

QString name_of(const QObject* object) {
    QString name = QString::fromLatin1(object->metaObject()->className());
    if (!object->objectName().isEmpty()) name += '#' + object->objectName();
    return name;
}

QString describe(const QObject* receiver, const QEvent* event) {
    const char* type = QMetaEnum::fromType<QEvent::Type>().valueToKey(event->type());
    QString name = name_of(receiver);
    // Qt's own parts (a scroll area's viewport) are told by what they belong to.
    if (receiver->objectName().startsWith(QLatin1String("qt_")) && receiver->parent() != nullptr) {
        name += QStringLiteral(" of ") + name_of(receiver->parent());
    }
    return name + ' ' + (type != nullptr ? QString::fromLatin1(type) : QString::number(event->type()));
}

// The application, timing the work of the GUI thread: every event it
// handles at the top level, joined into one busy stretch with the next when
// less than a millisecond of idle time lies between them. The longest
// stretch is the longest stall the user sees.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    static constexpr std::size_t TRACED_STRETCHES = 5;
    static constexpr double TRACED_MS = 0.3;  // shorter parts are left out

    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0 || !timing_) {
            const bool paint = tracing_ && timing_ && event->type() == QEvent::Paint;
            const double paint_start = paint ? thread_cpu_ms() : 0;
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            const double paint_ms = paint ? thread_cpu_ms() - paint_start : 0;
            if (paint_ms >= TRACED_MS) paints_.push_back({QStringLiteral("  ") + describe(receiver, event), paint_ms});
            return handled;
        }
        const qint64 start = clock_.nsecsElapsed();
        if (start - last_end_ > 1'000'000) {
            stretch_start_ = start;
            stretch_cpu_ = thread_cpu_ms();
            counted_ = false;
            counted_cpu_ = false;
            keep(std::exchange(stretch_, Stretch{}));
            stretch_.at_ms = static_cast<double>(start) / 1e6;
            stretch_interruptions_ = tracing_ ? interruptions() : Interruptions{};
        }
        const double event_start = thread_cpu_ms();
        const bool window_paint = event->type() == QEvent::UpdateRequest;
        const QString what = tracing_ ? describe(receiver, event) : QString();
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        last_end_ = clock_.nsecsElapsed();
        if (tracing_) {
            stretch_.cpu_ms = thread_cpu_ms() - stretch_cpu_;
            const Interruptions now = interruptions();
            stretch_.interrupted = {now.major_faults - stretch_interruptions_.major_faults,
                                    now.minor_faults - stretch_interruptions_.minor_faults,
                                    now.preempted - stretch_interruptions_.preempted};
            stretch_.parts.push_back({what, thread_cpu_ms() - event_start});
            stretch_.parts.insert(stretch_.parts.end(), paints_.begin(), paints_.end());
            paints_.clear();
        }
        const double stretch_ms = static_cast<double>(last_end_ - stretch_start_) / 1e6;
        if (window_paint) {
            ++figures_.paints;
            figures_.paint_cpu_ms += thread_cpu_ms() - event_start;
        }
        figures_.longest_ms = std::max(figures_.longest_ms, stretch_ms);
        figures_.longest_cpu_ms = std::max(figures_.longest_cpu_ms, thread_cpu_ms() - stretch_cpu_);
        const double stretch_cpu_ms = thread_cpu_ms() - stretch_cpu_;
        if (stretch_ms > 16.0 && !counted_) {
            ++figures_.over_frame;
            counted_ = true;
        }
        if (stretch_cpu_ms > 16.0 && !counted_cpu_) {
            ++figures_.over_frame_cpu;
            counted_cpu_ = true;
        }
        return handled;
    }

    void start_timing(bool trace = false) {
        figures_ = Figures{};
        longest_.clear();
        stretch_ = Stretch{};
        tracing_ = trace;
        clock_.start();
        last_end_ = -1'000'000'000;
        timing_ = true;
    }
    Figures stop_timing() {
        timing_ = false;
        keep(std::exchange(stretch_, Stretch{}));
        return figures_;
    }
    // The longest stretches traced, longest first.
    const std::vector<Stretch>& longest() const { return longest_; }

private:
    void keep(Stretch stretch) {
        if (!tracing_ || stretch.parts.empty()) return;
        const auto longer = [](const Stretch& a, const Stretch& b) { return a.cpu_ms > b.cpu_ms; };
        longest_.insert(std::upper_bound(longest_.begin(), longest_.end(), stretch, longer), std::move(stretch));
        if (longest_.size() > TRACED_STRETCHES) longest_.pop_back();
    }

    QElapsedTimer clock_;
    Figures figures_;
    qint64 stretch_start_ = 0;
    qint64 last_end_ = 0;
    double stretch_cpu_ = 0;
    int depth_ = 0;
    bool timing_ = false;
    bool counted_ = false;
    bool counted_cpu_ = false;
    bool tracing_ = false;
    Stretch stretch_;                      // the stretch going on
    Interruptions stretch_interruptions_;  // at its start
    std::vector<Traced> paints_;           // widgets painted by the event being handled
    std::vector<Stretch> longest_;
};

// Feeds `pieces` through `feed` from a 5 ms timer (200 a second) in the
// application's event loop and times the GUI thread meanwhile.
Figures stream(TimedApplication& app, const QStringList& pieces, const std::function<void(const QString&)>& feed,
               bool trace = false) {
    QEventLoop loop;
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    feeder.setInterval(5);
    const int tenth = std::max<int>(1, static_cast<int>(pieces.size() / 10));
    QElapsedTimer wall;
    double cpu_start = 0;
    double cpu_at_tenth = 0;
    double cpu_before_last_tenth = 0;
    double cpu_end = 0;
    qint64 wall_end = 0;
    int fed = 0;
    QObject::connect(&feeder, &QTimer::timeout, &loop, [&] {
        if (fed == tenth) cpu_at_tenth = thread_cpu_ms();
        if (fed == pieces.size() - tenth) cpu_before_last_tenth = thread_cpu_ms();
        if (fed < pieces.size()) {
            feed(pieces[fed++]);
            return;
        }
        cpu_end = thread_cpu_ms();
        wall_end = wall.elapsed();
        feeder.stop();
        QTimer::singleShot(500, &loop, &QEventLoop::quit);  // the last flush and paint
    });
    wall.start();
    cpu_start = thread_cpu_ms();
    app.start_timing(trace);
    feeder.start();
    loop.exec();
    Figures f = app.stop_timing();
    f.cpu_share = (cpu_end - cpu_start) / static_cast<double>(std::max<qint64>(1, wall_end));
    f.first_tenth_ms = (cpu_at_tenth - cpu_start) / tenth;
    f.last_tenth_ms = (cpu_end - cpu_before_last_tenth) / tenth;
    return f;
}

// A short conversation, saved as a picture for a look at the panel
// (CHAT_BENCH_SHOT=file.png).
void save_demo(brenvik::AgentEngine& engine, brenvik::ChatPanel& panel, const QString& picture) {
    emit engine.busyChanged(true);
    emit engine.statusChanged(QString::fromUtf8("Thinking\xE2\x80\xA6"));
    emit engine.budgetChanged(3140, 8192);
    emit engine.toolCallStarted(QVariantMap{{"id", "c1"},
                                            {"name", "read_file"},
                                            {"arguments", QVariantMap{{"path", "src/main.cpp"}}},
                                            {"status", "ok"}});
    const QString reply =
        "## What changed\n\nThe parser now reads **fenced** blocks; see [the notes](https://example.org/notes) "
        "and `parse()`.\n\n```python\ndef parse(text):  # one pass\n    return [line for line in text if line]\n"
        "```\n\n```cpp\n#include <vector>\nint count(const std::vector<int>& v) { return v.size(); }  // size\n```\n";
    emit engine.assistantChunk(reply);
    emit engine.assistantMessage(reply);
    emit engine.busyChanged(false);
    panel.show_turn_changes(1, 0, {"src/parser.py", "src/count.cpp"});
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    panel.grab().save(picture);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // figures appear as they are measured
    TimedApplication app(argc, argv);
    // The application's theme (CHAT_BENCH_STYLE=assets/styles.qss): style
    // sheets make polishing and painting dearer.
    if (const char* path = std::getenv("CHAT_BENCH_STYLE")) {
        QFile style(QString::fromLocal8Bit(path));
        if (!style.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", path);
            return 1;
        }
        app.setStyleSheet(QString::fromUtf8(style.readAll()));
    }
    const int chunks = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;

    const auto db_path = std::filesystem::temp_directory_path() / ("chat-bench-" + std::to_string(::getpid()) + ".db");
    {
        brenvik::Database db(db_path);
        brenvik::AgentCollaborators with;
        with.db = &db;
        brenvik::AgentEngine engine(brenvik::Settings{}, with);
        brenvik::ChatPanel panel(&engine, &db);
        panel.resize(800, 900);
        panel.show();
        QApplication::processEvents();
        if (const char* picture = std::getenv("CHAT_BENCH_SHOT")) {
            save_demo(engine, panel, QString::fromLocal8Bit(picture));
            engine.shutdown();
            std::filesystem::remove(db_path);
            return 0;
        }

        const QString reply = long_reply();
        QStringList pieces;
        const int size = static_cast<int>(reply.size() / chunks) + 1;
        for (int i = 0; i < reply.size(); i += size) pieces << reply.mid(i, size);

        const bool trace = std::getenv("CHAT_BENCH_TRACE") != nullptr;
        const Figures panel_figures =
            stream(app, pieces, [&](const QString& p) { emit engine.assistantChunk(p); }, trace);
        emit engine.assistantMessage(reply);
        std::printf("stream of %lld KB in %lld chunks: ", static_cast<long long>(reply.size() / 1024),
                    static_cast<long long>(pieces.size()));
        print(panel_figures);
        for (const Stretch& stretch : app.longest()) {
            std::printf("  stretch of %.1f ms CPU at %.0f ms (page faults %ld major, %ld minor; preempted %ld times):\n",
                        stretch.cpu_ms, stretch.at_ms, stretch.interrupted.major_faults,
                        stretch.interrupted.minor_faults, stretch.interrupted.preempted);
            for (const Traced& part : stretch.parts) {
                if (part.cpu_ms >= TimedApplication::TRACED_MS) {
                    std::printf("    %5.1f ms  %s\n", part.cpu_ms, qPrintable(part.what));
                }
            }
        }

        brenvik::MarkdownView naive;
        naive.resize(800, 900);
        naive.show();
        QString so_far;
        const QStringList first = pieces.mid(0, 200);
        const Figures naive_figures = stream(app, first, [&](const QString& p) {
            so_far += p;
            naive.clear();
            naive.append_markdown(so_far);
        });
        std::printf("naive whole-message re-render, first %lld chunks: ", static_cast<long long>(first.size()));
        print(naive_figures);

        brenvik::Session session = db.create_session();
        long long text_bytes = 0;
        for (int i = 0; i < 2000; ++i) {
            brenvik::Message m;
            m.session_id = session.id;
            m.role = i % 2 == 0 ? brenvik::MessageRole::USER : brenvik::MessageRole::ASSISTANT;
            m.content = pieces.value(i % pieces.size()).toStdString() + "\n\nSome **text** here.";
            m.created_at = 1000.0 + i;
            text_bytes += static_cast<long long>(m.content.size());
            db.add_message(m);
        }
        // Measured over an empty panel: the streamed reply is gone first.
        panel.load_session(QString::fromStdString(db.create_session().id));
        naive.clear();
        QApplication::processEvents();
        const double before_mb = resident_mb();
        QElapsedTimer open;
        open.start();
        panel.load_session(QString::fromStdString(session.id));
        panel.repaint();
        const double open_ms = static_cast<double>(open.nsecsElapsed()) / 1e6;
        QApplication::processEvents();
        std::printf("session of 2,000 messages (%lld KB of text): open and first paint %.1f ms, "
                    "memory %+.1f MB over the empty panel\n",
                    text_bytes / 1024, open_ms, resident_mb() - before_mb);
        QElapsedTimer all;
        all.start();
        while (panel.pending_count() > 0) panel.show_earlier();
        panel.repaint();
        std::printf("  every page laid out: %.1f ms more, memory %+.1f MB over the empty panel\n",
                    static_cast<double>(all.nsecsElapsed()) / 1e6, resident_mb() - before_mb);
        engine.shutdown();
    }
    std::filesystem::remove(db_path);
    return 0;
}
