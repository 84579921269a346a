#include "workspace/child_process.h"

#include "core/errors.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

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
constexpr int EXIT_POLL_MS = 10;
constexpr int GRACED_EXIT_POLL_MS = 50;

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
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

// One captured stream: whole, or only its first and last `keep` bytes.
class Capture {
public:
    explicit Capture(std::size_t keep) : keep_(keep) {}

    void append(const char* data, std::size_t size) {
        if (keep_ == 0) {
            head_.append(data, size);
            return;
        }
        if (head_.size() < keep_) {
            const std::size_t take = std::min(size, keep_ - head_.size());
            head_.append(data, take);
            data += take;
            size -= take;
        }
        tail_.append(data, size);
        if (tail_.size() > 2 * keep_) trim_tail(keep_);  // amortised: at most twice the bytes kept
    }

    std::string finish() {
        if (keep_ == 0) return std::move(head_);
        trim_tail(keep_);
        if (dropped_ == 0) return head_ + tail_;
        // Cut at character boundaries so that the kept parts decode cleanly.
        const std::size_t whole = utf8_complete_prefix(head_);
        dropped_ += head_.size() - whole;
        head_.resize(whole);
        std::size_t skip = 0;
        while (skip < 3 && skip < tail_.size() && (static_cast<unsigned char>(tail_[skip]) & 0xC0) == 0x80) ++skip;
        dropped_ += skip;
        std::string text = std::move(head_);
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += "[\xE2\x80\xA6 " + std::to_string(dropped_) + " bytes of output omitted \xE2\x80\xA6]\n";
        text.append(tail_, skip, std::string::npos);
        return text;
    }

private:
    void trim_tail(std::size_t size) {
        if (tail_.size() <= size) return;
        dropped_ += tail_.size() - size;
        tail_.erase(0, tail_.size() - size);
    }

    std::size_t keep_;
    std::string head_;
    std::string tail_;
    unsigned long long dropped_ = 0;
};

// Reads (and discards) pipes that background processes still hold after
// the call that started them has returned, so that they neither stall on a
// full pipe nor die of a closed one. One thread for the whole process,
// started on first use and never stopped.
class PipeDrain {
public:
    static PipeDrain& instance() {
        static PipeDrain* drain = new PipeDrain();  // never destroyed: its thread runs until exit
        return *drain;
    }

    void adopt(UniqueFd& fd) {
        if (!fd.valid()) return;
        if (wake_[1] < 0) {
            fd.reset();  // no thread: closing is all that is left
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(fd.get());
        }
        fd.release();
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }

private:
    PipeDrain() {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            wake_[0] = wake_[1] = -1;
            return;
        }
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::vector<int> fds;
        char buffer[65536];
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                fds.insert(fds.end(), pending_.begin(), pending_.end());
                pending_.clear();
            }
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
            for (const int fd : fds) watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            if (watched[0].revents != 0) {
                while (::read(wake_[0], buffer, sizeof buffer) > 0) {
                }
            }
            std::vector<int> open;
            for (std::size_t i = 1; i < watched.size(); ++i) {
                bool done = false;
                if (watched[i].revents != 0) {
                    const ssize_t n = ::read(watched[i].fd, buffer, sizeof buffer);
                    done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                }
                if (done) {
                    ::close(watched[i].fd);
                } else {
                    open.push_back(watched[i].fd);
                }
            }
            fds.swap(open);
        }
    }

    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<int> pending_;
};

// Reads what is available; closes the descriptor at end of file or on error.
void drain(UniqueFd& fd, Capture& sink) {
    char buffer[65536];
    while (fd.valid()) {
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

ChildProcessResult start_failure(int code, const std::string& subject) {
    ChildProcessResult result;
    result.outcome = ChildProcessResult::Outcome::START_FAILED;
    result.exit_code = -1;
    result.error_code = code;
    result.error = os_error_text(code, subject);
    return result;
}

// A session of its own with no controlling terminal, so that nothing it
// starts can open the caller's terminal (and type into it); it leads its own
// process group there, so the whole tree can be killed. No inherited signal
// mask, default handling of the signals a shell relies on, and the output
// pipes in place of standard output and error.
void prepare_spawn(SpawnSetup& setup, const ChildProcessOptions& options, int out_fd, int err_fd, int in_fd = -1) {
    if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, in_fd, STDIN_FILENO);
    } else if (options.null_stdin) {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
    }
    sigset_t empty_mask, defaults;
    sigemptyset(&empty_mask);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTTIN, SIGTTOU}) sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
}

// A null-terminated array of C strings that owns its texts.
class CStringArray {
public:
    explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
        pointers_.reserve(strings_.size() + 1);
        for (auto& text : strings_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    char* const* data() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// A started child and the read ends of its output pipes (non-blocking).
struct StartedChild {
    pid_t pid = -1;
    UniqueFd out;
    UniqueFd err;
    UniqueFd in;  // write end of its standard input, when asked for
};

// Starts the child; on failure `failure` says why and nothing runs.
std::optional<StartedChild> spawn_child(const ChildProcessOptions& options, ChildProcessResult& failure,
                                        bool pipe_stdin = false) {
    if (options.argv.empty()) {
        failure = start_failure(EINVAL, "");
        return std::nullopt;
    }
    StartedChild child;
    UniqueFd out_write, err_write;
    if (!make_pipe(child.out, out_write) || !make_pipe(child.err, err_write)) {
        failure = start_failure(errno, options.argv.front());
        return std::nullopt;
    }
    UniqueFd in_read;
    if (pipe_stdin && !make_pipe(in_read, child.in)) {
        failure = start_failure(errno, options.argv.front());
        return std::nullopt;
    }
    SpawnSetup setup;
    prepare_spawn(setup, options, out_write.get(), err_write.get(), in_read.get());
    const CStringArray envp(build_environment(options.env));
    const CStringArray argv(options.argv);
    const bool search_path = options.argv.front().find('/') == std::string::npos;
    const int rc = search_path ? ::posix_spawnp(&child.pid, argv.data()[0], &setup.actions, &setup.attr,
                                                argv.data(), envp.data())
                               : ::posix_spawn(&child.pid, argv.data()[0], &setup.actions, &setup.attr,
                                               argv.data(), envp.data());
    if (rc != 0) {
        std::error_code ec;
        const bool cwd_bad = !options.cwd.empty() && !std::filesystem::is_directory(options.cwd, ec);
        failure = start_failure(rc, cwd_bad ? options.cwd : options.argv.front());
        return std::nullopt;
    }
    for (const UniqueFd* fd : {&child.out, &child.err}) {
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    return child;
}

// The shorter of two waits in milliseconds, where -1 is no limit.
int shorter_wait(int wait_ms, int other_ms) { return wait_ms < 0 ? other_ms : std::min(wait_ms, other_ms); }

Clock::time_point after_seconds(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Reads a started child's output until it is done, its time is up or the
// caller cancels, and tells how it ended.
class ChildWatch {
public:
    ChildWatch(const ChildProcessOptions& options, StartedChild child)
        : options_(options),
          pid_(child.pid),
          out_read_(std::move(child.out)),
          err_read_(std::move(child.err)),
          out_(options.keep_bytes),
          err_(options.keep_bytes),
          limited_(options.timeout.has_value() && *options.timeout > 0),
          deadline_(limited_ ? after_seconds(*options.timeout) : Clock::time_point::max()),
          next_cancel_check_(Clock::now()),
          graced_(options.pipe_grace.has_value()) {}

    ChildProcessResult run() {
        for (;;) {
            if (::poll(watched_, watched_count(), next_wait_ms()) < 0 && errno != EINTR) {
                // Cannot watch the child any more: end it rather than block forever.
                const int code = errno;
                ChildProcessResult result = kill_group(ChildProcessResult::Outcome::START_FAILED);
                result.error_code = code;
                result.error = os_error_text(code, "poll");
                return result;
            }
            drain(out_read_, out_);
            drain(err_read_, err_);
            const bool still_open = pipes_open();
            if (!exited_ && (graced_ || !still_open) && !reap(still_open)) break;
            if (exited_ && !still_open) break;
            if (exited_ && Clock::now() >= *grace_end_) {
                leave_running();
                break;
            }
            if (limited_ && Clock::now() >= deadline_) return kill_group(ChildProcessResult::Outcome::TIMED_OUT);
            if (options_.cancel && Clock::now() >= next_cancel_check_) {
                if (poll_cancel(options_.cancel)) return kill_group(ChildProcessResult::Outcome::CANCELLED);
                next_cancel_check_ = Clock::now() + std::chrono::milliseconds(CANCEL_POLL_MS);
            }
        }
        return finish(ChildProcessResult::Outcome::EXITED, exited_ ? status_code_ : -1);
    }

private:
    bool pipes_open() const { return out_read_.valid() || err_read_.valid(); }

    // The pipes still open, in the order poll() gets them.
    nfds_t watched_count() {
        nfds_t count = 0;
        if (out_read_.valid()) watched_[count++] = pollfd{out_read_.get(), POLLIN, 0};
        if (err_read_.valid()) watched_[count++] = pollfd{err_read_.get(), POLLIN, 0};
        return count;
    }

    // How long to wait for output: until the deadline, the next cancel
    // check, the next look at the child's exit or the grace's end, whichever
    // comes first (-1: until output arrives).
    int next_wait_ms() const {
        int wait_ms = -1;
        const auto now = Clock::now();
        if (limited_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count() + 1;
            wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000 * 60 * 60)));
        }
        if (options_.cancel) wait_ms = shorter_wait(wait_ms, CANCEL_POLL_MS);
        // With a pipe grace the child's own exit is watched while its pipes
        // are still open, since processes it left behind may hold them for ever.
        const int exit_poll_ms = !pipes_open() ? EXIT_POLL_MS : (graced_ && !exited_) ? GRACED_EXIT_POLL_MS : -1;
        if (exit_poll_ms > 0) wait_ms = shorter_wait(wait_ms, exit_poll_ms);
        if (grace_end_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*grace_end_ - now).count() + 1;
            wait_ms = shorter_wait(wait_ms, static_cast<int>(std::max<long long>(0, left)));
        }
        return wait_ms;
    }

    // Looks whether the child has exited; false when it cannot be waited for.
    bool reap(bool pipes_still_open) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            status_code_ = exit_code_of(status);
            if (pipes_still_open) grace_end_ = after_seconds(std::max(0.0, *options_.pipe_grace));
        } else if (done < 0 && errno != EINTR) {
            return false;
        }
        return true;
    }

    // The group's remaining processes keep running; their pipes go to the
    // background reader.
    void leave_running() {
        PipeDrain::instance().adopt(out_read_);
        PipeDrain::instance().adopt(err_read_);
        result_.left_running = true;
        result_.process_group = static_cast<int>(pid_);
    }

    ChildProcessResult kill_group(ChildProcessResult::Outcome outcome) {
        ::kill(-pid_, SIGKILL);
        out_read_.reset();
        err_read_.reset();
        wait_blocking(pid_);
        return finish(outcome, -SIGKILL);
    }

    ChildProcessResult finish(ChildProcessResult::Outcome outcome, int exit_code) {
        result_.outcome = outcome;
        result_.exit_code = exit_code;
        result_.out = out_.finish();
        result_.err = err_.finish();
        return std::move(result_);
    }

    const ChildProcessOptions& options_;
    const pid_t pid_;
    UniqueFd out_read_;
    UniqueFd err_read_;
    Capture out_;
    Capture err_;
    pollfd watched_[2] = {};
    const bool limited_;
    const Clock::time_point deadline_;
    Clock::time_point next_cancel_check_;
    const bool graced_;
    std::optional<Clock::time_point> grace_end_;
    bool exited_ = false;
    int status_code_ = -1;
    ChildProcessResult result_;
};

}  // namespace

ChildProcessResult run_child_process(const ChildProcessOptions& options) {
    ChildProcessResult failure;
    std::optional<StartedChild> child = spawn_child(options, failure);
    if (!child) return failure;
    return ChildWatch(options, std::move(*child)).run();
}

std::optional<PipedChild> start_piped_child(const ChildProcessOptions& options, std::string& error) {
    ChildProcessResult failure;
    std::optional<StartedChild> child = spawn_child(options, failure, true);
    if (!child) {
        error = failure.error;
        return std::nullopt;
    }
    ::fcntl(child->in.get(), F_SETFL, ::fcntl(child->in.get(), F_GETFL) | O_NONBLOCK);
    PipedChild piped;
    piped.pid = child->pid;
    piped.in = std::move(child->in);
    piped.out = std::move(child->out);
    piped.err = std::move(child->err);
    return piped;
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

}  // namespace brenvik
