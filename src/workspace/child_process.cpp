#include "workspace/child_process.h"

#include "core/errors.h"
#include "core/utf8.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brenvik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int CANCEL_POLL_MS = 100;

// Closes a descriptor once, on every path out of run_child_process.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
        std::string_view entry(*p);
        bool replaced = false;
        for (const auto& [key, value] : extra) {
            if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=') {
                replaced = true;
                break;
            }
        }
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
    return env;
}

// Reads what is available; closes the descriptor at end of file or on error.
void drain(Fd& fd, std::string& sink) {
    char buffer[65536];
    while (fd.open()) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            fd.reset();
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else {
            fd.reset();
        }
    }
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_code_of(status);
}

bool poll_cancel(const std::function<bool()>& cancel) {
    if (!cancel) return false;
    try {
        return cancel();
    } catch (...) {
        return false;  // a failing check never ends a command
    }
}

}  // namespace

ChildProcessResult run_child_process(const ChildProcessOptions& options) {
    ChildProcessResult result;
    auto start_failed = [&result](int code, const std::string& subject) {
        result.outcome = ChildProcessResult::Outcome::START_FAILED;
        result.exit_code = -1;
        result.error_code = code;
        result.error = os_error_text(code, subject);
        return result;
    };
    if (options.argv.empty()) return start_failed(EINVAL, "");

    Fd out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
        return start_failed(errno, options.argv.front());
    }

    SpawnSetup setup;
    if (options.null_stdin) {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
    }
    // Own process group (so the whole tree can be killed), no inherited
    // signal mask, and default handling of the signals a shell relies on.
    sigset_t empty_mask, defaults;
    sigemptyset(&empty_mask);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTTIN, SIGTTOU}) sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<std::string> env_strings = build_environment(options.env);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = options.argv;
    std::vector<char*> argv;
    argv.reserve(argv_strings.size() + 1);
    for (auto& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const bool search_path = options.argv.front().find('/') == std::string::npos;
    int rc = search_path ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data())
                         : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) {
        std::error_code ec;
        const bool cwd_bad = !options.cwd.empty() && !std::filesystem::is_directory(options.cwd, ec);
        return start_failed(rc, cwd_bad ? options.cwd : options.argv.front());
    }
    out_write.reset();
    err_write.reset();
    ::fcntl(out_read.get(), F_SETFL, ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, ::fcntl(err_read.get(), F_GETFL) | O_NONBLOCK);

    const bool limited = options.timeout.has_value() && *options.timeout > 0;
    const auto deadline =
        limited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options.timeout))
                : Clock::time_point::max();
    auto next_cancel_check = Clock::now();

    auto kill_group = [&](ChildProcessResult::Outcome outcome) {
        ::kill(-pid, SIGKILL);
        out_read.reset();
        err_read.reset();
        wait_blocking(pid);
        result.outcome = outcome;
        result.exit_code = -SIGKILL;
        return result;
    };

    bool exited = false;
    int status_code = -1;
    for (;;) {
        // Wait for output, the deadline or the next cancel check, whichever is first.
        int wait_ms = -1;
        const auto now = Clock::now();
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000 * 60 * 60)));
        }
        if (options.cancel) wait_ms = wait_ms < 0 ? CANCEL_POLL_MS : std::min(wait_ms, CANCEL_POLL_MS);
        const bool pipes_open = out_read.open() || err_read.open();
        if (!pipes_open) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);  // only the exit is left to see

        pollfd fds[2];
        nfds_t count = 0;
        if (out_read.open()) fds[count++] = pollfd{out_read.get(), POLLIN, 0};
        if (err_read.open()) fds[count++] = pollfd{err_read.get(), POLLIN, 0};
        int ready = ::poll(count > 0 ? fds : nullptr, count, wait_ms);
        if (ready < 0 && errno != EINTR) {
            // Cannot watch the child any more: end it rather than block forever.
            const int code = errno;
            kill_group(ChildProcessResult::Outcome::START_FAILED);
            result.error_code = code;
            result.error = os_error_text(code, "poll");
            return result;
        }
        drain(out_read, result.out);
        drain(err_read, result.err);

        if (!out_read.open() && !err_read.open()) {
            int status = 0;
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                status_code = exit_code_of(status);
                break;
            }
            if (done < 0 && errno != EINTR) break;
        }
        if (limited && Clock::now() >= deadline) return kill_group(ChildProcessResult::Outcome::TIMED_OUT);
        if (options.cancel && Clock::now() >= next_cancel_check) {
            if (poll_cancel(options.cancel)) return kill_group(ChildProcessResult::Outcome::CANCELLED);
            next_cancel_check = Clock::now() + std::chrono::milliseconds(CANCEL_POLL_MS);
        }
    }
    result.outcome = ChildProcessResult::Outcome::EXITED;
    result.exit_code = exited ? status_code : -1;
    return result;
}

std::optional<std::string> find_executable(std::string_view name) {
    auto is_executable_file = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        return is_executable_file(path) ? std::optional<std::string>(path) : std::nullopt;
    }
    const char* env_path = std::getenv("PATH");
    std::string_view search = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string_view::npos) end = search.size();
        std::string dir(search.substr(start, end - start));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + std::string(name);
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::string decode_output_text(std::string_view bytes) {
    // A CR is never part of a broken sequence, so line ends can be mended
    // after the replacement, in place.
    std::string text = utf8_replace_invalid(bytes);
    if (text.find('\r') == std::string::npos) {
        return text;
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            text[out++] = '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            text[out++] = text[i];
        }
    }
    text.resize(out);
    return text;
}

std::string format_seconds(double seconds) {
    char buffer[64];
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
        std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
        return buffer;
    }
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, seconds);
        if (std::strtod(buffer, nullptr) == seconds) break;
    }
    return buffer;
}

}  // namespace brenvik
