/*
 * Chooses a QScintilla lexer for a path and dresses an editor in one dark palette. The lexer is
 * picked by file name first and by language label second, and is new on each call, so editors do
 * not share one. Setting up an editor themes the lexer, attaches it, and then sets the margins,
 * caret, braces and indentation on the editor itself. Colours reach a lexer through the words of
 * its style descriptions, so no lexer needs a colour table of its own.
 */
#include "ui/panels/editor/editor_style.h"

#include "workspace/languages.h"

#include <Qsci/qscilexerbash.h>
#include <Qsci/qscilexercmake.h>
#include <Qsci/qscilexercpp.h>
#include <Qsci/qscilexercsharp.h>
#include <Qsci/qscilexercss.h>
#include <Qsci/qscilexerhtml.h>
#include <Qsci/qscilexerjava.h>
#include <Qsci/qscilexerjavascript.h>
#include <Qsci/qscilexerjson.h>
#include <Qsci/qscilexermakefile.h>
#include <Qsci/qscilexermarkdown.h>
#include <Qsci/qscilexerproperties.h>
#include <Qsci/qscilexerpython.h>
#include <Qsci/qscilexerruby.h>
#include <Qsci/qscilexersql.h>
#include <Qsci/qscilexerxml.h>
#include <Qsci/qscilexeryaml.h>
#include <Qsci/qsciscintilla.h>

#include <QColor>
#include <QFileInfo>
#include <QFontDatabase>

#include <functional>
#include <string>
#include <unordered_map>

namespace brenvik::editor_style {
namespace {

// The theme's palette (the stylesheet uses the same colours).
const QColor PAPER(0x0c, 0x12, 0x20);
const QColor TEXT(0xd5, 0xdd, 0xea);
const QColor MUTED(0x7f, 0x8b, 0xa3);
// Serves the caret and a matched brace as well as class, function and method names, so a change
// here shows in all of them.
const QColor ACCENT(0x16, 0xd9, 0xc3);
const QColor RAISED(0x11, 0x1a, 0x2c);
const QColor MARGIN(0x0a, 0x10, 0x1c);
const QColor MARGIN_TEXT(0x4d, 0x5a, 0x73);
// Also the background behind a matched pair of braces.
const QColor SELECTION(0x1f, 0x3a, 0x52);
const QColor COMMENT(0x6b, 0x7a, 0x96);
const QColor KEYWORD(0xc7, 0x92, 0xea);
const QColor STRING(0xf2, 0xb8, 0x4b);
const QColor NUMBER(0xf7, 0x8c, 0x6c);
const QColor PREPROCESSOR(0x82, 0xaa, 0xff);
const QColor OPERATOR(0x89, 0xdd, 0xff);
// Marks unclosed strings and error styles from a lexer, and a brace without a partner.
const QColor ERROR_TEXT(0xff, 0x5d, 0x73);

using LexerMaker = std::function<QsciLexer*(QObject*)>;

// Wraps one lexer class as a function that builds it, so that the table can hold different classes
// under one type. Each call allocates a new lexer, which its parent deletes.
template <class Lexer>
LexerMaker make() {
    return [](QObject* parent) -> QsciLexer* { return new Lexer(parent); };
}

// Language labels to lexers; Rust, Go, Swift and Kotlin share the
// C-family lexer, TOML and INI the properties one, the web templates HTML.
const std::unordered_map<std::string, LexerMaker>& lexers() {
    // Built on the first call and kept for the rest of the run. A label without an entry here ends
    // up as plain text in lexer_for_path().
    static const std::unordered_map<std::string, LexerMaker> table{
        {"python", make<QsciLexerPython>()},     {"javascript", make<QsciLexerJavaScript>()},
        {"typescript", make<QsciLexerJavaScript>()}, {"rust", make<QsciLexerCPP>()},
        {"go", make<QsciLexerCPP>()},            {"swift", make<QsciLexerCPP>()},
        {"c", make<QsciLexerCPP>()},             {"cpp", make<QsciLexerCPP>()},
        {"java", make<QsciLexerJava>()},         {"kotlin", make<QsciLexerJava>()},
        {"csharp", make<QsciLexerCSharp>()},     {"ruby", make<QsciLexerRuby>()},
        {"php", make<QsciLexerHTML>()},          {"shell", make<QsciLexerBash>()},
        {"dockerfile", make<QsciLexerBash>()},   {"sql", make<QsciLexerSQL>()},
        {"html", make<QsciLexerHTML>()},         {"vue", make<QsciLexerHTML>()},
        {"svelte", make<QsciLexerHTML>()},       {"css", make<QsciLexerCSS>()},
        {"scss", make<QsciLexerCSS>()},          {"json", make<QsciLexerJSON>()},
        {"yaml", make<QsciLexerYAML>()},         {"toml", make<QsciLexerProperties>()},
        {"ini", make<QsciLexerProperties>()},    {"markdown", make<QsciLexerMarkdown>()},
        {"xml", make<QsciLexerXML>()},           {"make", make<QsciLexerMakefile>()},
    };
    return table;
}

// Lexers describe their styles in words ("Comment line", "Double-quoted
// string", ...); the colour follows the word, so every lexer gets the theme.
QColor colour_for(const QString& description) {
    const QString d = description.toLower();
    // The first test that matches wins, so the order decides for a description that holds several
    // of the words. Matching is by substring: "keywords" counts as "keyword".
    if (d.contains(QLatin1String("comment"))) {
        return COMMENT;
    }
    // Has to come before the string test: "Unclosed string" holds both words and would otherwise
    // look like a finished string.
    if (d.contains(QLatin1String("unclosed")) || d.contains(QLatin1String("error"))) {
        return ERROR_TEXT;
    }
    if (d.contains(QLatin1String("string")) || d.contains(QLatin1String("character")) ||
        d.contains(QLatin1String("quoted")) || d.contains(QLatin1String("literal"))) {
        return STRING;
    }
    if (d.contains(QLatin1String("number"))) {
        return NUMBER;
    }
    if (d.contains(QLatin1String("keyword")) || d.contains(QLatin1String("tag")) ||
        d.contains(QLatin1String("header")) || d.contains(QLatin1String("section"))) {
        return KEYWORD;
    }
    if (d.contains(QLatin1String("preprocessor")) || d.contains(QLatin1String("decorator")) ||
        d.contains(QLatin1String("attribute")) || d.contains(QLatin1String("variable"))) {
        return PREPROCESSOR;
    }
    if (d.contains(QLatin1String("operator"))) {
        return OPERATOR;
    }
    if (d.contains(QLatin1String("class")) || d.contains(QLatin1String("function")) ||
        d.contains(QLatin1String("method"))) {
        return ACCENT;
    }
    // Descriptions with none of these words, such as "Default" or "Identifier", get the normal
    // text colour.
    return TEXT;
}

QFont editor_font() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(10);
    return font;
}

void theme_lexer(QsciLexer* lexer, const QFont& font) {
    lexer->setDefaultPaper(PAPER);
    lexer->setDefaultColor(TEXT);
    lexer->setDefaultFont(font);
    // Style -1 stands for all styles, so backgrounds and fonts that a lexer picks for single
    // styles are replaced, and the loop below varies only the text colour.
    lexer->setPaper(PAPER, -1);
    lexer->setFont(font, -1);
    // A lexer leaves gaps in its style numbers and returns an empty description for a number it
    // does not use; those are skipped.
    for (int style = 0; style < 128; ++style) {
        const QString description = lexer->description(style);
        if (!description.isEmpty()) {
            lexer->setColor(colour_for(description), style);
        }
    }
}

}  // namespace

QsciLexer* lexer_for_path(const QString& rel_path, QObject* parent) {
    const QString name = QFileInfo(rel_path).fileName();
    // CMake is settled by name, since the language table has no lexer for it. The comparison is
    // case-sensitive, so "cmakelists.txt" goes on to the language lookup.
    if (name == QLatin1String("CMakeLists.txt") || name.endsWith(QLatin1String(".cmake"))) {
        return new QsciLexerCMake(parent);
    }
    const auto it = lexers().find(language_of(rel_path.toStdString()));
    return it == lexers().end() ? nullptr : it->second(parent);
}

void set_up_editor(QsciScintilla* editor, QsciLexer* lexer) {
    const QFont font = editor_font();
    // EditorTab inserts raw UTF-8 bytes, which the editor must not take for single-byte
    // characters.
    editor->setUtf8(true);
    editor->setFont(font);
    editor->setPaper(PAPER);
    editor->setColor(TEXT);
    // Without a lexer, the font and the two colours just set are what the text is drawn in.
    if (lexer != nullptr) {
        theme_lexer(lexer, font);
        editor->setLexer(lexer);
    }
    // After setLexer, which resets some of these.
    editor->setMarginsFont(font);
    editor->setMarginType(0, QsciScintilla::NumberMargin);
    editor->setMarginLineNumbers(0, true);
    editor->setMarginsBackgroundColor(MARGIN);
    editor->setMarginsForegroundColor(MARGIN_TEXT);
    // Margin 1 is the symbol margin; width 0 hides it and leaves only the line numbers.
    editor->setMarginWidth(1, 0);
    editor->setCaretLineVisible(true);
    editor->setCaretLineBackgroundColor(RAISED);
    editor->setCaretForegroundColor(ACCENT);
    editor->setSelectionBackgroundColor(SELECTION);
    editor->setSelectionForegroundColor(TEXT);
    editor->setBraceMatching(QsciScintilla::SloppyBraceMatch);
    editor->setMatchedBraceBackgroundColor(SELECTION);
    editor->setMatchedBraceForegroundColor(ACCENT);
    editor->setUnmatchedBraceForegroundColor(ERROR_TEXT);
    editor->setIndentationsUseTabs(false);
    editor->setTabWidth(4);
    editor->setAutoIndent(true);
    editor->setIndentationGuides(true);
    editor->setIndentationGuidesBackgroundColor(MUTED);
    editor->setIndentationGuidesForegroundColor(MARGIN_TEXT);
    editor->setFrameShape(QFrame::NoFrame);
    // Comes last because the width is measured in the margins font set above.
    fit_line_numbers(editor);
}

void fit_line_numbers(QsciScintilla* editor) {
    // With 1200 lines this gives 4 digits and a margin as wide as 6 zeros; the two extra leave
    // some space around the numbers.
    const int digits = QString::number(std::max(1, editor->lines())).size();
    editor->setMarginWidth(0, QString(digits + 2, QLatin1Char('0')));
}

}  // namespace brenvik::editor_style
