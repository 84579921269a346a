/*
 * Leaves the full text in QLabel and works out a one-line, shortened form each time it measures,
 * paints or checks for a cut.
 */
#include "ui/elided_label.h"

#include "ui/widget_helpers.h"

#include <algorithm>
#include <QPainter>
#include <QStyle>

namespace brenvik {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Runs of whitespace become one blank and the ends are trimmed: "a\n  b " gives "a b".
QString ElidedLabel::one_line() const { return text().simplified(); }

QSize ElidedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // A pixel more than the advance: rounded down, it would cut the last letter.
    const int text = one_line().isEmpty() ? 0 : fontMetrics().horizontalAdvance(one_line()) + 1;
    return {text + margins.left() + margins.right() + 2 * margin(),
            fontMetrics().height() + margins.top() + margins.bottom() + 2 * margin()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

QString ElidedLabel::shown_text() const {
    // The clamp keeps a label narrower than its margins from asking for a negative width.
    return fontMetrics().elidedText(one_line(), Qt::ElideRight, std::max(0, contentsRect().width() - 2 * margin()));
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Painted by hand, since QLabel would draw the stored text uncut.
    const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, room, static_cast<int>(alignment() | Qt::TextSingleLine), palette(), isEnabled(),
                          shown_text(), foregroundRole());
}

bool ElidedLabel::event(QEvent* event) {
    // The tooltip gets text(), line breaks included, rather than the one-line form.
    if (whole_text_tooltip(this, event, elided(), text())) return true;
    return QLabel::event(event);
}

}  // namespace brenvik
