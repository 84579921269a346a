#pragma once
// Small widget helpers shared by the window and its docks.

#include <QMessageBox>

class QFormLayout;
class QLabel;
class QLayout;
class QString;
class QWidget;

namespace brenvik {

// A section header label (styled through the "SectionHeader" object name).
QLabel* section_header(const QString& text, QWidget* parent);

// Adds a form row whose field is a layout; the label's mnemonic moves the
// focus to `buddy`.
void add_form_row(QFormLayout* form, const QString& label, QLayout* field, QWidget* buddy);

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
