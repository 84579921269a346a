#pragma once
// Syntax colouring and the dark look of the code editors.

#include <QString>

class QObject;
class QsciLexer;
class QsciScintilla;

namespace brenvik::editor_style {

// The lexer for a project-relative path, chosen from its language
// (language_of; the nearest lexer where QScintilla has none), or nullptr for
// plain text. Owned by `parent`.
QsciLexer* lexer_for_path(const QString& rel_path, QObject* parent);

// Sets up an editor: monospace font, line numbers, current-line highlight,
// brace matching, indentation and the dark colours; `lexer` may be null.
void set_up_editor(QsciScintilla* editor, QsciLexer* lexer);

// Widens the line-number margin to the editor's current line count.
void fit_line_numbers(QsciScintilla* editor);

}  // namespace brenvik::editor_style
