#pragma once
// A tool button whose text is cut in the middle (name and end kept) when
// the button is narrower than its text, with the whole text as its tooltip.
// It asks for room for its whole text but can shrink to a few characters,
// so a long text never widens the layout it sits in.

#include <QToolButton>

namespace brenvik {

class ElidingToolButton : public QToolButton {
    Q_OBJECT
public:
    explicit ElidingToolButton(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // Whether the shown text is cut.
    bool elided() const { return width() < sizeHint().width(); }
    // The text as painted at the current width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

}  // namespace brenvik
