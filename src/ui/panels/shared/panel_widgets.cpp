/*
 * Builds the form row by hand so that the label can carry a buddy other than the field.
 */
#include "ui/panels/shared/panel_widgets.h"

#include <QFormLayout>
#include <QLabel>

namespace brenvik {

// A row added with a layout as its field gives Qt no single widget to aim the mnemonic at, hence
// the explicit buddy.
void add_form_row(QFormLayout* form, const QString& label, QLayout* field, QWidget* buddy) {
    auto* text = new QLabel(label, form->parentWidget());
    text->setBuddy(buddy);
    form->addRow(text, field);
}

}  // namespace brenvik
