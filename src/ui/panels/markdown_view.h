#pragma once
// Assistant text as Markdown: prose blocks as selectable rich text and fenced
// code blocks as monospaced views with a Copy button. Text is appended in
// whole blocks and each block is laid out once; a streaming reply keeps its
// unfinished tail in a second view that it replaces as the tail grows.

#include <QColor>
#include <QString>
#include <QWidget>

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
    // Replaces everything shown by `markdown`.
    void set_markdown(const QString& markdown);
    void clear();
    int block_count() const;

    // The end of the last finished block in `text`, scanning from `from`
    // (which must itself be a block boundary): after a blank line outside a
    // code fence, or after a closing fence. Never inside an unterminated line.
    static int settled_length(const QString& text, int from = 0);

    // Links in prose, readable on the dark transcript.
    static QColor link_colour();

private:
    void add_prose(const QString& markdown);
    void add_code(const QString& language, const QString& code);

    QVBoxLayout* layout_;
};

}  // namespace brenvik
