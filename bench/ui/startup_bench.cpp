// Starts the application's start-up program and a minimal Qt widgets program
// alternately, timing each from process launch to its first painted window,
// and reading its resident memory after an idle pause. Prints the medians and
// the ratios against the goals (start within 1.5x, memory within 30 MB).
//
//   ui_startup_bench [runs]      (default 15 runs of each)
// Uses the offscreen platform unless QT_QPA_PLATFORM or a display is set.
// The application runs with HOME and the XDG directories in a temporary
// directory, so its first run also creates the data directory and database.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Launches two sibling programs by turns as child processes and compares how soon each reports a
// window and how much memory it then holds. The environment is prepared first, because the
// children inherit it through environ. Each run then reads the child's standard output through a
// pipe until it closes, and turns the lines "shown" and "rss <kB>" into one Sample. A run that
// fails ends the benchmark with exit code 1, so the medians at the end rest on complete pairs.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
    double start_ms = 0;
    double rss_mb = 0;
};

// Blocks until the child has closed its output and exited. An empty result means that the pipe or
// the launch failed, that one of the two report lines was absent, or that the child did not exit
// with code 0.
std::optional<Sample> run_once(const fs::path& program) {
    int out[2];
    if (pipe(out) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, so its printed lines arrive
    // at out[0] here.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);

    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const auto started = Clock::now();
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own copy of the write end. While it stayed open, read() below
    // would never report end of file and the loop would hang after the child had quit.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        // posix_spawn returns the error number itself, so the message is built from rc and not
        // from errno.
        std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(rc));
        return std::nullopt;
    }

    Sample sample;
    bool shown = false;
    bool measured = false;
    std::string pending;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
        // A read may end in the middle of a line or bring several at once. Text gathers here until
        // a newline completes it: "sho" followed by "wn\n" still gives one "shown".
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t newline = 0;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (line == "shown" && !shown) {
                shown = true;
                // The clock stops when the line is read here, so the figure spans process
                // creation, start-up, the first paint and delivery through the pipe.
                sample.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            } else if (line.rfind("rss ", 0) == 0) {
                measured = true;
                // The child reports kB: "rss 51200" becomes 50.0 MB.
                sample.rss_mb = std::stod(line.substr(4)) / 1024.0;
            }
        }
    }
    close(out[0]);
    int status = 0;
    // Reaps the child, so no zombie is left behind, and fetches the exit status tested next.
    waitpid(pid, &status, 0);
    if (!shown || !measured || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s did not show a window and quit cleanly\n", path.c_str());
        return std::nullopt;
    }
    return sample;
}

// The list must not be empty, since the result of min_element is dereferenced unchecked.
double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the two middle
// values: 4, 1, 3, 2 gives 2.5. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    // Resolves this executable's own path, so both programs are found beside it whatever the
    // current directory is.
    const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path shell = here / "ui_startup_shell";
    const fs::path minimal = here / "ui_startup_minimal";

    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
        std::getenv("WAYLAND_DISPLAY") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char home_template[] = "/tmp/brenvik-bench-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (home == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string home_dir = home;
    setenv("HOME", home_dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_dir + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_dir + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_dir + "/cache").c_str(), 1);

    // One unmeasured run of each warms the page cache and font caches.
    if (!run_once(minimal) || !run_once(shell)) {
        return 1;
    }
    std::vector<double> shell_ms, shell_mb, minimal_ms, minimal_mb;
    // Alternating the programs spreads any drift in machine load over both, where two separate
    // blocks could favour one.
    for (int i = 0; i < runs; ++i) {
        const auto m = run_once(minimal);
        const auto s = run_once(shell);
        if (!m || !s) {
            return 1;
        }
        minimal_ms.push_back(m->start_ms);
        minimal_mb.push_back(m->rss_mb);
        shell_ms.push_back(s->start_ms);
        shell_mb.push_back(s->rss_mb);
    }
    // With an error code argument remove_all does not throw on a file system error, so a failed
    // clean-up cannot cost the results.
    std::error_code ignored;
    fs::remove_all(home_dir, ignored);

    // Medians of 300 ms and 200 ms give 1.5, which still meets the goal.
    const double start_ratio = median(shell_ms) / median(minimal_ms);
    const double extra_mb = median(shell_mb) - median(minimal_mb);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    std::printf("platform: %s, %d runs each\n", platform != nullptr ? platform : "default", runs);
    std::printf("%-20s %18s %16s %14s\n", "program", "first paint ms", "best ms", "idle RSS MB");
    std::printf("%-20s %18.1f %16.1f %14.1f\n", "minimal Qt widgets", median(minimal_ms), best(minimal_ms),
                median(minimal_mb));
    std::printf("%-20s %18.1f %16.1f %14.1f\n", "brenvik-studio", median(shell_ms), best(shell_ms),
                median(shell_mb));
    // The verdict depends on the median ratio alone; the best-of ratio is printed for comparison.
    std::printf("start ratio (medians) %.2fx, best-of %.2fx (goal <= 1.50x): %s\n", start_ratio,
                best(shell_ms) / best(minimal_ms), start_ratio <= 1.5 ? "met" : "NOT met");
    std::printf("extra memory %+.1f MB (goal <= 30 MB): %s\n", extra_mb, extra_mb <= 30.0 ? "met" : "NOT met");
    return 0;
}
