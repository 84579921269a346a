#pragma once
// Colouring for fenced code blocks: keywords, strings, comments and numbers
// by the rules of the block's language (the word after the opening fence).
// Enough to read code at a glance, not a parser; unknown languages get
// strings and numbers only.

#include <QColor>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

namespace brenvik {

enum class CodeToken { KEYWORD, STRING, COMMENT, NUMBER };

struct CodeLanguageRules;

class CodeHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    CodeHighlighter(const QString& language, QTextDocument* document);

    static QColor colour(CodeToken token);

protected:
    void highlightBlock(const QString& text) override;

private:
    const CodeLanguageRules* rules_;
    QTextCharFormat formats_[4];
};

}  // namespace brenvik
