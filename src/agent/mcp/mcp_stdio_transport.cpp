/*
 * Runs a tool server as a child process and exchanges JSON with it, one line per message, through
 * pipes. send() writes a line and meanwhile reads both of the server's outputs, so bytes it puts
 * into out_buffer_ wait there for the next receive(), which cuts messages out of that buffer.
 * Standard error passes through read_errors() and log_line() into the log and a bounded tail,
 * whose last line explains a failure. A lost pipe leads to fail_exited(), which collects the exit
 * code if it can and throws. The child stays in place after such an error until close() ends it;
 * only then does open() start another.
 */
#include "agent/mcp/mcp_stdio_transport.h"

#include "core/logging.h"
#include "core/redact.h"
#include "workspace/fs_util.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik::mcp {

namespace {

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto instance = logger("brenvik_studio.mcp");
    return instance;
}

constexpr int CANCEL_POLL_MS = 100;
constexpr std::size_t READ_CHUNK = 64 * 1024;
// A line of a server's standard error longer than this is cut.
constexpr std::size_t MAX_LOG_LINE = 4096;
// Shown of a line that is not a message.
constexpr std::size_t SHOWN_GARBAGE = 80;

// The cast drops fractions, so 0.4 ms left would become 0 and poll would spin until the deadline;
// the added millisecond turns it into 1. A deadline 5 ms gone gives -4, clamped to 0, and a
// distant one is cut to at_most so the caller's loop wakes regularly.
int wait_ms_until(Clock::time_point deadline, int at_most) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, at_most));
}

// Writing to a server that has gone would raise SIGPIPE and end this
// process: the signal is held back for the write and dropped after it.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeBlock() {
        // A zero timeout collects a pending SIGPIPE without waiting. This must come before the old
        // mask returns, since unblocking a pending signal delivers it.
        const timespec zero{0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t set_;
    sigset_t old_;
};

// Appends what can be read now; false at end of file or on an error.
bool read_available(int fd, std::string& into, std::size_t limit) {
    char buffer[READ_CHUNK];
    for (;;) {
        // Tested before each read, so the buffer can pass the limit by up to one chunk. That still
        // counts as success; receive() compares the size itself and reports the oversized message.
        if (into.size() > limit) return true;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file and gives false, as does a real error; only "nothing more right
        // now" gives true.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

McpStdioTransport::McpStdioTransport(McpServerConfig config) : config_(std::move(config)) {}

McpStdioTransport::~McpStdioTransport() { close(); }

void McpStdioTransport::open() {
    if (child_) return;
    ChildProcessOptions options;
    options.argv = config_.argv;
    options.cwd = config_.cwd;
    options.env = config_.env;
    std::string error;
    child_ = start_piped_child(options, error);
    if (!child_) throw McpError("The server could not be started (" + config_.launch_text() + "): " + error);
    reaped_ = false;
}

void McpStdioTransport::send(const Json& message) {
    if (!child_ || !child_->in.valid()) throw McpError("The server is not running");
    // Invalid UTF-8 is replaced, where the strict handler would throw. The compact form escapes
    // line feeds inside strings, so the one added below is the only raw one and marks the end of
    // the message.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    // Held for the whole loop: writing to a closed pipe then fails with EPIPE and reaches
    // fail_exited() below.
    const SigpipeBlock block;
    std::size_t sent = 0;
    // One deadline covers the whole message; a partial write does not extend it.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config_.timeout));
    while (sent < line.size()) {
        const ssize_t n = ::write(child_->in.get(), line.data() + sent, line.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fail_exited();
        if (Clock::now() >= deadline) throw McpError("The server stopped reading its input");
        // While its input is full the server may be waiting for us to read
        // what it wrote: keep reading both of its outputs.
        pollfd fds[3] = {{child_->in.get(), POLLOUT, 0}, {child_->out.get(), POLLIN, 0}, {child_->err.get(), POLLIN, 0}};
        ::poll(fds, child_->err.valid() ? 3 : 2, wait_ms_until(deadline, CANCEL_POLL_MS));
        if (fds[1].revents != 0 && !read_available(child_->out.get(), out_buffer_, MAX_MESSAGE_BYTES)) fail_exited();
        if (fds[2].revents != 0) read_errors();
    }
}

std::optional<Json> McpStdioTransport::receive(Clock::time_point deadline, const CancelCheck& cancel) {
    if (!child_) throw McpError("The server is not running");
    for (;;) {
        // The search resumes where the last one stopped, so a long message arriving in pieces is
        // not scanned from its start each time. Once a line is taken out, the rest has not been
        // searched and scanned_ goes back to 0.
        const std::size_t newline = out_buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            std::string line = out_buffer_.substr(0, newline);
            out_buffer_.erase(0, newline + 1);
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            // Checked here as well as below, because a read may overshoot the limit and bring the
            // line feed along with it.
            if (line.size() > MAX_MESSAGE_BYTES) throw McpError("A message from the server is larger than 16 MB");
            std::optional<Json> message = json_parse(line);
            if (!message || !(message->is_object() || message->is_array())) {
                throw McpError("The server wrote something that is not a protocol message: " +
                               fs_util::printable(line.substr(0, SHOWN_GARBAGE)));
            }
            return message;
        }
        scanned_ = out_buffer_.size();
        if (out_buffer_.size() > MAX_MESSAGE_BYTES) throw McpError("A message from the server is larger than 16 MB");
        // Reached only when no complete line is buffered: a message already read is returned even
        // after the deadline. Polling for at most 100 ms at a time lets a cancellation be noticed
        // without any output from the server.
        if (cancel && cancel()) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        pollfd fds[2] = {{child_->out.get(), POLLIN, 0}, {child_->err.get(), POLLIN, 0}};
        const nfds_t count = child_->err.valid() ? 2 : 1;
        if (::poll(fds, count, wait_ms_until(deadline, CANCEL_POLL_MS)) < 0 && errno != EINTR) {
            throw McpError("The server's output cannot be watched");
        }
        if (fds[1].revents != 0 && count == 2) read_errors();
        if (fds[0].revents != 0 && !read_available(child_->out.get(), out_buffer_, MAX_MESSAGE_BYTES)) {
            // Whatever it said last on standard error explains the exit best.
            if (child_->err.valid()) read_errors();
            fail_exited();
        }
    }
}

void McpStdioTransport::read_errors() {
    if (!child_ || !child_->err.valid()) return;
    const bool open = read_available(child_->err.get(), err_buffer_, 16 * MAX_LOG_LINE);
    std::size_t start = 0;
    for (std::size_t nl = err_buffer_.find('\n'); nl != std::string::npos; nl = err_buffer_.find('\n', start)) {
        log_line(err_buffer_.substr(start, nl - start));
        start = nl + 1;
    }
    err_buffer_.erase(0, start);
    // An unfinished line normally waits for its line feed. It is logged early when it outgrows
    // MAX_LOG_LINE, which bounds the buffer, or when the stream has ended and no line feed can
    // follow.
    if (err_buffer_.size() > MAX_LOG_LINE || (!open && !err_buffer_.empty())) {
        log_line(std::move(err_buffer_));
        err_buffer_.clear();
    }
    // Once closed, standard error is left out of the polls in send() and receive(); at end of file
    // it would report ready every time.
    if (!open) child_->err.reset();
}

void McpStdioTransport::log_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > MAX_LOG_LINE) line.resize(MAX_LOG_LINE);
    // Redaction comes before both the log and the tail, since fail_exited() quotes the tail in its
    // error text.
    line = fs_util::printable(redact(line, config_.secrets));
    server_log()->info("[{}] {}", config_.name, line);
    std::lock_guard<std::mutex> lock(tail_mutex_);
    tail_.push_back(std::move(line));
    while (tail_.size() > LOG_TAIL_LINES) tail_.pop_front();
}

std::vector<std::string> McpStdioTransport::log_tail() const {
    std::lock_guard<std::mutex> lock(tail_mutex_);
    return {tail_.begin(), tail_.end()};
}

int McpStdioTransport::reap(bool wait) {
    // A collected pid may be reused by the system, so it is never waited for twice; the stored
    // code answers later calls.
    if (!child_ || reaped_) return exit_code_;
    int status = 0;
    const pid_t done = ::waitpid(child_->pid, &status, wait ? 0 : WNOHANG);
    if (done == child_->pid) {
        reaped_ = true;
        // A normal exit gives its own code, such as 3; death by a signal gives the negated number,
        // so SIGKILL gives -9.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    }
    return exit_code_;
}

void McpStdioTransport::fail_exited() {
    // The process may close its output a moment before it exits.
    for (int i = 0; i < 20 && !reaped_; ++i) {
        // Asks without blocking, up to 20 times with 10 ms between, so about 200 ms at most. If
        // the process still runs after that, the message speaks of closed output instead of an
        // exit code.
        reap(false);
        if (!reaped_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = reaped_ ? "The server exited (code " + std::to_string(exit_code_) + ")"
                               : std::string("The server closed its output");
    const std::vector<std::string> tail = log_tail();
    if (!tail.empty()) text += ": " + tail.back();
    throw McpError(text);
}

void McpStdioTransport::close() {
    if (!child_) return;
    // End of file on its input is the server's cue to finish by itself.
    child_->in.reset();
    const Clock::time_point grace =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SHUTDOWN_GRACE));
    while (!reaped_ && Clock::now() < grace) {
        reap(false);
        if (reaped_) break;
        // Its last words still go to the log; its output is of no use now.
        pollfd fds[2] = {{child_->err.get(), POLLIN, 0}, {child_->out.get(), POLLIN, 0}};
        ::poll(fds, 2, 20);
        if (fds[0].revents != 0) read_errors();
        if (fds[1].revents != 0) {
            // Its output is still drained, since a server blocked on a full pipe could not get as
            // far as exiting.
            std::string discard;
            if (!read_available(child_->out.get(), discard, READ_CHUNK)) child_->out.reset();
        }
    }
    // Whatever it started goes with it.
    ::kill(-child_->pid, SIGKILL);
    // A blocking wait collects the killed child so that no zombie stays behind; it returns at once
    // if the loop above already did so.
    reap(true);
    child_.reset();
    out_buffer_.clear();
    scanned_ = 0;
}

}  // namespace brenvik::mcp
