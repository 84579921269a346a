#include "ui/panels/markdown_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QToolButton>
#include <QVBoxLayout>

namespace brenvik {

namespace {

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

// Keywords, strings, comments and numbers for the common languages: enough
// to read code at a glance, not a parser.
class CodeHighlighter : public QSyntaxHighlighter {
public:
    explicit CodeHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {
        keyword_.setForeground(QColor("#c792ea"));
        string_.setForeground(QColor("#c3e88d"));
        comment_.setForeground(QColor("#6b7a99"));
        number_.setForeground(QColor("#f78c6c"));
    }

protected:
    void highlightBlock(const QString& text) override {
        static const QRegularExpression keywords(QStringLiteral(
            "\\b(auto|bool|break|case|catch|class|const|constexpr|continue|def|default|delete|do|else|enum|export|"
            "false|fn|for|from|func|function|if|import|in|include|let|namespace|new|nullptr|None|null|private|"
            "protected|public|pub|return|self|static|struct|switch|template|this|throw|true|True|False|try|"
            "typename|using|var|virtual|void|while|with|yield)\\b"));
        static const QRegularExpression numbers(QStringLiteral("\\b\\d+(\\.\\d+)?\\b"));
        static const QRegularExpression strings(QStringLiteral("\"(\\\\.|[^\"\\\\])*\"|'(\\\\.|[^'\\\\])*'"));
        static const QRegularExpression comments(QStringLiteral("(//|#(?!include)|--).*$"));
        for (const auto* re : {&keywords, &numbers}) {
            for (auto it = re->globalMatch(text); it.hasNext();) {
                auto m = it.next();
                setFormat(m.capturedStart(), m.capturedLength(), re == &keywords ? keyword_ : number_);
            }
        }
        for (auto it = strings.globalMatch(text); it.hasNext();) {
            auto m = it.next();
            setFormat(m.capturedStart(), m.capturedLength(), string_);
        }
        auto m = comments.match(text);
        if (m.hasMatch()) setFormat(m.capturedStart(), m.capturedLength(), comment_);
    }

private:
    QTextCharFormat keyword_, string_, comment_, number_;
};

// A finished prose block: its text never changes, so its height for a width
// is laid out once instead of on every layout pass of the transcript.
class ProseLabel : public QLabel {
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override {
        if (width != cached_width_) {
            cached_width_ = width;
            cached_height_ = QLabel::heightForWidth(width);
        }
        return cached_height_;
    }

protected:
    void changeEvent(QEvent* event) override {
        cached_width_ = -1;  // font or style changed
        QLabel::changeEvent(event);
    }

private:
    mutable int cached_width_ = -1;
    mutable int cached_height_ = 0;
};

}  // namespace

void fit_height(QPlainTextEdit* view, int max_lines) {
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
    if (in_fence) add_code(language, code.join('\n'));  // an open fence shows as code
    flush_prose();
}

void MarkdownView::set_markdown(const QString& markdown) {
    clear();
    append_markdown(markdown);
}

void MarkdownView::clear() {
    while (QLayoutItem* item = layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

int MarkdownView::block_count() const { return layout_->count(); }

void MarkdownView::add_prose(const QString& markdown) {
    auto* label = new ProseLabel(this);
    label->setObjectName(QStringLiteral("MarkdownText"));
    label->setTextFormat(Qt::MarkdownText);
    label->setText(markdown);
    label->setWordWrap(true);
    label->setOpenExternalLinks(true);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    label->setAccessibleName(label->text().left(200));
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
    view->setPlainText(code);
    new CodeHighlighter(view->document());
    fit_height(view, 40);
    column->addWidget(view);
    connect(copy, &QToolButton::clicked, view, [view] { QApplication::clipboard()->setText(view->toPlainText()); });
    layout_->addWidget(frame);
}

}  // namespace brenvik
