#include "ui/panels/chat/eliding_tool_button.h"

#include "ui/widget_helpers.h"

#include <QStyleOptionToolButton>
#include <QStylePainter>

#include <algorithm>

namespace brenvik {

namespace {

constexpr int kShortestText = 10;  // characters left at the narrowest

}  // namespace

ElidingToolButton::ElidingToolButton(QWidget* parent) : QToolButton(parent) {
    // As wide as its text at most, narrower when the room is (a tool
    // button is otherwise fixed at its text's width).
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize ElidingToolButton::minimumSizeHint() const {
    const QSize full = sizeHint();
    const int whole = fontMetrics().horizontalAdvance(text());
    const int shortest = std::min(whole, fontMetrics().averageCharWidth() * kShortestText);
    return {full.width() - whole + shortest, full.height()};
}

QString ElidingToolButton::shown_text() const {
    const int excess = sizeHint().width() - width();
    if (excess <= 0) return text();
    const int room = fontMetrics().horizontalAdvance(text()) - excess;
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, std::max(room, 0));
}

void ElidingToolButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.text = shown_text();
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
}

bool ElidingToolButton::event(QEvent* event) {
    if (whole_text_tooltip(this, event, elided(), text())) return true;
    return QToolButton::event(event);
}

}  // namespace brenvik
