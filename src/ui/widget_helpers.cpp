#include "ui/widget_helpers.h"

#include <QLabel>
#include <QStyle>

namespace brenvik {

QLabel* section_header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("SectionHeader"));
    return label;
}

void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace brenvik
