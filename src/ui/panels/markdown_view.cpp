/*
 * Turns Markdown text into a column of widgets: a label for each run of prose and a framed,
 * read-only editor with a copy button for each fenced block. append_markdown walks the lines once
 * and hands each finished run to add_prose or add_code, which put their widget at the end of
 * layout_. settled_length finds fences with the same is_fence test, so a caller with growing text
 * can cut it where a block has ended. The layout holds the blocks in reading order, and clear
 * empties it.
 */
#include "ui/panels/markdown_view.h"

#include "ui/panels/code_highlighter.h"
#include "ui/panels/fitted_label.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>
#include <vector>

namespace brenvik {

namespace {

// A fence opener or closer: three or more backticks or tildes after at most
// three spaces.
bool is_fence(const QString& line, QString* language = nullptr) {
    // The indent scan stops at three spaces, so with four the next three characters start with a
    // space and the line is no fence.
    int i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    if (line.mid(i, 3) != QLatin1String("```") && line.mid(i, 3) != QLatin1String("~~~")) return false;
    if (language != nullptr) {
        // The rest of the marker run is stripped and the first word kept: "```cpp title" gives
        // "cpp", and a bare "```" gives an empty language.
        QString rest = line.mid(i);
        while (!rest.isEmpty() && (rest[0] == '`' || rest[0] == '~')) rest.remove(0, 1);
        *language = rest.trimmed().section(' ', 0, 0);
    }
    return true;
}

// Whether Qt's Markdown reader could make a link of something in `markdown`.
bool may_link(const QString& markdown) {
    // A false yes, as for "a < b", only costs the detour through with_readable_links, while a miss
    // would leave a link in the palette's colour.
    return markdown.contains(QLatin1String("](")) || markdown.contains(QLatin1String("://")) ||
           markdown.contains(QLatin1String("www.")) || markdown.contains('<') || markdown.contains('@');
}

// The block as rich text with its links in the link colour: the reader gives
// links the application palette's colour, a dark blue that cannot be read
// on the dark transcript.
QString with_readable_links(const QString& markdown) {
    QTextDocument document;
    document.setMarkdown(markdown);
    // Positions are collected first because merging a format can split or join the fragments being
    // iterated. Formatting moves no text, so the positions stay good for the second loop.
    std::vector<std::pair<int, int>> links;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isAnchor()) links.emplace_back(fragment.position(), fragment.length());
        }
    }
    QTextCharFormat link;
    link.setForeground(MarkdownView::link_colour());
    link.setFontUnderline(true);
    QTextCursor cursor(&document);
    for (const auto& [position, length] : links) {
        cursor.setPosition(position);
        cursor.setPosition(position + length, QTextCursor::KeepAnchor);
        // Merging sets just colour and underline, so the link target and any bold or italic stay.
        cursor.mergeCharFormat(link);
    }
    return document.toHtml();
}

}  // namespace

void fit_height(QPlainTextEdit* view, int max_lines) {
    // Counts text blocks, one for each line of plain text, so the text and font must be set before
    // the call. With 50 lines and a limit of 40 the view is 40 lines high and may scroll.
    const int lines = view->document()->blockCount();
    const bool scrolls = lines > max_lines;
    view->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    const int margin = static_cast<int>(view->document()->documentMargin());
    view->setFixedHeight(view->fontMetrics().lineSpacing() * std::min(lines, max_lines) + 2 * margin +
                         2 * view->frameWidth() + 12 + (view->lineWrapMode() == QPlainTextEdit::NoWrap ? 6 : 0));
}

MarkdownView::MarkdownView(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(6);
}

int MarkdownView::settled_length(const QString& text, int from) {
    // For "a\n\nb\n" the blank line moves this to 3, and "b" leaves it there as its paragraph may
    // go on. Blank lines inside a fence don't count, so an open fence is held back whole.
    int settled = from;
    bool in_fence = false;
    int pos = from;
    while (pos < text.size()) {
        int end = text.indexOf('\n', pos);
        if (end < 0) break;  // an unterminated line is still growing
        const QString line = text.mid(pos, end - pos);
        if (is_fence(line)) {
            in_fence = !in_fence;
            if (!in_fence) settled = end + 1;
        } else if (!in_fence && line.trimmed().isEmpty()) {
            settled = end + 1;
        }
        pos = end + 1;
    }
    return settled;
}

void MarkdownView::append_markdown(const QString& markdown) {
    QStringList prose;
    QStringList code;
    QString language;
    bool in_fence = false;
    // Prose of blank lines alone adds no widget, so the gaps around a fence leave no empty labels.
    const auto flush_prose = [&] {
        const QString text = prose.join('\n');
        if (!text.trimmed().isEmpty()) add_prose(text);
        prose.clear();
    };
    for (const QString& line : markdown.split('\n')) {
        QString fence_language;
        if (is_fence(line, &fence_language)) {
            if (in_fence) {
                add_code(language, code.join('\n'));
                code.clear();
            } else {
                flush_prose();
                language = fence_language;
            }
            in_fence = !in_fence;
        } else {
            (in_fence ? code : prose) << line;
        }
    }
    // The opening fence has already flushed the prose, so at most one of these last two steps has
    // something to add.
    if (in_fence) add_code(language, code.join('\n'));  // an open fence shows as code
    flush_prose();
}

void MarkdownView::set_markdown(const QString& markdown) {
    clear();
    append_markdown(markdown);
}

void MarkdownView::clear() {
    // takeAt gives up ownership of the item, and a layout item does not own its widget, so both
    // are deleted. It returns null once the layout is empty, which ends the loop.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

int MarkdownView::block_count() const { return layout_->count(); }

QColor MarkdownView::link_colour() { return QColor(0x6c, 0xb6, 0xff); }

void MarkdownView::add_prose(const QString& markdown) {
    // Text that can't hold a link goes to the label as Markdown, which saves building a document
    // and turning it into HTML.
    auto* label = may_link(markdown) ? new FittedLabel(with_readable_links(markdown), Qt::RichText, this)
                                     : new FittedLabel(markdown, Qt::MarkdownText, this);
    label->setObjectName(QStringLiteral("MarkdownText"));
    label->setOpenExternalLinks(true);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    label->setAccessibleName(markdown.left(200));
    layout_->addWidget(label);
}

void MarkdownView::add_code(const QString& language, const QString& code) {
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("CodeBlock"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(6, 4, 6, 6);
    column->setSpacing(2);
    auto* header = new QHBoxLayout;
    auto* tag = new QLabel(language.isEmpty() ? QStringLiteral("code") : language, frame);
    tag->setObjectName(QStringLiteral("CodeLanguage"));
    auto* copy = new QToolButton(frame);
    copy->setText(QStringLiteral("Copy"));
    copy->setAccessibleName(QStringLiteral("Copy code"));
    copy->setFocusPolicy(Qt::StrongFocus);
    header->addWidget(tag);
    header->addStretch();
    header->addWidget(copy);
    column->addLayout(header);

    auto* view = new QPlainTextEdit(frame);
    view->setObjectName(QStringLiteral("CodeText"));
    view->setAccessibleName(language.isEmpty() ? QStringLiteral("Code block") : QStringLiteral("Code block, ") + language);
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    new CodeHighlighter(language, view->document());  // before the text, so it is coloured as it is set
    view->setPlainText(code);
    // Comes after the font, wrap mode and text, since the height is worked out from all three.
    fit_height(view, 40);
    column->addWidget(view);
    // With the view as context the connection ends when the view is destroyed, so the captured
    // pointer is not used after that.
    connect(copy, &QToolButton::clicked, view, [view] { QApplication::clipboard()->setText(view->toPlainText()); });
    layout_->addWidget(frame);
}

}  // namespace brenvik
