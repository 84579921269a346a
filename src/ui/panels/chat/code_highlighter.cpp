/*
 * Colours code one line at a time as Qt's syntax highlighter hands over each text block. A
 * language name is looked up once, at construction, in function-local static tables, and the
 * resulting rules steer each later pass. A pass paints numbers and keywords by regular expression,
 * then scans from left to right for strings and comments, whose formats replace what lies under
 * them. Only one thing passes from line to line: the block state, which says whether a block
 * comment is still open.
 */
#include "ui/panels/chat/code_highlighter.h"

#include <QRegularExpression>

#include <map>

namespace brenvik {

// The tables below fill this by position, so a new or moved field changes what their trailing true
// and false values mean.
struct CodeLanguageRules {
    QRegularExpression keywords;  // invalid: no keywords
    QString line_comment;         // empty: none
    bool block_comments = false;  // /* ... */
    bool preprocessor = false;    // # directives at the start of a line
    bool backtick_strings = false;
};

namespace {

// Must differ from 0, which a line gets when it leaves no comment open, and from -1, which Qt
// reports where there is no previous block.
constexpr int IN_BLOCK_COMMENT = 1;

// Turns "true false null" into \b(true|false|null)\b, so "for" is not coloured inside "format".
// Runs of spaces are collapsed first, since a doubled space would make an empty alternative. The
// words go in unescaped and must hold no regex metacharacters. A list split over several literals
// needs the space at the end of each piece, or two words join into one.
QRegularExpression words(const char* list, bool case_insensitive = false) {
    QString pattern = QStringLiteral("\\b(") + QString::fromLatin1(list).simplified().replace(' ', '|') + ")\\b";
    return QRegularExpression(pattern, case_insensitive ? QRegularExpression::CaseInsensitiveOption
                                                        : QRegularExpression::NoPatternOption);
}

// Never returns null: an unlisted name gets the plain rules. The tables are built on the first
// call and live until the program ends, so highlighters can share them and keep the bare pointer.
const CodeLanguageRules* rules_for(const QString& language) {
    using Rules = CodeLanguageRules;
    static const Rules cpp{
        words("alignas auto bool break case catch char class const constexpr continue default delete do double else "
              "enum explicit extern false final float for friend if inline int long namespace new noexcept nullptr "
              "operator override private protected public return short signed sizeof static struct switch template "
              "this throw true try typedef typename union unsigned using virtual void volatile while"),
        QStringLiteral("//"), true, true, false};
    static const Rules python{
        words("and as assert async await break class continue def del elif else except False finally for from "
              "global if import in is lambda None nonlocal not or pass raise return self True try while with yield"),
        QStringLiteral("#"), false, false, false};
    static const Rules script{
        words("async await break case catch class const continue default delete do else export extends false "
              "finally for from function if import in instanceof interface let new null of return static super "
              "switch this throw true try type typeof undefined var void while yield"),
        QStringLiteral("//"), true, false, true};
    static const Rules rust{
        words("as async await break const continue crate dyn else enum extern false fn for if impl in let loop "
              "match mod move mut pub ref return self Self static struct super trait true type unsafe use where while"),
        QStringLiteral("//"), true, false, false};
    static const Rules go{
        words("break case chan const continue default defer else fallthrough false for func go goto if import "
              "interface map nil package range return select struct switch true type var"),
        QStringLiteral("//"), true, false, true};
    static const Rules java{
        words("abstract boolean break byte case catch char class const continue default do double else enum extends "
              "false final finally float for fun if implements import instanceof int interface long namespace new "
              "null override package private protected public return short static string super switch this throw "
              "throws true try using val var void volatile while"),
        QStringLiteral("//"), true, false, false};
    static const Rules shell{
        words("case do done echo elif else esac exit export fi for function if in local read return set shift then "
              "until while"),
        QStringLiteral("#"), false, false, false};
    // The one list matched without regard to case, so SELECT and select are both coloured.
    static const Rules sql{
        words("alter and as asc by create delete desc distinct drop from group having index inner insert into is "
              "join key left limit not null on or order outer primary right select set table union update values "
              "where", true),
        QStringLiteral("--"), true, false, false};
    static const Rules lua{
        words("and break do else elseif end false for function if in local nil not or repeat return then true "
              "until while"),
        QStringLiteral("--"), false, false, false};
    static const Rules data{words("true false null yes no"), QStringLiteral("#"), false, false, false};
    static const Rules json{words("true false null"), QString(), false, false, false};
    // No keywords and no comment markers, but quoted strings and numbers are still coloured, as
    // they do not depend on the rules.
    static const Rules plain{};

    // Keys must be lower case, because the lookup lowers the name it is given: " C++ " is found as
    // "c++".
    static const std::map<QString, const Rules*> by_name = {
        {"c", &cpp},          {"cpp", &cpp},       {"c++", &cpp},         {"cc", &cpp},         {"cxx", &cpp},
        {"h", &cpp},          {"hpp", &cpp},       {"objc", &cpp},        {"python", &python},  {"py", &python},
        {"python3", &python}, {"js", &script},     {"javascript", &script}, {"jsx", &script},   {"ts", &script},
        {"typescript", &script}, {"tsx", &script}, {"mjs", &script},      {"rust", &rust},      {"rs", &rust},
        {"go", &go},          {"golang", &go},     {"java", &java},       {"kotlin", &java},    {"kt", &java},
        {"cs", &java},        {"csharp", &java},   {"c#", &java},         {"sh", &shell},       {"bash", &shell},
        {"shell", &shell},    {"zsh", &shell},     {"console", &shell},   {"sql", &sql},        {"lua", &lua},
        {"yaml", &data},      {"yml", &data},      {"toml", &data},       {"ini", &data},       {"cmake", &shell},
        {"dockerfile", &shell}, {"makefile", &shell}, {"make", &shell},   {"json", &json},      {"jsonc", &json},
    };
    const auto it = by_name.find(language.trimmed().toLower());
    return it == by_name.end() ? &plain : it->second;
}

// The end of a string that opens at `start`, past its closing quote, or the
// end of the line when it does not close there.
int string_end(const QString& text, int start) {
    // The opening quote decides which character closes the string, so an apostrophe inside double
    // quotes does not end it.
    const QChar quote = text[start];
    for (int i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Skips the escaped character. In "a\"b" the backslash at 2 jumps over the quote at 3,
            // and the quote at 5 gives 6. A backslash at the end of the line just ends the loop.
            ++i;
        } else if (text[i] == quote) {
            return i + 1;
        }
    }
    return static_cast<int>(text.size());
}

}  // namespace

CodeHighlighter::CodeHighlighter(const QString& language, QTextDocument* document)
    : QSyntaxHighlighter(document), rules_(rules_for(language)) {
    // The enum value is the index into formats_, so a new token needs a place in this list, a
    // larger array and a colour below.
    for (CodeToken token : {CodeToken::KEYWORD, CodeToken::STRING, CodeToken::COMMENT, CodeToken::NUMBER}) {
        formats_[static_cast<int>(token)].setForeground(colour(token));
    }
}

QColor CodeHighlighter::colour(CodeToken token) {
    switch (token) {
        case CodeToken::KEYWORD:
            return QColor(0xc7, 0x92, 0xea);
        case CodeToken::STRING:
            return QColor(0xc3, 0xe8, 0x8d);
        case CodeToken::COMMENT:
            return QColor(0x7f, 0x8b, 0xa3);
        case CodeToken::NUMBER:
            return QColor(0xf7, 0x8c, 0x6c);
    }
    return {};
}

void CodeHighlighter::highlightBlock(const QString& text) {
    const QTextCharFormat& keyword = formats_[static_cast<int>(CodeToken::KEYWORD)];
    const QTextCharFormat& string = formats_[static_cast<int>(CodeToken::STRING)];
    const QTextCharFormat& comment = formats_[static_cast<int>(CodeToken::COMMENT)];
    const QTextCharFormat& number = formats_[static_cast<int>(CodeToken::NUMBER)];
    const int length = static_cast<int>(text.size());
    // Set before anything else, so that each way out leaves the comment state off unless it turns
    // it on itself. Qt goes on to the next line when this value changes, which is how opening or
    // closing a comment recolours the lines below.
    setCurrentBlockState(0);

    int i = 0;
    if (previousBlockState() == IN_BLOCK_COMMENT) {
        const int close = text.indexOf(QLatin1String("*/"));
        if (close < 0) {
            setFormat(0, length, comment);
            setCurrentBlockState(IN_BLOCK_COMMENT);
            return;
        }
        setFormat(0, close + 2, comment);
        i = close + 2;
    }

    // Words first; strings and comments found by the scan below paint over them.
    static const QRegularExpression numbers(QStringLiteral("\\b(0x[0-9a-fA-F]+|\\d+(\\.\\d+)?)\\b"));
    for (auto it = numbers.globalMatch(text, i); it.hasNext();) {
        const auto m = it.next();
        setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()), number);
    }
    // A default-constructed expression is valid and its empty pattern would match at every
    // position, so the pattern is tested as well.
    if (rules_->keywords.isValid() && !rules_->keywords.pattern().isEmpty()) {
        for (auto it = rules_->keywords.globalMatch(text, i); it.hasNext();) {
            const auto m = it.next();
            setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()), keyword);
        }
    }
    if (rules_->preprocessor) {
        static const QRegularExpression directive(QStringLiteral("^\\s*#\\s*\\w+"));
        const auto m = directive.match(text);
        if (m.hasMatch()) setFormat(0, static_cast<int>(m.capturedEnd()), keyword);
    }

    // Each branch moves i forward past what it painted, so "//" inside a string opens no comment
    // and a quote inside a comment opens no string. The test for an empty line-comment marker is
    // needed because an empty slice would equal it everywhere.
    while (i < length) {
        const QChar c = text[i];
        if (c == '"' || c == '\'' || (c == '`' && rules_->backtick_strings)) {
            const int end = string_end(text, i);
            setFormat(i, end - i, string);
            i = end;
        } else if (!rules_->line_comment.isEmpty() && text.mid(i, rules_->line_comment.size()) == rules_->line_comment) {
            setFormat(i, length - i, comment);
            return;
        } else if (rules_->block_comments && c == '/' && i + 1 < length && text[i + 1] == '*') {
            const int close = text.indexOf(QLatin1String("*/"), i + 2);
            if (close < 0) {
                setFormat(i, length - i, comment);
                setCurrentBlockState(IN_BLOCK_COMMENT);
                return;
            }
            setFormat(i, close + 2 - i, comment);
            i = close + 2;
        } else {
            ++i;
        }
    }
}

}  // namespace brenvik
