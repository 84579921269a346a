#pragma once
// Shell commands for the terminal, the Run/Build actions and the agent, and
// the risk classification of command lines. The classifier only labels; it
// never refuses a command. Callers decide whether a category needs approval.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QProcess;

namespace brenvik {

class CommandRunner : public QObject {
    Q_OBJECT

public:
    // In classification order.
    static constexpr std::array<std::string_view, 7> RISKY_CATEGORIES{
        "destructive", "install", "docker", "deploy", "wallet", "network", "privilege"};

    explicit CommandRunner(std::optional<std::string> cwd = std::nullopt, QObject* parent = nullptr);
    ~CommandRunner() override;

    void set_cwd(std::optional<std::string> path);
    std::optional<std::string> cwd() const;

    // Pure and thread-safe: the first matching category, or nullopt.
    static std::optional<std::string> classify(std::string_view command);
    static std::optional<std::string> risk_category(std::string_view command) { return classify(command); }
    static bool is_risky(std::string_view command) { return classify(command).has_value(); }

    // Streamed run on the runner's thread; reports through the signals.
    // A time-out of nullopt, zero or less means no limit.
    void run(const QString& command, const QString& cwd = QString(), std::optional<double> timeout = std::nullopt);
    bool is_running() const;
    // Asks the streamed child and its process group to terminate and returns
    // at once; what is still running STOP_GRACE_MS later is killed. The end
    // is reported through `finished` as for any run.
    void stop();
    static constexpr int STOP_GRACE_MS = 2000;

    // Of each output stream of a blocking run, the first and the last this
    // many bytes are kept.
    static constexpr std::size_t OUTPUT_KEEP_BYTES = 1 << 20;
    // How long a blocking run reads on after the shell has exited while
    // processes it started in the background still hold its output.
    static constexpr double BACKGROUND_GRACE_SECONDS = 2.0;

    // Waits for the command and returns (exit code, standard output followed
    // by standard error). Standard input is /dev/null. Time-out: (124,
    // "Command timed out after …s"); cannot start: (127, the system's
    // message); `cancel`, polled about every 100 ms, ends the command and
    // everything it started with (130, "Command cancelled"). When the shell
    // has exited but background processes still hold its output, they are
    // left running and the output ends in a note naming their process group.
    // Longer output keeps its head and tail with a line on what was left
    // out. Touches no Qt object, so any thread may call it.
    // `launcher` goes before the shell's argument vector: the sandbox's
    // (CommandSandbox::launcher) for the agent's commands. Whatever runs in
    // it stays in the one process group, so time-outs and cancelling end it
    // as they end an unconfined command.
    std::pair<int, std::string> run_blocking(const std::string& command,
                                             const std::optional<std::string>& cwd = std::nullopt,
                                             std::optional<double> timeout = std::nullopt,
                                             std::function<bool()> cancel = {},
                                             const std::vector<std::string>& launcher = {}) const;

signals:
    void outputReceived(const QString& text);
    void started(const QString& command);
    void finished(int exit_code);
    void errorOccurred(const QString& message);

private:
    void on_ready_read(QProcess* process);
    void on_finished(QProcess* process, int exit_code);
    void on_error(QProcess* process);
    void on_timeout(quint64 run_id);
    void clear_current();
    void signal_group(int sig);

    mutable std::mutex cwd_mutex_;  // run_blocking reads cwd from worker threads
    std::optional<std::string> cwd_;
    QProcess* process_ = nullptr;  // child of this runner
    QByteArray pending_;  // bytes of an output character not yet complete
    quint64 run_id_ = 0;
};

}  // namespace brenvik
