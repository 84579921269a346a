/*
 * Shows the output of a command runner in a read-only text view, with a command line, history and
 * Stop button below it. A typed line passes the approval check and goes to the runner, whose
 * signals come back as output, start, end and error. Output runs through the parser and is cut
 * into line pieces that wait in pending_; a timer has flush paint them in limited batches, so a
 * flood of output does not block the window. line_length_ describes the end of the queued text and
 * need_block_ the end of the painted text; both must be kept in step with the queue.
 */
#include "ui/panels/terminal/terminal_panel.h"

#include "core/errors.h"
#include "ui/widget_helpers.h"
#include "workspace/command_runner.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <utility>

namespace brenvik {

namespace {

// Colours here are 0xRRGGBB without alpha; QColor built from a QRgb ignores the alpha bits and is
// opaque.
constexpr std::uint32_t DEFAULT_FOREGROUND = 0xd5ddea;
constexpr std::uint32_t DEFAULT_BACKGROUND = 0x0c1220;
constexpr std::uint32_t ACCENT = 0x16d9c3;
constexpr std::uint32_t MUTED = 0x7f8ba3;
constexpr std::uint32_t ERROR_RED = 0xff5d73;

// The sixteen basic colours, tuned to stay readable on the dark theme.
constexpr std::uint32_t BASIC_COLORS[16] = {
    0x3b4660, 0xff5d73, 0x3ddc84, 0xf2b84b, 0x5b9cff, 0xc77dff, 0x16d9c3, 0xd5ddea,
    0x7f8ba3, 0xff8a9a, 0x7ff0b0, 0xffd27a, 0x8ab8ff, 0xdcaaff, 0x6ff5e6, 0xffffff,
};

// Indexes 16 to 231 form a cube of six levels per channel, the rest a ramp of greys. For 208, n is
// 192, which gives levels 5, 2 and 0, so 0xff8700; for 244 the grey is 8 + 10 * 12 = 128, so
// 0x808080.
std::uint32_t indexed_rgb(std::uint32_t index) {
    if (index < 16) return BASIC_COLORS[index];
    if (index < 232) {
        static constexpr std::uint32_t levels[6] = {0, 95, 135, 175, 215, 255};
        const std::uint32_t n = index - 16;
        return levels[n / 36] << 16 | levels[(n / 6) % 6] << 8 | levels[n % 6];
    }
    const std::uint32_t gray = 8 + 10 * (std::min<std::uint32_t>(index, 255) - 232);
    return gray << 16 | gray << 8 | gray;
}

std::optional<std::uint32_t> rgb_of(const SgrColor& color) {
    switch (color.kind) {
    case SgrColor::Kind::Indexed: return indexed_rgb(color.value);
    case SgrColor::Kind::Rgb: return color.value & 0xffffff;
    case SgrColor::Kind::Default: break;
    }
    return std::nullopt;
}

// The midpoint of two colours, channel by channel. Dim text in the default colour becomes (112,
// 119, 133).
QColor blend(std::uint32_t a, std::uint32_t b) {
    const QColor x(QRgb{a}), y(QRgb{b});
    return QColor((x.red() + y.red()) / 2, (x.green() + y.green()) / 2, (x.blue() + y.blue()) / 2);
}

QTextCharFormat char_format(const SgrStyle& style) {
    std::uint32_t foreground = rgb_of(style.foreground).value_or(DEFAULT_FOREGROUND);
    std::optional<std::uint32_t> background = rgb_of(style.background);
    // Swapping needs two real colours, so a missing background is filled in first. Default text
    // when inverted is 0x0c1220 on 0xd5ddea.
    if (style.inverse) {
        const std::uint32_t old_foreground = foreground;
        foreground = background.value_or(DEFAULT_BACKGROUND);
        background = old_foreground;
    }
    QTextCharFormat format;
    format.setForeground(style.dim ? blend(foreground, DEFAULT_BACKGROUND) : QColor(QRgb{foreground}));
    if (background) format.setBackground(QColor(QRgb{*background}));
    if (style.bold) format.setFontWeight(QFont::Bold);
    if (style.italic) format.setFontItalic(true);
    if (style.underline) format.setFontUnderline(true);
    if (style.strike) format.setFontStrikeOut(true);
    return format;
}

// Counts UTF-16 units over all runs, the unit pending_chars_ is kept in. Whoever takes a piece off
// the queue subtracts this amount.
template <class Piece>
qint64 piece_length(const Piece& piece) {
    qint64 length = 0;
    for (const StyledRun& run : piece.runs) length += run.text.size();
    return length;
}

SgrStyle notice_style(std::uint32_t rgb) {
    SgrStyle style;
    style.foreground = SgrColor{SgrColor::Kind::Rgb, rgb};
    return style;
}

}  // namespace

// A null runner is allowed: the panel then shows its output area, but nothing can be typed or run.
TerminalPanel::TerminalPanel(CommandRunner* runner, QWidget* parent) : QWidget(parent), runner_(runner) {
    setObjectName(QStringLiteral("TerminalPanel"));
    setAttribute(Qt::WA_StyledBackground, true);

    output_ = new QPlainTextEdit(this);
    output_->setObjectName(QStringLiteral("TerminalOutput"));
    output_->setAccessibleName(QStringLiteral("Terminal output"));
    output_->setReadOnly(true);
    output_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Without this the document would record each painted batch for undo.
    output_->setUndoRedoEnabled(false);
    output_->setMaximumBlockCount(max_lines_);
    output_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    output_->setFocusPolicy(Qt::StrongFocus);

    auto* prompt = new QLabel(QStringLiteral("$"), this);
    input_ = new QLineEdit(this);
    input_->setObjectName(QStringLiteral("TerminalInput"));
    input_->setAccessibleName(QStringLiteral("Command line"));
    input_->setPlaceholderText(QStringLiteral("Type a command and press Enter"));
    input_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The line edit has no history of its own; eventFilter picks the Up and Down keys out of its
    // events.
    input_->installEventFilter(this);
    prompt->setBuddy(input_);

    run_button_ = new QPushButton(QStringLiteral("Run"), this);
    run_button_->setAccessibleName(QStringLiteral("Run command"));
    stop_button_ = new QPushButton(QStringLiteral("Stop"), this);
    stop_button_->setAccessibleName(QStringLiteral("Stop command"));
    stop_button_->setEnabled(false);
    clear_button_ = new QPushButton(QStringLiteral("Clear"), this);
    clear_button_->setAccessibleName(QStringLiteral("Clear terminal output"));
    clear_button_->setToolTip(QStringLiteral("Clear the output (Ctrl+L)"));
    status_ = new QLabel(QStringLiteral("Idle"), this);
    status_->setObjectName(QStringLiteral("TerminalStatus"));
    status_->setAccessibleName(QStringLiteral("Command status"));

    auto* input_row = new QHBoxLayout;
    input_row->setSpacing(6);
    input_row->addWidget(prompt);
    input_row->addWidget(input_, 1);
    input_row->addWidget(run_button_);
    input_row->addWidget(stop_button_);
    input_row->addWidget(clear_button_);
    input_row->addWidget(status_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(6);
    layout->addWidget(output_, 1);
    layout->addLayout(input_row);
    // Giving focus to the panel puts the cursor on the command line.
    setFocusProxy(input_);

    connect(input_, &QLineEdit::returnPressed, this, &TerminalPanel::run_input);
    connect(run_button_, &QPushButton::clicked, this, &TerminalPanel::run_input);
    connect(stop_button_, &QPushButton::clicked, this, &TerminalPanel::stop);
    connect(clear_button_, &QPushButton::clicked, this, &TerminalPanel::clear);
    auto* clear_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), this);
    // Limits Ctrl+L to the time when the focus is inside this panel; the default context would
    // claim it for the whole window.
    clear_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(clear_shortcut, &QShortcut::activated, this, &TerminalPanel::clear);

    // Runs once per start; flush starts it again while pieces are left over.
    flush_timer_.setSingleShot(true);
    connect(&flush_timer_, &QTimer::timeout, this, &TerminalPanel::flush);
    // schedule_flush reads the elapsed time, so the clock has to run before the first output
    // arrives.
    since_flush_.start();

    if (runner_ != nullptr) {
        connect(runner_, &CommandRunner::outputReceived, this, &TerminalPanel::on_output);
        connect(runner_, &CommandRunner::started, this, &TerminalPanel::on_started);
        connect(runner_, &CommandRunner::finished, this, &TerminalPanel::on_finished);
        connect(runner_, &CommandRunner::errorOccurred, this, &TerminalPanel::on_error);
        // The runner may already be busy when the panel is created, and Stop must then work at
        // once.
        set_running(runner_->is_running());
    } else {
        input_->setEnabled(false);
        run_button_->setEnabled(false);
        status_->setText(QStringLiteral("No command runner"));
    }
}

void TerminalPanel::set_max_lines(int lines) {
    // At least one line, because a maximum block count of 0 means no limit to QPlainTextEdit.
    max_lines_ = std::max(1, lines);
    output_->setMaximumBlockCount(max_lines_);
    // Lines already waiting have to obey a smaller limit too.
    trim_pending();
}

QString TerminalPanel::text() const { return output_->toPlainText(); }

// ---------------------------------------------------------------------------
// Commands

void TerminalPanel::run(const QString& command) {
    // run_input checks for a runner beforehand, so this exception is meant for other callers. The
    // approval question is also put there, not here.
    if (runner_ == nullptr) throw StateError("No command runner is available.");
    const QString line = command.trimmed();
    if (line.isEmpty()) return;
    remember(line);
    // Clears a stop request left from before, so that the end of this command is not reported as
    // stopped.
    stop_requested_ = false;
    runner_->run(line);
}

// Repeating the last line adds no entry: ls, ls, make, ls is kept as ls, make, ls. The oldest
// entry goes once MAX_HISTORY is exceeded. Afterwards history_pos_ stands one past the newest
// entry, which is the place of the line being typed.
void TerminalPanel::remember(const QString& line) {
    if (history_.empty() || history_.back() != line) {
        history_.push_back(line);
        if (static_cast<int>(history_.size()) > MAX_HISTORY) history_.erase(history_.begin());
    }
    history_pos_ = static_cast<int>(history_.size());
    draft_.clear();
}

void TerminalPanel::run_input() {
    const QString line = input_->text().trimmed();
    if (line.isEmpty() || runner_ == nullptr) return;
    // Cleared before the approval question; a denied line is not lost, as the history keeps it.
    input_->clear();
    if (!allowed_to_run(line)) {
        remember(line);  // to be recalled and changed
        append_notice(QStringLiteral("[Denied: ") + line + QStringLiteral("]"), ERROR_RED);
        return;
    }
    run(line);
}

// The window's check when it gave one (the same as for its Run); otherwise a
// line in a risky category is asked about here.
bool TerminalPanel::allowed_to_run(const QString& line) {
    // The callback's answer is final; the classification below is then not consulted.
    if (approver_) return approver_(line);
    std::optional<std::string> category;
    try {
        category = CommandRunner::classify(line.toStdString());
    } catch (const std::exception&) {
        category = std::string(CommandRunner::RISKY_CATEGORIES.front());  // unchecked counts as the worst
    }
    // No category means no question.
    if (!category) return true;
    const QString name = QString::fromStdString(*category);
    return plain_message(this, QMessageBox::Warning, QStringLiteral("Run command?"),
                         QStringLiteral("This command is classified as %1:\n\n%2\n\nRun it?").arg(name, line),
                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void TerminalPanel::stop() {
    if (runner_ == nullptr || !runner_->is_running()) return;
    // Set before the runner is told, so that on_finished words its note as a stop whenever the
    // signal comes.
    stop_requested_ = true;
    status_->setText(QStringLiteral("Stopping\u2026"));
    runner_->stop();  // returns at once; the end arrives as finished
    // Disables the button at once so that the request is not repeated while the command winds
    // down.
    set_running(false);
}

// Resets the queue and the bookkeeping of both ends together; a need_block_ left set would put an
// empty line at the top. A timer still running does no harm, since flush returns on an empty
// queue. The parser keeps its state, so the colour of a running command carries on.
void TerminalPanel::clear() {
    pending_.clear();
    pending_chars_ = 0;
    output_->clear();
    need_block_ = false;
    drop_shown_ = false;
    line_length_ = 0;
}

// Concerns the Stop button alone; the command line and Run stay usable during a command.
void TerminalPanel::set_running(bool running) {
    stop_button_->setEnabled(running);
}

void TerminalPanel::on_started(const QString& command) {
    set_running(true);
    status_->setText(QStringLiteral("Running\u2026"));
    append_notice(QStringLiteral("$ ") + command, ACCENT);
}

// The parser may hold back an incomplete sequence, so a chunk can yield no runs at all.
void TerminalPanel::on_output(const QString& text) { append_runs(parser_.feed(text)); }

void TerminalPanel::on_finished(int exit_code) {
    set_running(false);
    QString note;
    if (stop_requested_) {
        note = QStringLiteral("Stopped (exit code %1)").arg(exit_code);
    } else {
        note = QStringLiteral("Exited with code %1").arg(exit_code);
    }
    // Consumed by this one end; the next command starts without it.
    stop_requested_ = false;
    status_->setText(note);
    append_notice(QStringLiteral("[") + note + QStringLiteral("]"), exit_code == 0 ? MUTED : ERROR_RED);
    // The style of one command does not leak into the next.
    parser_.reset();
}

void TerminalPanel::on_error(const QString& message) {
    // An error need not mean the end of the command, so the runner is asked, and the status is
    // left alone while it is still running.
    const bool running = runner_->is_running();
    set_running(running);
    if (!running) status_->setText(QStringLiteral("Error"));
    append_notice(QStringLiteral("[") + message + QStringLiteral("]"), ERROR_RED);
}

// ---------------------------------------------------------------------------
// Output

void TerminalPanel::append_runs(std::vector<StyledRun> runs) {
    // Cuts the runs at line feeds into pieces, one per line. A piece without its line feed stays
    // open and takes the text that follows, even from a later call. "ab\ncd" leaves a finished
    // piece "ab", an open piece "cd" and a line_length_ of 2.
    for (StyledRun& run : runs) {
        const QString& text = run.text;
        int start = 0;
        while (start < text.size()) {
            if (pending_.empty() || pending_.back().ends_line) pending_.push_back(Piece{});
            Piece& piece = pending_.back();
            const int newline = text.indexOf(u'\n', start);
            const int line_end = newline < 0 ? text.size() : newline;
            // Greater than zero here, because line_length_ goes back to 0 as soon as it reaches
            // the limit; each pass therefore moves forward. The length counts what flush has
            // already painted of this line as well.
            const int room = MAX_LINE_LENGTH - line_length_;
            const int take = std::min(line_end - start, room);
            if (take > 0) {
                if (!piece.runs.empty() && piece.runs.back().style == run.style) {
                    piece.runs.back().text.append(QStringView(text).mid(start, take));
                } else {
                    piece.runs.push_back(StyledRun{text.mid(start, take), run.style});
                }
                line_length_ += take;
                pending_chars_ += take;
                start += take;
            }
            // Tested before the length limit, so a line of exactly MAX_LINE_LENGTH with its line
            // feed in the same run ends once and not twice. Without a line feed newline is -1,
            // which start cannot equal.
            if (start == newline) {
                ++start;
                piece.ends_line = true;
                line_length_ = 0;
            } else if (line_length_ >= MAX_LINE_LENGTH) {
                piece.ends_line = true;  // a line this long is broken here
                line_length_ = 0;
            }
        }
    }
    trim_pending();
    schedule_flush();
}

// Closes a line that has text but no line feed yet, so that a notice does not continue it.
void TerminalPanel::end_open_line() {
    if (line_length_ == 0) return;
    if (!pending_.empty() && !pending_.back().ends_line) {
        pending_.back().ends_line = true;
    } else {
        // The open part has left the queue already. Painting this empty piece adds no text but
        // sets need_block_, which moves the next piece to a new line.
        pending_.push_back(Piece{{}, true});  // ends the line already shown
    }
    line_length_ = 0;
}

void TerminalPanel::append_notice(const QString& text, std::uint32_t rgb) {
    end_open_line();
    // Queued as a finished line, so output that follows starts below it.
    pending_.push_back(Piece{{StyledRun{text, notice_style(rgb)}}, true});
    pending_chars_ += text.size();
    trim_pending();
    schedule_flush();
}

void TerminalPanel::trim_pending() {
    // Lines that would scroll out of the scrollback before they are shown
    // are never painted; once the waiting lines fill the scrollback on their
    // own, nothing already shown survives either.
    while (static_cast<int>(pending_.size()) > max_lines_ ||
           (pending_chars_ > MAX_PENDING_CHARS && pending_.size() > 1)) {
        // Removal is from the front, oldest first, and the last piece stays in either case, since
        // it may still be open for append_runs.
        pending_chars_ -= piece_length(pending_.front());
        pending_.pop_front();
        // The shown lines are older than the dropped one; keeping them would hide a gap in the
        // output. flush clears the view when it sees this flag.
        drop_shown_ = true;
    }
}

// Spaces the repaints at least FLUSH_INTERVAL_MS apart. After a longer pause the wait is 0 and the
// text appears on the next turn of the event loop; after a recent flush, only the rest of the
// interval is waited. Calls made while the timer runs join that flush.
void TerminalPanel::schedule_flush() {
    if (pending_.empty() || flush_timer_.isActive()) return;
    const qint64 wait = FLUSH_INTERVAL_MS - since_flush_.elapsed();
    flush_timer_.start(static_cast<int>(std::max<qint64>(0, wait)));
}

void TerminalPanel::flush() {
    flush_timer_.stop();
    if (pending_.empty() && !drop_shown_) return;

    QScrollBar* bar = output_->verticalScrollBar();
    // Must be read before anything is inserted, because inserting moves the maximum. A user who
    // has scrolled up to read is not pulled back down.
    const bool follow = bar->value() >= bar->maximum() - 2;
    if (drop_shown_) {
        output_->clear();
        need_block_ = false;
        drop_shown_ = false;
    }

    QTextCursor cursor(output_->document());
    cursor.movePosition(QTextCursor::End);
    // Groups the whole batch into one change, so the layout is updated once and not for each run.
    cursor.beginEditBlock();
    int painted = 0;
    int characters = 0;
    // The budgets are checked between pieces, so one long piece may exceed the character budget
    // but is never split.
    while (!pending_.empty() && painted < FLUSH_LINE_BUDGET && characters < FLUSH_CHAR_BUDGET) {
        Piece& piece = pending_.front();
        if (!piece.ends_line && pending_.size() == 1 && piece.runs.empty()) break;
        // The line break is put in when the next piece arrives, not when a line ends, so finished
        // output leaves no empty line at the bottom. After an open piece no block is inserted and
        // the text continues the same line.
        if (need_block_) cursor.insertBlock();
        for (const StyledRun& run : piece.runs) {
            cursor.insertText(run.text, format_of(run.style));
            characters += static_cast<int>(run.text.size());
        }
        need_block_ = piece.ends_line;
        pending_chars_ -= piece_length(piece);
        pending_.pop_front();
        ++painted;
    }
    cursor.endEditBlock();
    if (follow) bar->setValue(bar->maximum());

    ++flush_count_;
    // Restarted after painting, so the time spent on it does not shorten the pause before the next
    // flush.
    since_flush_.restart();
    // What the budgets left over is painted in the next round, which gives the event loop time for
    // input in between.
    if (!pending_.empty()) flush_timer_.start(FLUSH_INTERVAL_MS);
}

// Keeps the formats built so far, as output tends to use few styles. The reference holds until the
// next call, which may empty or grow the list; flush uses it at once.
const QTextCharFormat& TerminalPanel::format_of(const SgrStyle& style) {
    for (const auto& [known, format] : formats_) {
        if (known == style) return format;
    }
    if (formats_.size() >= 64) formats_.clear();  // output that keeps inventing colours
    formats_.emplace_back(style, char_format(style));
    return formats_.back().second;
}

// ---------------------------------------------------------------------------
// Input history

bool TerminalPanel::eventFilter(QObject* watched, QEvent* event) {
    // Returning true keeps the key from the line edit; all other events take the normal way.
    if (watched == input_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Up) {
            recall_history(-1);
            return true;
        }
        if (key->key() == Qt::Key_Down) {
            recall_history(+1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Positions run from 0, the oldest entry, to size, the line being typed. With three entries, Up
// from 3 saves the draft and shows entry 2; Down returns to 3 and puts the draft back. At either
// end the clamp leaves the position and the text as they are. Changes made to a recalled entry are
// not kept when moving on.
void TerminalPanel::recall_history(int step) {
    const int size = static_cast<int>(history_.size());
    const int target = std::clamp(history_pos_ + step, 0, size);
    if (target == history_pos_) return;
    if (history_pos_ == size) draft_ = input_->text();
    history_pos_ = target;
    input_->setText(target == size ? draft_ : history_[static_cast<std::size_t>(target)]);
}

}  // namespace brenvik
