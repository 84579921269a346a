// The chat panel under load, offscreen:
//   QT_QPA_PLATFORM=offscreen build/bench/ui_chat_panel_bench [chunks]
// 1. A reply of about 400 KB with 200 code blocks streamed in `chunks`
//    pieces, one every 5 ms (200 a second): the longest single stall of the
//    GUI thread and its CPU share, next to a naive view that lays out the
//    whole message again on every chunk (run on the first 200 chunks only,
//    it grows quadratically).
// 2. Opening a stored session of 2,000 messages: time to the first paint.

#include "agent/agent_engine.h"
#include "db/database.h"
#include "ui/panels/chat_panel.h"
#include "ui/panels/markdown_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <time.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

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
    double longest_cpu_ms = 0;  // its CPU time
    int over_frame = 0;         // chunks whose GUI work took longer than a 16 ms frame
    double cpu_share = 0;
    double first_tenth_ms = 0;  // GUI-thread CPU per chunk over the first tenth of the stream
    double last_tenth_ms = 0;   // and over the last tenth
};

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

// Feeds `pieces` through `feed` at 200 a second and measures the GUI thread.
// A chunk late after a stall moves the schedule instead of bunching the
// rest, so every chunk gets its idle time for the flush timer.
Figures stream(const QStringList& pieces, const std::function<void(const QString&)>& feed) {
    Figures f;
    QElapsedTimer wall;
    wall.start();
    const double cpu_start = thread_cpu_ms();
    const int tenth = std::max<int>(1, static_cast<int>(pieces.size() / 10));
    qint64 due = 0;
    // Runs `work`, notes its wall time as a stall and returns its CPU time.
    const auto timed = [&](const std::function<void()>& work) {
        QElapsedTimer step;
        step.start();
        const double cpu = thread_cpu_ms();
        work();
        f.longest_ms = std::max(f.longest_ms, static_cast<double>(step.nsecsElapsed()) / 1e6);
        const double used = thread_cpu_ms() - cpu;
        f.longest_cpu_ms = std::max(f.longest_cpu_ms, used);
        return used;
    };
    for (int i = 0; i < pieces.size(); ++i) {
        double busy_ms = timed([&] {
            feed(pieces[i]);
            QApplication::processEvents();
        });
        due = std::max(due, wall.elapsed()) + 5;
        while (wall.elapsed() < due) {
            busy_ms += timed([] { QApplication::processEvents(); });  // the flush timer fires here
            QThread::usleep(500);
        }
        if (busy_ms > 16.0) ++f.over_frame;
        if (i < tenth) f.first_tenth_ms += busy_ms / tenth;
        if (i >= pieces.size() - tenth) f.last_tenth_ms += busy_ms / tenth;
    }
    f.cpu_share = (thread_cpu_ms() - cpu_start) / static_cast<double>(wall.elapsed());
    return f;
}

// A short conversation in the dark theme, saved as a picture for a look at
// the panel (CHAT_BENCH_SHOT=file.png, CHAT_BENCH_STYLE=assets/styles.qss).
void save_demo(brenvik::AgentEngine& engine, brenvik::ChatPanel& panel, const QString& picture) {
    QFile style(QString::fromLocal8Bit(std::getenv("CHAT_BENCH_STYLE") ? std::getenv("CHAT_BENCH_STYLE") : ""));
    if (style.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
    emit engine.busyChanged(true);
    emit engine.statusChanged(QString::fromUtf8("Thinking\xE2\x80\xA6"));
    emit engine.statusChanged(QString::fromUtf8("\xE2\x89\x88 3.1k / 8.2k tokens"));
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
    QApplication app(argc, argv);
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

        const Figures panel_figures = stream(pieces, [&](const QString& p) { emit engine.assistantChunk(p); });
        emit engine.assistantMessage(reply);
        std::printf("stream of %lld KB in %lld chunks: longest stall %.1f ms (%.1f ms CPU), %d chunks "
                    "over 16 ms, GUI CPU %.0f%% of a core, GUI CPU per chunk %.2f ms over the first tenth, %.2f ms "
                    "over the last\n",
                    static_cast<long long>(reply.size() / 1024), static_cast<long long>(pieces.size()),
                    panel_figures.longest_ms, panel_figures.longest_cpu_ms, panel_figures.over_frame, 100 * panel_figures.cpu_share, panel_figures.first_tenth_ms,
                    panel_figures.last_tenth_ms);

        brenvik::MarkdownView naive;
        naive.resize(800, 900);
        naive.show();
        QString so_far;
        const QStringList first = pieces.mid(0, 200);
        const Figures naive_figures = stream(first, [&](const QString& p) {
            so_far += p;
            naive.clear();
            naive.append_markdown(so_far);
            naive.repaint();
        });
        std::printf("naive whole-message re-render, first %lld chunks: longest stall %.1f ms (%.1f ms "
                    "CPU), %d chunks over 16 ms, GUI CPU %.0f%% of a core, GUI CPU per chunk %.2f ms over the first "
                    "tenth, %.2f ms over the last\n",
                    static_cast<long long>(first.size()), naive_figures.longest_ms, naive_figures.longest_cpu_ms,
                    naive_figures.over_frame, 100 * naive_figures.cpu_share,
                    naive_figures.first_tenth_ms, naive_figures.last_tenth_ms);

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
