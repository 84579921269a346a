#pragma once
// Assistant text as Markdown: prose blocks as selectable rich text and fenced
// code blocks as monospaced views with a Copy button. Text is appended in
// whole blocks and each block is laid out once. A streaming reply shows its
// finished blocks followed by its open ones; the open blocks are shown again
// as they grow, but keep their widgets: a prose block reads its new text, and
// a code block that only grew gets just the new text, also when it finishes.
// Given a work budget, the view shows what fits in it, in order and a whole
// block at a time, and the rest when asked to catch up.
// Blocks stay on the page they were made on: moving a widget to another
// parent styles it, and all its children, anew.

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QPlainTextEdit;
class QVBoxLayout;

namespace brenvik {

// Sizes a read-only text view to its lines, up to `max_lines`; longer text
// scrolls inside it.
void fit_height(QPlainTextEdit* view, int max_lines);

class MarkdownView : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownView(QWidget* parent = nullptr);

    // Lays out `markdown` below the finished blocks, as finished blocks, in
    // place of any open ones.
    void append_markdown(const QString& markdown) { show_stream(markdown, QString()); }
    // Lays out `finished` below the finished blocks, as finished blocks, and
    // `open` below them, in place of the open blocks shown before. Open
    // blocks keep their widgets where they can show the new text in place.
    // With `budget_ms`, no further block is started that is expected to end
    // after that much time: the blocks left wait (see behind()). At least
    // one block is shown. Returns whether everything is shown.
    bool show_stream(const QString& finished, const QString& open, std::optional<int> budget_ms = std::nullopt);
    // Whether blocks given earlier still wait to be shown; the next
    // show_stream() or append_markdown() shows them first.
    bool behind() const { return behind_; }
    // Shows `markdown` instead of what is shown, every block open, keeping
    // the widgets that can show the new text in place.
    void set_markdown(const QString& markdown);
    void clear();
    int block_count() const { return static_cast<int>(blocks_.size()); }
    int finished_count() const { return static_cast<int>(finished_); }

    // Leaves out code blocks tagged with one of `tags` from what is shown
    // from then on.
    void hide_code_tagged(const QStringList& tags) { hidden_tags_ = tags; }

    // The end of the last finished block in `text`, scanning from `from`
    // (which must itself be a block boundary): after a blank line outside a
    // code fence, or after a closing fence. Never inside an unterminated line.
    static int settled_length(const QString& text, int from = 0);

    // Links in prose, readable on the dark transcript.
    static QColor link_colour();

private:
    // One block of the text as read, and as laid out.
    struct Part {
        bool code = false;
        QString language;
        QString text;
    };
    struct Block {
        Part part;
        QWidget* widget = nullptr;
        QPlainTextEdit* code_view = nullptr;  // code blocks only
    };

    // The blocks of `markdown` that are shown.
    std::vector<Part> parse(const QString& markdown) const;
    // Whether `block` can show `part` in place: a code block by having text
    // appended, a prose block by reading its new text.
    static bool grows_into(const Block& block, const Part& part);
    static void grow(Block& block, const QString& text);
    // Shows the waiting parts (queued_, then open_) after the finished
    // blocks, keeping the blocks that show them already or can grow into
    // them, as long as the next one is expected to end within `budget_ms`.
    // Returns whether all are shown.
    bool catch_up(std::optional<int> budget_ms);
    // What laying out a block of `chars` characters is expected to cost, as
    // measured on the blocks laid out before; a block costs something
    // however short, as much as BLOCK_OVERHEAD_CHARS characters.
    qint64 expected_ns(bool code, qsizetype chars) const;
    void learn_cost(bool code, qsizetype chars, qint64 ns);
    static constexpr qsizetype BLOCK_OVERHEAD_CHARS = 200;
    void add_block(const Part& part);
    // The page the next block goes on.
    QWidget* open_page();
    // Puts a block's widget on the last page.
    void place(QWidget* widget);
    // Removes blocks [from, to) and their widgets.
    void remove_blocks(std::size_t from, std::size_t to);
    QWidget* make_prose(const QString& markdown, QWidget* parent);
    QWidget* make_code(const QString& language, const QString& code, QWidget* parent, QPlainTextEdit** view);

    QVBoxLayout* layout_;
    QStringList hidden_tags_;
    std::vector<QWidget*> pages_;
    std::vector<Block> blocks_;
    std::size_t finished_ = 0;  // the leading blocks that no longer change
    std::vector<Part> queued_;  // finished parts not shown yet, in order
    std::vector<Part> open_;    // the open parts, to be shown after queued_
    bool behind_ = false;       // some of queued_ and open_ are not shown yet
    double ns_per_char_[2] = {1500, 1000};  // prose, code: a start, learnt from then on
};

}  // namespace brenvik
