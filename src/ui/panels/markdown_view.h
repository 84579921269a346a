#pragma once
// Assistant text as Markdown: prose blocks as selectable rich text and fenced
// code blocks as monospaced views with a Copy button. Text is appended in
// whole blocks and each block is laid out once; a streaming reply keeps its
// unfinished tail in a second view. The tail is shown again as it grows, but
// keeps the widgets of the blocks that did not change, and a code block that
// only grew gets just the new text; once finished, the tail's code views move
// to the finished blocks as they are.

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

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

    // Lays out `markdown` below what is already shown.
    void append_markdown(const QString& markdown);
    // Lays out `markdown` below what is already shown, taking over the
    // leading code views of `tail` that show the start of its code blocks
    // instead of laying those out again; the tail loses its blocks that
    // `markdown` covers.
    void append_markdown_from(const QString& markdown, MarkdownView& tail);
    // Shows `markdown` instead of what is shown. Blocks that are the same
    // keep their widgets; a code block whose text grew at the end gets only
    // the new text.
    void set_markdown(const QString& markdown);
    void clear();
    int block_count() const { return static_cast<int>(blocks_.size()); }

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
    // Whether `block` can show `part` by having text appended.
    static bool grows_into(const Block& block, const Part& part);
    static void grow(Block& block, const QString& text);
    void add_block(const Part& part);
    // The page the next block goes on.
    QWidget* open_page();
    // Puts a block's widget on the last page, or takes it off its page.
    void place(QWidget* widget);
    void unplace(QWidget* widget);
    // Removes blocks [from, to) and their widgets.
    void remove_blocks(std::size_t from, std::size_t to);
    QWidget* make_prose(const QString& markdown, QWidget* parent);
    QWidget* make_code(const QString& language, const QString& code, QWidget* parent, QPlainTextEdit** view);

    QVBoxLayout* layout_;
    QStringList hidden_tags_;
    std::vector<QWidget*> pages_;
    std::vector<Block> blocks_;
};

}  // namespace brenvik
