#pragma once
// Small widget helpers that several panels share (those the window and its
// docks share with the panels are in ui/widget_helpers.h).

#include <QString>

class QFormLayout;
class QLayout;
class QWidget;

namespace brenvik {

// `widget`, with the name screen readers announce for it.
template <class Widget>
Widget* named(Widget* widget, const QString& accessible_name) {
    widget->setAccessibleName(accessible_name);
    return widget;
}

// Adds a form row whose field is a layout; the label's mnemonic moves the
// focus to `buddy`.
void add_form_row(QFormLayout* form, const QString& label, QLayout* field, QWidget* buddy);

}  // namespace brenvik
