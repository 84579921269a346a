#pragma once
// A one-line label for status texts: its height is one line whatever the
// text, and it can shrink to nothing, so a new text never resizes the
// layout it sits in. A text that does not fit is cut with "…" and shown
// whole in the tooltip; line breaks show as blanks.

#include <QLabel>

namespace brenvik {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return false; }
    // The text as painted at the current width.
    QString shown_text() const;
    bool elided() const { return shown_text() != one_line(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QString one_line() const;
};

}  // namespace brenvik
