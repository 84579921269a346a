// Start-up of the headless runner against its two floors, in one run, the
// programs taking turns:
//   brenvik-agent --help          against a program that links only Qt Core and exits;
//   a one-turn run (read_file, then prose) against a loopback scripted server
//                                 against a Qt Core program making the same two streamed POSTs.
// Prints the median wall time of each and the ratios.
//
//   build/bench/headless_startup_bench [runs]      (default 30 of each)

#include "common/scripted_server.h"
#include "common/temp_dir.h"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Launches two programs in turn as child processes, times each from spawn to exit, and prints
// medians with their ratios. The main function builds a throwaway home, project and settings file,
// then queues scripted replies before each launch that will talk to the loopback server. Each
// launch goes through one helper that returns milliseconds or a negative mark, and the four series
// are checked for that mark before any median is taken.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Wall milliseconds from launch to exit; negative when it failed.
double run(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd) {
    // The pointers borrow the strings' own storage, so args and env must stay unchanged until the
    // spawn returns. Both arrays need a closing null pointer, which marks their end.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string here = std::filesystem::current_path().string();
    // The child inherits the working directory of this process, so it is switched just for the
    // spawn and put back right after. The switch happens before the clock starts.
    std::filesystem::current_path(cwd);
    pid_t pid = 0;
    const auto started = Clock::now();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    std::filesystem::current_path(here);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // A child killed by a signal or exiting non-zero counts as failed, so a floor run whose answer
    // lacked [DONE] gives -1 instead of a time.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Takes a copy, so sorting leaves the caller's series in run order. An even count yields the upper
// of the two middle values: 30 runs pick index 15, the 16th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number becomes 0 and is raised to 1, so every series has at least one
    // entry.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::string floor = BRENVIK_FLOOR_PROGRAM;
    const std::string agent = BRENVIK_AGENT_PROGRAM;
    brenvik::testing::ScriptedServer server;
    brenvik::testing::TempDir home("brenvik-bench-headless");
    const auto data = home.path() / "data" / "Brenvik" / "Brenvik Studio Qt";
    std::filesystem::create_directories(data);
    const auto project = home.path() / "project";
    std::filesystem::create_directories(project);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // child reads it.
    std::ofstream(project / "a.txt") << "alpha\n";
    // The window is configured, so that both programs send exactly two requests.
    std::ofstream(data / "settings.json") << "{\"endpoint\": \"" << server.endpoint()
                                          << "\", \"model\": \"m\", \"context_window\": 32768, "
                                          << "\"autonomy_level\": \"full_agent\"}";
    // This list is the child's whole environment; nothing else is inherited from the shell.
    std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                    "PATH=/usr/bin:/bin"};
    const char* display_less[] = {"LANG", "LD_LIBRARY_PATH"};
    for (const char* name : display_less) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    const std::string base = server.base_url();
    // The text after the last colon, so a base URL ending in :4321 gives 4321.
    const std::string port = base.substr(base.rfind(':') + 1);
    std::vector<double> floor_exit, help, floor_posts, turn;
    for (int i = 0; i < runs; ++i) {
        floor_exit.push_back(run({floor}, env, project.string()));
        help.push_back(run({agent, "--help"}, env, project.string()));
        server.push("Done.");
        server.push("Done.");
        floor_posts.push_back(run({floor, port}, env, project.string()));
        server.push(brenvik::testing::tool_call_text("read_file", {{"path", "a.txt"}}));
        server.push("It says alpha.");
        turn.push_back(run({agent, "--new-session", "read a.txt"}, env, project.string()));
    }
    // One -1 would sort to the front and shift the median, so a single failure ends the program
    // before any figure is printed.
    for (const auto* v : {&floor_exit, &help, &floor_posts, &turn}) {
        if (std::any_of(v->begin(), v->end(), [](double ms) { return ms < 0; })) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
    }
    std::printf("runs of each: %d\n", runs);
    std::printf("%-40s %8.2f ms\n", "Qt Core floor, exits", median(floor_exit));
    // Medians of 30 ms and 20 ms print as 1.50x. The goal is only printed; missing it doesn't
    // change the exit status.
    std::printf("%-40s %8.2f ms   %.2fx (goal <= 2x)\n", "brenvik-agent --help", median(help),
                median(help) / median(floor_exit));
    std::printf("%-40s %8.2f ms\n", "Qt Core floor, two streamed POSTs", median(floor_posts));
    std::printf("%-40s %8.2f ms   %.2fx (goal <= 1.5x)\n", "brenvik-agent, one two-call turn", median(turn),
                median(turn) / median(floor_posts));
    return 0;
}
