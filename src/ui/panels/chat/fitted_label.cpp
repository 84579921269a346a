#include "ui/panels/chat/fitted_label.h"

#include <QEvent>
#include <QLayout>
#include <QResizeEvent>

namespace brenvik {

namespace {

constexpr int FALLBACK_WIDTH = 400;  // before the parent has been laid out
constexpr int MINIMUM_WIDTH = 80;

}  // namespace

int expected_width(const QWidget* parent) {
    if (parent == nullptr || !parent->testAttribute(Qt::WA_Resized)) return FALLBACK_WIDTH;
    int width = parent->contentsRect().width();
    if (const QLayout* layout = parent->layout()) {
        const QMargins m = layout->contentsMargins();
        width -= m.left() + m.right();
    }
    return std::max(width, MINIMUM_WIDTH);
}

FittedLabel::FittedLabel(const QString& text, Qt::TextFormat format, QWidget* parent) : QLabel(parent) {
    setTextFormat(format);
    setWordWrap(true);
    setText(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Styled now, not when first shown: a style sheet may change the font,
    // and the text would be wrapped again for it.
    ensurePolished();
    fit(expected_width(parent));
}

QSize FittedLabel::sizeHint() const { return {std::max(fitted_width_, MINIMUM_WIDTH), height()}; }

QSize FittedLabel::minimumSizeHint() const { return {MINIMUM_WIDTH, height()}; }

void FittedLabel::resizeEvent(QResizeEvent* event) {
    fit(event->size().width());
    QLabel::resizeEvent(event);
}

void FittedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        const int width = fitted_width_;
        fitted_width_ = -1;  // the same width wraps differently now
        fit(width);
    }
}

void FittedLabel::fit(int width) {
    if (width <= 0 || width == fitted_width_) return;
    fitted_width_ = width;
    ++fit_count_;
    setFixedHeight(QLabel::heightForWidth(width));
}

}  // namespace brenvik
