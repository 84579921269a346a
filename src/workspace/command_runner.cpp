#include "workspace/command_runner.h"

#include "core/regex.h"
#include "core/text.h"
#include "core/utf8.h"
#include "workspace/child_process.h"

#include <QProcess>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace brenvik {
namespace {

struct PatternSpec {
    const char* pattern;
    unsigned flags;
};

struct CategoryPatterns {
    std::string_view category;
    std::vector<Regex> patterns;
};

constexpr unsigned CI = Regex::CASELESS;

// Category tables in classification order; within a category the first
// pattern that matches decides.
//
// Every repeat that could give characters back is possessive, so a pattern
// never backtracks over a long command. Where a pattern looks for a later
// word on the same line, (*SKIP) moves the next attempt past the part already
// scanned: a later start on that line would scan the same characters and
// fail the same way, so the search stays linear.
std::vector<CategoryPatterns> compile_table() {
    const std::vector<std::pair<std::string_view, std::vector<PatternSpec>>> specs = {
        {"destructive",
         {
             {R"(\brm\s++(?:-[^\srf]++\s++)*+-[^\srf]*+[rf])", CI},
             {R"(\brm\s++[^\n*]*+(*SKIP)\*)", CI},
             {R"(\b(del|erase)\s++/)", CI},
             {R"(\b(rmdir|rd)\s++/s)", CI},
             {R"(\bmkfs\b)", CI},
             {R"(\bformat\b)", CI},
             {R"(\bdd\s++if=)", CI},
             {R"(\btruncate\b)", CI},
             {R"(\bshred\b)", CI},
             {R"(\bgit\s++(?:reset\s++--hard|clean\s++-[a-eg-z]*+f))", CI},
             {R"(\bgit\s++push\s++(?:[^\n-]++|-(?!-force))*+(*SKIP)--force)", CI},
             {R"((^|\s)>\s*+\S)", Regex::MULTILINE},  // output redirection: case-sensitive
             {R"(:\s*+\(\)\s*+\{(?:[^\n}]++|\}(?!\s*+;))*+(*SKIP)\}\s*+;)", CI},
             // Forms the patterns above miss: flags after the operands
             // (rm build -rf), and find deleting what it finds.
             {R"(\brm(?:\h++(?:[^\s;&|)-][^\s;&|)]*+|-[^\s;&|)rf]*+(?![rf])))*+(*SKIP)\h++-[^\s;&|)rf]*+[rf])", CI},
             {R"(\bfind\b(?:[^\n;&|-]++|-(?!delete\b))*+(*SKIP)-delete\b)", CI},
             {R"(\bfind\b(?:[^\n;&|-]++|-(?!exec(?:dir)?\h++(?:sudo\h++)?(?:rm|shred|unlink)\b))*+(*SKIP))"
              R"(-exec(?:dir)?\h++(?:sudo\h++)?(?:rm|shred|unlink)\b)",
              CI},
         }},
        {"install",
         {
             {R"(\bpip3?\s++install\b)", CI},
             {R"(\b(npm|pnpm|yarn)\s++(install|add|i)\b)", CI},
             {R"(\bcargo\s++(install|add)\b)", CI},
             {R"(\bgo\s++(install|get)\b)", CI},
             {R"(\b(apt|apt-get|yum|dnf|pacman|apk)\s++(install|add)\b)", CI},
             {R"(\bbrew\s++install\b)", CI},
             {R"(\bpoetry\s++(add|install)\b)", CI},
             {R"(\bgem\s++install\b)", CI},
             {R"(\buv\s++(add|pip\s++install)\b)", CI},
         }},
        {"docker",
         {
             {R"(\bdocker(-compose)?\b)", CI},
             {R"(\bpodman\b)", CI},
             {R"(\bkubectl\b)", CI},
             {R"(\bhelm\b)", CI},
             {R"(\bnerdctl\b)", CI},
         }},
        {"deploy",
         {
             {R"(\bdeploy\b)", CI},
             {R"(\bpublish\b)", CI},
             {R"(\bterraform\s++(apply|destroy)\b)", CI},
             {R"(\bssh\b)", CI},
             {R"(\bscp\b)", CI},
             {R"(\brsync\b)", CI},
             {R"(\b(vercel|netlify|fly|heroku|gcloud|aws|az)\s++\w)", CI},
             {R"(\bgit\s++push\b(?:(?!\b(?:prod|production|main|master)\b)[^\n])*+(*SKIP))"
              R"(\b(prod|production|main|master)\b)",
              CI},
             {R"(\bansible(-playbook)?\b)", CI},
         }},
        {"wallet",
         {
             {R"(\bwallet\b)", CI},
             {R"(\bkeygen\b)", CI},
             {R"(\bprivate[_-]?key\b)", CI},
             {R"(\bseed[_-]?phrase\b)", CI},
             {R"(\bmnemonic\b)", CI},
             {R"(\b(sign|transfer|send)\b(?:(?!\b(?:tx|transaction|coin|token|bvk|sol)\b)[^\n])*+(*SKIP))"
              R"(\b(tx|transaction|coin|token|bvk|sol)\b)",
              CI},
             {R"(\bbrenvik\s++(wallet|buy|otc|transfer)\b)", CI},
         }},
        {"network",
         {
             {R"(\b(curl|wget)\b[^|]*+(*SKIP)\|\s*+(sudo\s++)?(ba)?sh\b)", CI},
             {R"(\b(curl|wget)\b[^|]*+(*SKIP)\|\s*+(sudo\s++)?python)", CI},
             {R"(\bcurl\b(?:[^\n|]++|\|(?!\s*+\w++\s++install))*+(*SKIP)\|\s*+\w++\s++install)", CI},
             // A script fetched from the network and run without a pipe:
             // bash <(curl URL), source <(wget -O- URL), sh -c "$(curl URL)".
             {R"(\b(?:(?:ba|z|k|da)?sh|source|python[0-9.]*+)\s++(?:-\S++\s++)*+(?:<\(|"?\$\()\s*+(?:sudo\s++)?)"
              R"((?:curl|wget)\b)",
              CI},
         }},
        {"privilege",
         {
             {R"((^|\s)sudo\s)", CI},
             {R"((^|\s)su\s++-)", CI},
             {R"(\bchmod\s++(-R\s++)?0?777\b)", CI},
             {R"(\bchown\s++-R\b)", CI},
             {R"(\bsetcap\b)", CI},
         }},
    };
    std::vector<CategoryPatterns> table;
    table.reserve(specs.size());
    for (const auto& [category, patterns] : specs) {
        CategoryPatterns entry{category, {}};
        entry.patterns.reserve(patterns.size());
        for (const auto& spec : patterns) entry.patterns.emplace_back(spec.pattern, spec.flags);
        table.push_back(std::move(entry));
    }
    return table;
}

const std::vector<CategoryPatterns>& pattern_table() {
    static const std::vector<CategoryPatterns> table = compile_table();  // thread-safe, once
    return table;
}

}  // namespace

CommandRunner::CommandRunner(std::optional<std::string> cwd, QObject* parent)
    : QObject(parent), cwd_(std::move(cwd)) {}

CommandRunner::~CommandRunner() {
    // A streamed child still running when the runner goes away takes its
    // process group with it; QProcess's own destructor then reaps it.
    if (process_ != nullptr && process_->state() != QProcess::NotRunning) {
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
    std::lock_guard<std::mutex> lock(cwd_mutex_);
    return cwd_;
}

std::optional<std::string> CommandRunner::classify(std::string_view command) {
    const std::string_view text = trim_ascii(command);
    if (text.empty()) return std::nullopt;
    for (const auto& entry : pattern_table()) {
        for (const auto& pattern : entry.patterns) {
            try {
                if (pattern.search(text)) return std::string(entry.category);
            } catch (const RegexMatchError&) {
                // A command that could not be checked is treated as the worst case.
                return std::string(RISKY_CATEGORIES.front());
            }
        }
    }
    return std::nullopt;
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
    const quint64 id = run_id_;
    QTimer::singleShot(STOP_GRACE_MS, this, [this, id] {
        if (id == run_id_ && is_running()) signal_group(SIGKILL);
    });
}

std::pair<int, std::string> CommandRunner::run_blocking(const std::string& command, const std::optional<std::string>& cwd,
                                                        std::optional<double> timeout,
                                                        std::function<bool()> cancel) const {
    ChildProcessOptions options;
    options.argv = {"/bin/sh", "-c", command};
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
    const auto cut = static_cast<qsizetype>(
        utf8_complete_prefix(std::string_view(data.constData(), static_cast<std::size_t>(data.size()))));
    pending_ = data.mid(cut);
    data.truncate(cut);
    if (!data.isEmpty()) emit outputReceived(QString::fromUtf8(data));
}

void CommandRunner::on_finished(QProcess* process, int exit_code) {
    if (process != process_ || process == nullptr) return;
    on_ready_read(process);
    if (!pending_.isEmpty()) {
        emit outputReceived(QString::fromUtf8(pending_));  // a broken sequence at the very end
        pending_.clear();
    }
    emit finished(exit_code);
    clear_current();
}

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
    process->deleteLater();
}

void CommandRunner::signal_group(int sig) {
    if (process_ == nullptr) return;
    const qint64 pid = process_->processId();
#ifndef Q_OS_WIN
    if (pid > 0 && ::kill(static_cast<pid_t>(-pid), sig) == 0) return;
#endif
    if (sig == SIGKILL) {
        process_->kill();
    } else {
        process_->terminate();
    }
}

}  // namespace brenvik
