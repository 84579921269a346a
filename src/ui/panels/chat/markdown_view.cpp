#include "ui/panels/chat/markdown_view.h"

#include "ui/panels/chat/code_highlighter.h"
#include "ui/panels/chat/fitted_label.h"
#include "ui/widget_helpers.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace brenvik {

namespace {

constexpr int MAX_CODE_LINES = 40;  // a longer code block scrolls inside its view
const QColor TABLE_LINE(0x2a, 0x36, 0x50);
// Blocks sit on pages of this many, so that a block added to a long message
// lays out only its own page again, not every block above it.
constexpr int PAGE_BLOCKS = 24;

// A fence opener or closer: three or more backticks or tildes after at most
// three spaces.
bool is_fence(const QString& line, QString* language = nullptr) {
    int i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    if (line.mid(i, 3) != QLatin1String("```") && line.mid(i, 3) != QLatin1String("~~~")) return false;
    if (language != nullptr) {
        QString rest = line.mid(i);
        while (!rest.isEmpty() && (rest[0] == '`' || rest[0] == '~')) rest.remove(0, 1);
        *language = rest.trimmed().section(' ', 0, 0);
    }
    return true;
}

// Whether Qt's Markdown reader could make a link of something in `markdown`.
bool may_link(const QString& markdown) {
    return markdown.contains(QLatin1String("](")) || markdown.contains(QLatin1String("://")) ||
           markdown.contains(QLatin1String("www.")) || markdown.contains('<') || markdown.contains('@');
}

// The block as rich text. Links get the link colour: the reader gives them
// the application palette's colour, a dark blue that cannot be read on the
// dark transcript.
QTextDocument* prose_document(const QString& markdown, const QFont& font, QObject* parent) {
    auto* document = new QTextDocument(parent);
    document->setDocumentMargin(0);
    document->setDefaultFont(font);
    // HTML in a reply is text like any other: read as markup, a tag could
    // hide what follows it or make a link look like something else.
    document->setMarkdown(visible(markdown), QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                                             QTextDocument::MarkdownNoHTML));
    // Tables get thin lines in the border colour, not the reader's doubled
    // light frames.
    for (QTextFrame* frame : document->rootFrame()->childFrames()) {
        auto* table = qobject_cast<QTextTable*>(frame);
        if (table == nullptr) continue;
        QTextTableFormat format = table->format();
        format.setBorderCollapse(true);
        format.setBorder(1);
        format.setBorderBrush(TABLE_LINE);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setCellSpacing(0);
        format.setCellPadding(4);
        table->setFormat(format);
    }
    if (!may_link(markdown)) return document;
    std::vector<std::pair<int, int>> links;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isAnchor()) links.emplace_back(fragment.position(), fragment.length());
        }
    }
    QTextCharFormat link;
    link.setForeground(MarkdownView::link_colour());
    link.setFontUnderline(true);
    QTextCursor cursor(document);
    for (const auto& [position, length] : links) {
        cursor.setPosition(position);
        cursor.setPosition(position + length, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(link);
    }
    return document;
}

// A prose view is as high as its text at its width.
void fit_prose_height(QTextBrowser* view) {
    const QMargins margins = view->contentsMargins();
    view->setFixedHeight(static_cast<int>(std::ceil(view->document()->size().height())) + margins.top() +
                         margins.bottom());
}

// Shows `markdown` in a prose view, in place of what it showed (a document
// of the view's own goes with the next one).
void show_prose(QTextBrowser* view, const QString& markdown) {
    view->setAccessibleName(markdown.left(200));
    // Without shaping (see the MarkdownView constructor) also under a style
    // sheet, which gives the view a font of its own that drops the strategy.
    QFont font = view->font();
    font.setStyleStrategy(QFont::PreferNoShaping);
    view->setDocument(prose_document(markdown, font, view));
    QTextDocument* document = view->document();
    fit_prose_height(view);
    QObject::connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, view,
                     [view] { fit_prose_height(view); });
}

}  // namespace

void fit_height(QPlainTextEdit* view, int max_lines) {
    const int lines = view->document()->blockCount();
    // Set only when it changes: setting it lays the view's parts out again.
    const Qt::ScrollBarPolicy policy = lines > max_lines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    if (view->verticalScrollBarPolicy() != policy) view->setVerticalScrollBarPolicy(policy);
    // The view lays its lines out at the font's exact line spacing, one
    // document margin above them; the same margin below balances the block.
    const double text = QFontMetricsF(view->font()).lineSpacing() * std::min(lines, max_lines);
    const double margin = view->document()->documentMargin();
    // A line wider than the view brings a scroll bar that takes its height
    // from the lines. Not before the view has its width: at the small size
    // of a new widget most lines are wider, and the block would be laid out
    // (and painted) once more when the bar goes again.
    const QScrollBar* across = view->horizontalScrollBar();
    const bool bar_shown = view->testAttribute(Qt::WA_Resized) && across->maximum() > across->minimum();
    const int bar = bar_shown ? across->sizeHint().height() : 0;
    view->setFixedHeight(static_cast<int>(std::ceil(text + 2 * margin)) + 2 * view->frameWidth() + bar);
}

MarkdownView::MarkdownView(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(6);
    // A layout is activated before its parent's: at the widget's old size it
    // would squeeze a grown block's neighbours and move them, and move them
    // back once the parent made room, repainting them both times. At least
    // as big as its contents, the widget grows first.
    layout_->setSizeConstraint(QLayout::SetMinimumSize);
    // Growing keeps what is painted above the new part (the blocks never
    // move); the transcript can then move it when it scrolls.
    setAttribute(Qt::WA_StaticContents);
    // Text in a script that needs shaping is still shaped; for the rest,
    // shaping only adds ligatures and costs most of the time of laying out
    // and painting a line, again on every paint.
    QFont plain = font();
    plain.setStyleStrategy(QFont::PreferNoShaping);
    setFont(plain);
}

int MarkdownView::settled_length(const QString& text, int from) {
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

std::vector<MarkdownView::Part> MarkdownView::parse(const QString& markdown) const {
    std::vector<Part> parts;
    QStringList prose;
    QStringList code;
    QString language;
    bool in_fence = false;
    const auto flush_prose = [&] {
        const QString text = prose.join('\n');
        if (!text.trimmed().isEmpty()) parts.push_back({false, QString(), text});
        prose.clear();
    };
    for (const QString& line : markdown.split('\n')) {
        QString fence_language;
        if (is_fence(line, &fence_language)) {
            if (in_fence) {
                parts.push_back({true, language, code.join('\n')});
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
    if (in_fence) {
        // An open fence shows as code. A line break at its end only closes
        // the last line: no next line has begun yet.
        if (!code.isEmpty() && code.last().isEmpty()) code.removeLast();
        parts.push_back({true, language, code.join('\n')});
    }
    flush_prose();
    if (!hidden_tags_.isEmpty()) {
        parts.erase(std::remove_if(parts.begin(), parts.end(),
                                   [&](const Part& part) { return part.code && hidden_tags_.contains(part.language); }),
                    parts.end());
    }
    return parts;
}

bool MarkdownView::grows_into(const Block& block, const Part& part) {
    if (!block.part.code) return !part.code;
    return part.code && block.part.language == part.language && part.text.startsWith(block.part.text);
}

void MarkdownView::grow(Block& block, const QString& text) {
    if (text.size() == block.part.text.size() && text == block.part.text) return;
    if (!block.part.code) {
        // Prose is read again as a whole: the end of a paragraph may change
        // how its start reads. The view itself stays.
        show_prose(static_cast<QTextBrowser*>(block.widget), text);
        block.part.text = text;
        return;
    }
    QTextCursor end(block.code_view->document());
    end.movePosition(QTextCursor::End);
    end.insertText(visible(text.mid(block.part.text.size())));
    block.part.text = text;
    fit_height(block.code_view, MAX_CODE_LINES);
}

bool MarkdownView::show_stream(const QString& finished, const QString& open, std::optional<int> budget_ms) {
    std::vector<Part> parts = parse(finished);
    queued_.insert(queued_.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    open_ = parse(open);
    return catch_up(budget_ms);
}

void MarkdownView::set_markdown(const QString& markdown) {
    finished_ = 0;
    queued_.clear();
    open_ = parse(markdown);
    catch_up(std::nullopt);
}

bool MarkdownView::catch_up(std::optional<int> budget_ms) {
    QElapsedTimer clock;
    clock.start();
    const std::size_t first = finished_;
    const std::size_t total = queued_.size() + open_.size();
    std::size_t shown = 0;
    bool worked = false;  // at least one block is done per call, however small the budget
    for (; shown < total; ++shown) {
        const Part& part = shown < queued_.size() ? queued_[shown] : open_[shown - queued_.size()];
        const std::size_t at = first + shown;
        if (at < blocks_.size()) {
            const Part& has = blocks_[at].part;
            if (has.code == part.code && has.language == part.language && has.text == part.text) continue;
        }
        const bool grows = at < blocks_.size() && grows_into(blocks_[at], part);
        // Text a code block already shows is not laid out again.
        const qsizetype work = grows && part.code ? part.text.size() - blocks_[at].part.text.size() : part.text.size();
        const qint64 started = clock.nsecsElapsed();
        if (worked && budget_ms && started + expected_ns(part.code, work) > *budget_ms * 1'000'000LL) break;
        worked = true;
        if (grows) {
            grow(blocks_[at], part.text);
        } else {
            remove_blocks(at, blocks_.size());
            add_block(part);
        }
        learn_cost(part.code, work, clock.nsecsElapsed() - started);
    }
    behind_ = shown < total;
    // Blocks after the last one stopped at are left as they were: the open
    // tail lags by a turn, but nothing out of order shows.
    if (!behind_) remove_blocks(first + total, blocks_.size());
    const std::size_t now_finished = std::min(shown, queued_.size());
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(now_finished));
    finished_ += now_finished;
    if (!behind_) open_.clear();
    return !behind_;
}

qint64 MarkdownView::expected_ns(bool code, qsizetype chars) const {
    return static_cast<qint64>(ns_per_char_[code ? 1 : 0] * static_cast<double>(chars + BLOCK_OVERHEAD_CHARS));
}

void MarkdownView::learn_cost(bool code, qsizetype chars, qint64 ns) {
    // A moving average: the cost per character changes with the width, the
    // fonts and the machine's load.
    double& rate = ns_per_char_[code ? 1 : 0];
    rate += 0.25 * (static_cast<double>(ns) / static_cast<double>(chars + BLOCK_OVERHEAD_CHARS) - rate);
}

void MarkdownView::clear() {
    remove_blocks(0, blocks_.size());
    finished_ = 0;
    queued_.clear();
    open_.clear();
    behind_ = false;
}

void MarkdownView::remove_blocks(std::size_t from, std::size_t to) {
    const auto first = blocks_.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = blocks_.begin() + static_cast<std::ptrdiff_t>(to);
    for (auto it = first; it != last; ++it) {
        QWidget* page = it->widget->parentWidget();
        delete it->widget;  // which takes it out of its page's layout
        if (page->layout()->count() > 0) continue;
        pages_.erase(std::find(pages_.begin(), pages_.end(), page));
        delete page;
    }
    blocks_.erase(first, last);
}

void MarkdownView::add_block(const Part& part) {
    Block block;
    block.part = part;
    // Made on the page it goes on: moving a widget to another parent polishes
    // it again, and a label lays its text out anew for that.
    QWidget* page = open_page();
    block.widget = part.code ? make_code(part.language, part.text, page, &block.code_view) : make_prose(part.text, page);
    place(block.widget);
    blocks_.push_back(block);
}

QWidget* MarkdownView::open_page() {
    if (pages_.empty() || pages_.back()->layout()->count() >= PAGE_BLOCKS) {
        auto* page = new QWidget(this);
        auto* column = new QVBoxLayout(page);
        column->setSizeConstraint(QLayout::SetMinimumSize);  // see the constructor
        page->setAttribute(Qt::WA_StaticContents);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(layout_->spacing());
        // At the view's width at once, so that the blocks placed on it are
        // laid out for the width they will have.
        if (testAttribute(Qt::WA_Resized)) page->resize(contentsRect().width(), 0);
        layout_->addWidget(page);
        page->show();
        pages_.push_back(page);
    }
    return pages_.back();
}

void MarkdownView::place(QWidget* widget) {
    open_page()->layout()->addWidget(widget);
    // Shown now, not when the layout would show it from the event loop:
    // that would lay the transcript out, and paint it, once more.
    widget->show();
}

QColor MarkdownView::link_colour() { return QColor(0x6c, 0xb6, 0xff); }

QWidget* MarkdownView::make_prose(const QString& markdown, QWidget* parent) {
    // A text view, not a label: a label lays its text out again whenever it
    // is measured or resized, and once more when first painted, which asks
    // for a second paint; the view lays it out once per width. The document
    // is read straight from the Markdown, with no rich-text round trip.
    auto* view = new QTextBrowser(parent);
    view->setObjectName(QStringLiteral("MarkdownText"));
    view->setFrameShape(QFrame::NoFrame);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    view->setWordWrapMode(QTextOption::WordWrap);
    view->setTextInteractionFlags(Qt::TextBrowserInteraction);
    view->setOpenLinks(false);  // a link opens outside; the view keeps its text
    connect(view, &QTextBrowser::anchorClicked, view, [](const QUrl& url) { QDesktopServices::openUrl(url); });
    view->viewport()->setAutoFillBackground(false);
    view->ensurePolished();  // the style sheet's margins and font first
    // At its width before it has text, so that the text is laid out once.
    view->resize(expected_width(parent), view->height());
    show_prose(view, markdown);
    return view;
}

QWidget* MarkdownView::make_code(const QString& language, const QString& code, QWidget* parent,
                                 QPlainTextEdit** code_view) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("CodeBlock"));
    auto* column = new QVBoxLayout(frame);
    column->setSizeConstraint(QLayout::SetMinimumSize);  // see the constructor
    column->setContentsMargins(6, 4, 6, 6);
    column->setSpacing(2);
    auto* header = new QHBoxLayout;
    auto* tag = plain_label(language.isEmpty() ? QStringLiteral("code") : language, frame);
    tag->setObjectName(QStringLiteral("CodeLanguage"));
    auto* copy = new QToolButton(frame);
    copy->setObjectName(QStringLiteral("CodeCopy"));
    copy->setText(QStringLiteral("Copy"));
    copy->setAccessibleName(QStringLiteral("Copy code"));
    copy->setFocusPolicy(Qt::StrongFocus);
    header->addWidget(tag);
    header->addStretch();
    header->addWidget(copy);
    column->addLayout(header);

    auto* view = new QPlainTextEdit(frame);
    view->setObjectName(QStringLiteral("CodeText"));
    view->setAccessibleName(language.isEmpty() ? QStringLiteral("Code block")
                                               : QStringLiteral("Code block, ") + visible_line(language));
    view->setReadOnly(true);
    view->setUndoRedoEnabled(false);  // text only ever arrives at the end
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleStrategy(QFont::PreferNoShaping);
    view->setFont(font);
    new CodeHighlighter(language, view->document());  // before the text, so it is coloured as it is set
    view->ensurePolished();  // sized for the font a style sheet gives it
    view->setPlainText(visible(code));
    fit_height(view, MAX_CODE_LINES);
    connect(view->horizontalScrollBar(), &QScrollBar::rangeChanged, view, [view] { fit_height(view, MAX_CODE_LINES); });
    column->addWidget(view);
    connect(copy, &QToolButton::clicked, view, [view] { QApplication::clipboard()->setText(view->toPlainText()); });
    *code_view = view;
    return frame;
}

}  // namespace brenvik
