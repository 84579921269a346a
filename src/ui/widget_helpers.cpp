/*
 * Builds labels and form rows and refreshes a widget's style, with free functions that keep no
 * state.
 */
#include "ui/widget_helpers.h"

#include <QFormLayout>
#include <QLabel>
#include <QStyle>

namespace brenvik {

QLabel* section_header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("SectionHeader"));
    return label;
}

void add_form_row(QFormLayout* form, const QString& label, QLayout* field, QWidget* buddy) {
    auto* text = new QLabel(label, form->parentWidget());
    text->setBuddy(buddy);
    form->addRow(text, field);
}

void repolish(QWidget* widget) {
    // Unpolish comes first so that polish evaluates the stylesheet anew; update() then schedules
    // the repaint.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace brenvik
