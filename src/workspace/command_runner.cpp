/*
 * Runs shell commands in two ways: streamed through a QProcess whose output, errors and exit
 * arrive as signals, or blocking through run_child_process, which returns an exit code and text.
 * The streamed path holds one child at a time in process_, and its handlers ignore events from a
 * child that is no longer the current one. run_id_ does the same for timers, so one armed for an
 * earlier run cannot hit a later one. The blocking path leaves that state alone and shares only
 * the default directory, which a mutex guards.
 */
#include "workspace/command_runner.h"

#include "core/text.h"
#include "core/utf8.h"
#include "workspace/child_process.h"
#include "workspace/command_risk.h"

#include <QProcess>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace brenvik {

CommandRunner::CommandRunner(std::optional<std::string> cwd, QObject* parent)
    : QObject(parent), cwd_(std::move(cwd)) {}

CommandRunner::~CommandRunner() {
    // A streamed child still running when the runner goes away takes its
    // process group with it; QProcess's own destructor then reaps it.
    if (process_ != nullptr && process_->state() != QProcess::NotRunning) {
        // Disconnecting comes first because waitForFinished can emit signals, which would
        // otherwise call handlers on a runner that is being destroyed.
        disconnect(process_, nullptr, this, nullptr);
        signal_group(SIGKILL);
        process_->waitForFinished(1000);
    }
}

void CommandRunner::set_cwd(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(cwd_mutex_);
    cwd_ = std::move(path);
}

std::optional<std::string> CommandRunner::cwd() const {
    // The copy is made while the lock is held, so a concurrent set_cwd cannot change the string
    // under the caller.
    std::lock_guard<std::mutex> lock(cwd_mutex_);
    return cwd_;
}

// Passes on the category alone; the reason a line could not be read is dropped here.
std::optional<std::string> CommandRunner::classify(std::string_view command) {
    return assess_command(command).category;
}

void CommandRunner::run(const QString& command, const QString& cwd, std::optional<double> timeout) {
    if (is_running()) {
        emit errorOccurred(QStringLiteral("A command is already running."));
        return;
    }
    if (process_ != nullptr) clear_current();  // a child whose start failed

    auto* process = new QProcess(this);
    process->setProcessChannelMode(QProcess::MergedChannels);
    QString dir = cwd;
    // An explicit directory wins over the default; if both are empty, the child inherits the
    // application's working directory.
    if (dir.isEmpty()) {
        const auto fallback = this->cwd();
        if (fallback && !fallback->empty()) dir = QString::fromStdString(*fallback);
    }
    if (!dir.isEmpty()) process->setWorkingDirectory(dir);
#ifndef Q_OS_WIN
    // A session of its own without a controlling terminal, so that nothing
    // it starts can reach the terminal the application runs on; it leads its
    // process group there, so that stop() also ends what the shell started.
    process->setChildProcessModifier([] { ::setsid(); });
#endif
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] { on_ready_read(process); });
    connect(process, &QProcess::finished, this,
            [this, process](int exit_code, QProcess::ExitStatus) { on_finished(process, exit_code); });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError) { on_error(process); });
    // Set before start(), because the handlers compare their captured process with process_ and
    // would discard events from this child otherwise.
    process_ = process;
    pending_.clear();
    const quint64 id = ++run_id_;

    emit started(command);
#ifdef Q_OS_WIN
    process->start(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), command});
#else
    process->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
#endif
    if (timeout && *timeout > 0) {
        // Seconds become milliseconds, so 2.5 gives 2500. The cap keeps the cast to int in range,
        // since converting a larger double would be undefined.
        const double ms = std::min(*timeout * 1000.0, static_cast<double>(std::numeric_limits<int>::max()));
        QTimer::singleShot(static_cast<int>(ms), this, [this, id] { on_timeout(id); });
    }
}

bool CommandRunner::is_running() const {
    return process_ != nullptr && process_->state() != QProcess::NotRunning;
}

void CommandRunner::stop() {
    if (process_ == nullptr) return;
    if (process_->state() == QProcess::NotRunning) {
        clear_current();
        return;
    }
    // Asks now and returns: the child is reaped when it ends, which reports
    // `finished` as usual. A group still there after the grace is killed.
    signal_group(SIGTERM);
    // The id is captured so that the delayed SIGKILL is skipped if another command has started
    // within the grace period.
    const quint64 id = run_id_;
    QTimer::singleShot(STOP_GRACE_MS, this, [this, id] {
        if (id == run_id_ && is_running()) signal_group(SIGKILL);
    });
}

std::pair<int, std::string> CommandRunner::run_blocking(const std::string& command, const std::optional<std::string>& cwd,
                                                        std::optional<double> timeout,
                                                        std::function<bool()> cancel,
                                                        const std::vector<std::string>& launcher) const {
    ChildProcessOptions options;
    options.argv = launcher;
    // The launcher's words go in front of the shell: a launcher of {"a", "b"} runs a b /bin/sh -c
    // command, and an empty one runs the shell directly.
    options.argv.insert(options.argv.end(), {"/bin/sh", "-c", command});
    if (cwd && !cwd->empty()) {
        options.cwd = *cwd;
    } else if (auto fallback = this->cwd(); fallback && !fallback->empty()) {
        options.cwd = *fallback;
    }
    options.timeout = timeout;
    options.cancel = std::move(cancel);
    options.null_stdin = true;  // a command that reads input must not wait on the application's own
    options.pipe_grace = BACKGROUND_GRACE_SECONDS;
    options.keep_bytes = OUTPUT_KEEP_BYTES;
    const ChildProcessResult result = run_child_process(options);
    // The first three outcomes return early with a fixed code and a message, so output captured
    // before a timeout or cancellation is not returned. A command can exit with 124, 127 or 130
    // itself, so the code alone does not identify the outcome.
    switch (result.outcome) {
        case ChildProcessResult::Outcome::TIMED_OUT:
            return {124, "Command timed out after " + float_text(timeout.value_or(0.0)) + "s"};
        case ChildProcessResult::Outcome::CANCELLED:
            return {130, "Command cancelled"};
        case ChildProcessResult::Outcome::START_FAILED:
            return {127, result.error};
        case ChildProcessResult::Outcome::EXITED:
            break;
    }
    // Standard error is appended after all of standard output, not interleaved as in the merged
    // channel of run().
    std::string output = decode_output_text(result.out) + decode_output_text(result.err);
    if (result.left_running) {
        if (!output.empty() && output.back() != '\n') output += '\n';
        const std::string group = std::to_string(result.process_group);
        output += "[The command has exited, but processes it started are still running in the background "
                  "(process group " + group + "); their further output is not shown. Stop them with: kill -- -" +
                  group + "]\n";
    }
    return {result.exit_code, std::move(output)};
}

void CommandRunner::on_ready_read(QProcess* process) {
    if (process != process_ || process == nullptr) return;
    const QByteArray bytes = process->readAll();
    if (bytes.isEmpty()) return;
    // A character split across two reads is held back until it is whole,
    // instead of turning into two replacement characters.
    QByteArray data = pending_ + bytes;
    // If a read ends in C3, the first byte of é, that byte stays in pending_ and is joined with
    // the A9 that opens the next read.
    const auto cut = static_cast<qsizetype>(
        utf8_complete_prefix(std::string_view(data.constData(), static_cast<std::size_t>(data.size()))));
    pending_ = data.mid(cut);
    data.truncate(cut);
    if (!data.isEmpty()) emit outputReceived(QString::fromUtf8(data));
}

void CommandRunner::on_finished(QProcess* process, int exit_code) {
    if (process != process_ || process == nullptr) return;
    // Drains what is still buffered, so that listeners get the last output before finished.
    on_ready_read(process);
    if (!pending_.isEmpty()) {
        emit outputReceived(QString::fromUtf8(pending_));  // a broken sequence at the very end
        pending_.clear();
    }
    emit finished(exit_code);
    clear_current();
}

// Leaves process_ in place: after a failed start no finished signal follows, and the next run() or
// stop() clears the dead child.
void CommandRunner::on_error(QProcess* process) {
    if (process != process_ || process == nullptr) return;
    emit errorOccurred(process->errorString());
}

void CommandRunner::on_timeout(quint64 run_id) {
    if (run_id != run_id_ || !is_running()) return;
    emit errorOccurred(QStringLiteral("Command timed out; terminating."));
    stop();
}

void CommandRunner::clear_current() {
    if (process_ == nullptr) return;
    QProcess* process = process_;
    process_ = nullptr;
    pending_.clear();
    disconnect(process, nullptr, this, nullptr);
    // Deletion is deferred because this can be reached from a signal of the same process, as in
    // on_finished.
    process->deleteLater();
}

void CommandRunner::signal_group(int sig) {
    if (process_ == nullptr) return;
    const qint64 pid = process_->processId();
#ifndef Q_OS_WIN
    // A negative pid addresses the whole process group, whose id equals the child's pid thanks to
    // setsid(). The check on pid matters because kill(0, sig) would signal the application's own
    // group. If the group cannot be signalled, the code below falls back to the child alone.
    if (pid > 0 && ::kill(static_cast<pid_t>(-pid), sig) == 0) return;
#endif
    if (sig == SIGKILL) {
        process_->kill();
    } else {
        process_->terminate();
    }
}

}  // namespace brenvik
