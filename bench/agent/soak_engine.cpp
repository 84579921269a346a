// A long session against the scripted server: 500 turns (or --turns N) of
// tool calls, each approval answered yes at once, and a 1 MB file read every
// 50 turns. After each turn it samples resident memory, open descriptors,
// threads and the largest prompt of the turn against the budget, and at the
// end writes soak.csv and soak.png (into --out, default the current folder)
// and checks the database.
//
// Pass (exit 0) when, after the first 50 turns: memory grows by less than
// 20 MB, descriptors and threads stay flat (in every later stretch of 50
// turns they come back down to the warm-up's highest count), every request
// fits its budget, and PRAGMA integrity_check says ok.
//
//   build/bench/soak_engine [--turns 500] [--out DIR]

#include "agent/agent_engine.h"
#include "agent/request_budget.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "core/allocator.h"
#include "db/database.h"
#include "workspace/command_runner.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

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

struct Sample {
    int turn = 0;
    double rss_mb = 0;
    double file_mb = 0;  // of rss_mb: pages of mapped files (the database is read through a map)
    int fds = 0;
    int threads = 0;
    std::int64_t prompt_tokens = 0;  // the largest request of the turn
    double turn_ms = 0;
};

// The second field of statm is resident memory in pages, mapped files included. With 4,096-byte
// pages, 25,600 pages are 100 MB.
double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The count includes the descriptor the directory iteration itself holds open. It is there in each
// sample, so comparisons between turns are unaffected.
int open_fds() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A number field of /proc/self/status ("Threads:", "RssFile:" in kB).
long status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The name must include the colon and match at the start of the line. atol skips the
        // blanks after it and stops at the unit, so "RssFile:   5120 kB" yields 5120. A missing
        // field gives -1.
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
    }
    return -1;
}

int thread_count() { return static_cast<int>(status_field("Threads:")); }

// Runs the event loop until done() holds, or returns false once the limit has passed.
// processEvents doesn't wait when nothing is pending, so this polls, and the deadline is looked at
// between passes: a handler that blocks can overrun it.
bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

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

void write_csv(const fs::path& file, const std::vector<Sample>& samples) {
    std::ofstream out(file);
    // The column names must stay in the order in which the loop writes the fields.
    out << "turn,rss_mb,file_mb,fds,threads,prompt_tokens,turn_ms\n";
    for (const Sample& s : samples) {
        out << s.turn << ',' << s.rss_mb << ',' << s.file_mb << ',' << s.fds << ',' << s.threads << ',' << s.prompt_tokens << ','
            << s.turn_ms << '\n';
    }
}

// Resident memory (blue, left scale) and descriptors and threads (orange and
// green, right scale) over the turns.
void write_plot(const fs::path& file, const std::vector<Sample>& samples) {
    // Without samples, max_element would return end() and back() would have nothing to refer to.
    if (samples.empty()) return;
    const int w = 720, h = 360, left = 60, right = 60, top = 30, bottom = 40;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double max_rss = std::max_element(samples.begin(), samples.end(), [](auto& a, auto& b) {
                               return a.rss_mb < b.rss_mb;
                           })->rss_mb * 1.1;
    int max_count = 1;
    for (const Sample& s : samples) max_count = std::max({max_count, s.fds, s.threads});
    // About a tenth of headroom in integer arithmetic, plus one so that small counts get some too:
    // 40 becomes 45.
    max_count = max_count * 11 / 10 + 1;
    const double turns = std::max(1, samples.back().turn);
    // Maps turn 0 to the left edge and the last turn to the right one: with 500 turns, turn 250
    // falls at 60 + 600 * 250 / 500 = 360. turns is a double, so the division keeps its fraction.
    const auto x = [&](int turn) { return left + (w - left - right) * turn / turns; };
    // Pixel rows count downwards, so the value is subtracted from the base line: 0 lies at 320 and
    // max at 30.
    const auto y = [&](double v, double max) { return h - bottom - (h - top - bottom) * v / max; };
    p.setPen(Qt::gray);
    p.drawRect(left, top, w - left - right, h - top - bottom);
    // Marks the end of the warm-up, the point from which growth is judged.
    p.drawLine(QPointF(x(kWarmUpTurns), top), QPointF(x(kWarmUpTurns), h - bottom));
    // Draws one curve: value picks the number from a sample and max is the top of its scale, so
    // memory and counts can share the same area.
    const auto line = [&](QColor colour, auto value, double max) {
        QPainterPath path;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const QPointF pt(x(samples[i].turn), y(value(samples[i]), max));
            i == 0 ? path.moveTo(pt) : path.lineTo(pt);
        }
        p.setPen(QPen(colour, 1.5));
        p.drawPath(path);
    };
    line(QColor(40, 90, 200), [](const Sample& s) { return s.rss_mb; }, max_rss);
    line(QColor(120, 180, 240), [](const Sample& s) { return s.rss_mb - s.file_mb; }, max_rss);
    line(QColor(230, 130, 20), [](const Sample& s) { return double(s.fds); }, max_count);
    line(QColor(40, 160, 70), [](const Sample& s) { return double(s.threads); }, max_count);
    p.setPen(Qt::black);
    p.drawText(left, 20, "resident MB (blue; light: without mapped files)   fds (orange) / threads (green, right)");
    p.drawText(left - 50, top + 10, QString::number(max_rss, 'f', 0));
    p.drawText(left - 50, h - bottom, "0");
    p.drawText(w - right + 5, top + 10, QString::number(max_count));
    p.drawText(left, h - 12, "turn 0");
    p.drawText(w - right - 60, h - 12, QString("turn %1").arg(samples.back().turn));
    // The painter must be finished before the image it paints on is saved.
    p.end();
    image.save(QString::fromStdString(file.string()), "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    return_large_blocks_to_system();
    // Qt chooses its platform when the application object is built, so this has to come first. It
    // lets the soak run without a display, and a value already set is kept. The GUI application is
    // needed for the text in the plot.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int turns = 500;
    fs::path out = fs::current_path();
    // Arguments are read in pairs: an unknown flag is skipped with its value, and a last flag
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        // At least 51 turns, so that the warm-up sample and one later sample exist. Text that
        // isn't a number reads as 0 and also ends up as 51.
        if (flag == "--turns") turns = std::max(kWarmUpTurns + 1, std::atoi(argv[i + 1]));
        else if (flag == "--out") out = argv[i + 1];
    }

    // The server, folders and database are declared before the engine and so outlive it.
    testing::ScriptedServer server;
    testing::TempDir project{"brenvik-soak"};
    testing::TempDir data{"brenvik-soak-data"};
    fs::create_directories(project.path() / "src");
    for (int f = 0; f < 200; ++f) {
        std::ofstream(project.path() / "src" / ("mod" + std::to_string(f) + ".py"))
            << "def handler_" << f % 30 << "_" << f << "(request):\n    return request\n";
    }
    {
        // The inner block closes the stream, so the whole file is on disk before the project is
        // indexed. 10,000 lines of 99 characters and a newline make 1,000,000 bytes.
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
    // The indexer is built from a reference to the project service. Moving the collaborators into
    // the engine moves the shared pointer, not the service, so that reference stays good.
    with.indexer = std::make_shared<Indexer>(*with.project_service, &db);
    AgentEngine engine(settings, std::move(with));
    engine.set_project(QString::fromStdString(project.path().string()));
    // Indexing is finished before the first turn, so it doesn't blur that turn's time.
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
    std::vector<Sample> samples;
    int over_budget = 0;
    for (int turn = 1; turn <= turns; ++turn) {
        script_turn(server, turn);
        const auto start = std::chrono::steady_clock::now();
        // Must be cleared before sending: idle is still true from the previous turn, and run_until
        // would return at once, before the engine had reported itself busy.
        idle = false;
        engine.send_user_message(QString("Step %1: write the note, run the step, and report.").arg(turn));
        // A turn that hangs ends the soak with exit code 1, before the CSV and the plot are
        // written.
        if (!run_until([&] { return idle; })) {
            std::cerr << "turn " << turn << " did not end\n";
            return 1;
        }
        Sample s;
        s.turn = turn;
        s.turn_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        for (const auto& body : server.take_requests()) {
            // Measures the messages with the engine's own estimate, not a real tokenizer. A
            // request exactly at the budget still fits.
            const std::int64_t tokens = RequestBudget::estimate_tokens(body["messages"]);
            s.prompt_tokens = std::max(s.prompt_tokens, tokens);
            if (tokens > budget) ++over_budget;
        }
        // Sampled after turn_ms was taken, so reading /proc doesn't count towards the turn.
        s.rss_mb = rss_mb();
        s.file_mb = static_cast<double>(status_field("RssFile:")) / 1024.0;
        s.fds = open_fds();
        s.threads = thread_count();
        samples.push_back(s);
        if (turn % 50 == 0) {
            std::printf("turn %4d  rss %.1f MB (files %.1f)  fds %d  threads %d  prompt %lld/%lld tokens  %.1f ms\n", turn, s.rss_mb,
                        s.file_mb, s.fds, s.threads, static_cast<long long>(s.prompt_tokens), static_cast<long long>(budget),
                        s.turn_ms);
            std::fflush(stdout);
        }
    }

    fs::create_directories(out);
    write_csv(out / "soak.csv", samples);
    write_plot(out / "soak.png", samples);

    // The baseline is the single sample of turn 50, which also read big.txt, so the first cost of
    // a large read is already in it.
    const Sample& warm = samples[kWarmUpTurns - 1];
    double peak_after = 0;
    // Growth compares the highest later sample with that baseline, so one spike is enough to fail:
    // from 80 MB, a peak of 99 passes and 100 doesn't.
    for (std::size_t i = kWarmUpTurns; i < samples.size(); ++i) peak_after = std::max(peak_after, samples[i].rss_mb);
    const double growth = peak_after - warm.rss_mb;
    // Short-lived workers (a command's reader, the pruning thread) come and
    // go, so a sample may catch one. A leak never goes away: then the lowest
    // count of some later stretch of turns stays above the warm-up's highest.
    int warm_fds = 0, warm_threads = 0, late_fds = 0, late_threads = 0;
    for (int i = 0; i < kWarmUpTurns; ++i) {
        warm_fds = std::max(warm_fds, samples[i].fds);
        warm_threads = std::max(warm_threads, samples[i].threads);
    }
    // Takes the lowest count of each later stretch, then the highest of those lows. With a warm-up
    // high of 30, a stretch of 31, 29, 33 has the low 29 and passes; a leak giving 31, 32, 33 has
    // the low 31 and fails. The last stretch may be shorter: 120 turns give turns 51 to 100 and
    // 101 to 120.
    for (std::size_t from = kWarmUpTurns; from < samples.size(); from += kWarmUpTurns) {
        const std::size_t to = std::min(samples.size(), from + kWarmUpTurns);
        int low_fds = samples[from].fds, low_threads = samples[from].threads;
        for (std::size_t i = from; i < to; ++i) {
            low_fds = std::min(low_fds, samples[i].fds);
            low_threads = std::min(low_threads, samples[i].threads);
        }
        late_fds = std::max(late_fds, low_fds);
        late_threads = std::max(late_threads, low_threads);
    }
    // Runs while the engine and its database are still open, which is why it uses a separate
    // read-only connection.
    const std::string check = integrity(db_path);
    const bool ok = growth < kMaxGrowthMb && late_fds <= warm_fds && late_threads <= warm_threads &&
                    over_budget == 0 && check == "ok";
    std::printf("turns %d, approvals %d, requests over budget %d\n", turns, approvals, over_budget);
    std::printf("memory after warm-up: %.1f MB -> peak %.1f MB (growth %.1f MB, limit %.0f)\n", warm.rss_mb,
                peak_after, growth, kMaxGrowthMb);
    std::printf("fds: most %d in warm-up, later stretches come down to %d; threads: most %d in warm-up, later %d;"
                " integrity_check: %s\n",
                warm_fds, late_fds, warm_threads, late_threads, check.c_str());
    std::printf("wrote %s and %s\n%s\n", (out / "soak.csv").c_str(), (out / "soak.png").c_str(),
                ok ? "PASS" : "FAIL");
    // The exit code carries the verdict, so a script can run the soak without reading its output.
    return ok ? 0 : 1;
}
