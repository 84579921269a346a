// How long Stop takes against a model server that accepts connections and
// never answers. For each case a turn is started, Stop is pressed once the
// request it waits on has been in flight for a moment, and the time from
// Stop to the engine's busyChanged(false) is taken, --runs times (default 5):
//
//   probe      the context-window probes (no configured window)
//   stream     the streamed chat request
//   plain      the chat request with streaming off
//   plan       the planner's request
//   runner     brenvik-agent, every request silent: Ctrl+C (SIGINT) to exit
//   runner-stream  brenvik-agent, the streamed chat request silent
//
// Goal: at most 0.5 s from Stop to idle in every engine case, and the runner
// gone with exit status 130 within 1 s. Exit 0 when every case meets it.
//
//   build/bench/bench_stop [--runs 5]

#include "agent/agent_engine.h"
#include "common/silent_server.h"
#include "common/temp_dir.h"
#include "db/database.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace brenvik;
using Clock = std::chrono::steady_clock;

// How long the request has been on the wire when Stop is pressed.
constexpr auto kInFlight = std::chrono::milliseconds(200);
constexpr double kEngineGoalS = 0.5;
constexpr double kRunnerGoalS = 1.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    QTimer wake;
    wake.start(2);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct EngineCase {
    const char* name;
    std::int64_t context_window;  // 0: the window is probed
    bool streaming;
    const char* request;
};

// Seconds from Stop to idle, or a negative number when the turn never ended.
double stop_engine_once(const EngineCase& c) {
    testing::SilentServer server;
    Database db(":memory:");
    Settings settings;
    settings.endpoint = server.endpoint();
    settings.model = "m";
    settings.context_window = c.context_window;
    settings.streaming = c.streaming;
    settings.autonomy_level = AutonomyLevel::FULL_AGENT;
    AgentCollaborators with;
    with.db = &db;
    AgentEngine engine(settings, std::move(with));
    bool idle = false;
    QObject::connect(&engine, &AgentEngine::busyChanged, [&](bool busy) { idle = !busy; });
    engine.send_user_message(QString::fromUtf8(c.request));
    if (!run_until([&] { return server.accepted() >= 1; })) return -1;
    const auto sent = Clock::now();
    run_until([&] { return Clock::now() - sent >= kInFlight; });
    const auto stop = Clock::now();
    engine.stop();
    if (!run_until([&] { return idle; }, std::chrono::seconds(120))) return -1;
    return seconds_since(stop);
}

std::string runner_program() {
    const char* build = std::getenv("BRENVIK_BINARY_DIR");
    return build != nullptr ? std::string(build) + "/bin/brenvik-agent" : std::string(BRENVIK_AGENT_PROGRAM);
}

struct RunnerResult {
    double seconds = -1;
    int status = -1;
};

// brenvik-agent with a private home against the silent server; SIGINT once
// its first request is in flight.
RunnerResult stop_runner_once(std::int64_t context_window) {
    testing::SilentServer server;
    testing::TempDir home{"brenvik-bench-stop-home"};
    testing::TempDir project{"brenvik-bench-stop-project"};
    const auto data = home.path() / "data" / "Brenvik" / "Brenvik Studio Qt";
    std::filesystem::create_directories(data);
    std::ofstream(data / "settings.json") << "{\"endpoint\": \"" << server.endpoint()
                                          << "\", \"model\": \"m\", \"context_window\": " << context_window
                                          << ", \"autonomy_level\": \"full_agent\"}";
    std::vector<std::string> vars = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name != "XDG_DATA_HOME" && name != "DBUS_SESSION_BUS_ADDRESS") vars.push_back(entry);
    }
    std::string program = runner_program();
    std::string request = "hello";
    std::vector<char*> argv = {program.data(), request.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string cwd = project.path().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (::chdir(cwd.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    RunnerResult result;
    if (pid < 0) return result;
    const bool started = server.wait_for_accepted(1, std::chrono::seconds(30));
    std::this_thread::sleep_for(kInFlight);
    const auto stop = Clock::now();
    ::kill(pid, SIGINT);
    int raw = 0;
    while (::waitpid(pid, &raw, WNOHANG) == 0) {
        if (seconds_since(stop) > 120) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!started) return result;
    result.seconds = seconds_since(stop);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return result;
}

void report(const char* name, std::vector<double> runs, double goal, bool& ok, const std::string& note = {}) {
    std::sort(runs.begin(), runs.end());
    const bool failed = runs.empty() || runs.front() < 0;
    const double median = failed ? -1 : runs[runs.size() / 2];
    const double worst = failed ? -1 : runs.back();
    const bool met = !failed && worst <= goal;
    ok = ok && met;
    std::printf("%-14s median %7.3f s  worst %7.3f s  goal %.1f s  %s%s\n", name, median, worst, goal,
                met ? "ok" : "MISSED", note.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const EngineCase cases[] = {
        {"probe", 0, true, "hello"},
        {"stream", 32768, true, "hello"},
        {"plain", 32768, false, "hello"},
        {"plan", 32768, true, "please refactor the parser"},
    };
    bool ok = true;
    for (const EngineCase& c : cases) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) times.push_back(stop_engine_once(c));
        report(c.name, times, kEngineGoalS, ok);
    }
    for (const auto& [name, window] : {std::pair{"runner", std::int64_t{0}}, std::pair{"runner-stream", std::int64_t{32768}}}) {
        std::vector<double> times;
        std::string statuses;
        for (int i = 0; i < runs; ++i) {
            const RunnerResult r = stop_runner_once(window);
            times.push_back(r.status == 130 ? r.seconds : -1);
            statuses += " " + std::to_string(r.status);
        }
        report(name, times, kRunnerGoalS, ok, "  (exit" + statuses + ")");
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
