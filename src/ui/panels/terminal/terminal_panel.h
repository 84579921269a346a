#pragma once
// The console's terminal: runs command lines through the CommandRunner's
// streamed mode and shows what they print, with colours and styles, in a
// bounded scrollback. Output is collected as it arrives and painted in
// batches at most about thirty times a second, so a command that floods its
// output never stalls the window.

#include "ui/panel_interfaces.h"
#include "ui/panels/terminal/ansi_sgr_parser.h"

#include <QElapsedTimer>
#include <QString>
#include <QTextCharFormat>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace brenvik {

class CommandRunner;

class TerminalPanel : public QWidget, public panel::Terminal {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Terminal)

public:
    static constexpr int DEFAULT_MAX_LINES = 10000;
    // Longer lines are broken, so that one endless line cannot fill memory.
    static constexpr int MAX_LINE_LENGTH = 4096;
    // Between two paints of new output: at most 30 a second.
    static constexpr int FLUSH_INTERVAL_MS = 34;
    // Lines and characters painted per batch; the rest waits for the next.
    static constexpr int FLUSH_LINE_BUDGET = 500;
    static constexpr int FLUSH_CHAR_BUDGET = 128 * 1024;
    // Output waiting to be painted, in characters; beyond it the oldest waiting
    // lines are dropped (only very long lines come near it before the line
    // limit does).
    static constexpr int MAX_PENDING_CHARS = 2 * 1024 * 1024;
    static constexpr int MAX_HISTORY = 500;

    // `runner` may be null: the panel then shows its output area only and
    // run() throws.
    explicit TerminalPanel(CommandRunner* runner, QWidget* parent = nullptr);

    // Scrollback in lines (at least 1); older lines are dropped.
    void set_max_lines(int lines);
    int max_lines() const { return max_lines_; }

    // Whether a command line typed into the panel may run. Without one set, a
    // line the runner's risk classification calls risky is asked about in a
    // plain confirmation box. Lines given to run() are not asked about: their
    // caller has decided.
    using Approver = std::function<bool(const QString& command)>;
    void set_approver(Approver approver) { approver_ = std::move(approver); }

    // The shown text, without styles.
    QString text() const;
    const std::vector<QString>& history() const { return history_; }
    // How many batches have been painted (for measurements).
    int flush_count() const { return flush_count_; }
    // Whether output is waiting to be painted.
    bool has_pending_output() const { return !pending_.empty(); }

public slots:
    // Starts the command line in the runner's streamed mode; a blank line is
    // ignored. Throws StateError without a runner.
    void run(const QString& command) override;
    void stop();
    void clear();
    // Paints the waiting output now (at most one batch).
    void flush();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Piece {
        std::vector<StyledRun> runs;
        bool ends_line = false;
    };

    void on_output(const QString& text);
    void on_started(const QString& command);
    void on_finished(int exit_code);
    void on_error(const QString& message);
    void run_input();
    void remember(const QString& line);
    bool allowed_to_run(const QString& line);
    void append_runs(std::vector<StyledRun> runs);
    void append_notice(const QString& text, std::uint32_t rgb);
    void end_open_line();
    void trim_pending();
    void schedule_flush();
    void recall_history(int step);
    void set_running(bool running);
    const QTextCharFormat& format_of(const SgrStyle& style);

    CommandRunner* runner_ = nullptr;
    QPlainTextEdit* output_ = nullptr;
    QLineEdit* input_ = nullptr;
    QPushButton* run_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QLabel* status_ = nullptr;

    AnsiSgrParser parser_;
    std::deque<Piece> pending_;  // all but the last end their line
    int max_lines_ = DEFAULT_MAX_LINES;
    qint64 pending_chars_ = 0;
    int line_length_ = 0;         // characters on the current unfinished line
    bool need_block_ = false;     // the shown text ends with a finished line
    bool drop_shown_ = false;     // the waiting lines alone fill the scrollback
    bool stop_requested_ = false;
    std::vector<std::pair<SgrStyle, QTextCharFormat>> formats_;  // small cache
    QTimer flush_timer_;
    QElapsedTimer since_flush_;
    int flush_count_ = 0;

    Approver approver_;

    std::vector<QString> history_;
    int history_pos_ = 0;  // == size: the draft being typed
    QString draft_;
};

}  // namespace brenvik
