#pragma once
// Small widget helpers shared by the window, its docks and the panels.

#include <QMessageBox>

class QEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QToolBar;
class QString;
class QWidget;

namespace brenvik {

// A section header label (styled through the "SectionHeader" object name).
QLabel* section_header(const QString& text, QWidget* parent);

// Gives a line edit its clear button, shown while it holds text and named
// `name` for the keyboard and screen readers (Qt's own has no name).
void add_clear_button(QLineEdit* edit, const QString& name);

// Makes a list as tall as its rows, between `min_rows` and `max_rows`
// rows (it scrolls beyond), so that a short list leaves its room to others.
void fit_rows(QListWidget* list, int min_rows, int max_rows);

// For a widget that cuts a long text: when `event` asks for its tooltip and
// it has none of its own, shows the whole text if it is cut (else nothing),
// as plain_tooltip() does, and returns true.
bool whole_text_tooltip(QWidget* widget, QEvent* event, bool cut, const QString& text);

// Puts the toolbar's keyboard stops (its buttons, the pickers in its
// widgets, then the button for the items that do not fit) in the Tab order
// in which they are shown, left to right, whatever order they were made in.
void order_tab_stops_as_shown(QToolBar* toolbar);

// Drops and re-applies the style of a widget whose object name changed, so
// that stylesheet rules keyed on the new name take effect at once.
void repolish(QWidget* widget);

// Text from the model, a server or a project as a widget shows it: hidden
// controls and bidi characters written out (visible_text). Set such text
// only on plain-text widgets (Qt::PlainText labels, plain-text views).
QString visible(const QString& text);
// The same on one line: line breaks and tabs shown as \n and \t.
QString visible_line(const QString& text);

// A label that shows `text` as it is: plain text (a QLabel otherwise reads
// "<b>" as markup), with hidden characters written out.
QLabel* plain_label(const QString& text, QWidget* parent);

// A tooltip that shows `text` as it is (a tooltip otherwise reads text that
// looks like markup as markup), on one line.
QString plain_tooltip(const QString& text);

// A modal message box whose text is shown the same way; returns the button
// pressed.
QMessageBox::StandardButton plain_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                          const QString& text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                          QMessageBox::StandardButton default_button = QMessageBox::NoButton);

}  // namespace brenvik
