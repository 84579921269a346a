#pragma once
// A word-wrapped label whose text is laid out once per width. Its height is
// fixed for the width it has, so a layout pass over a long transcript asks
// each label for a cached size instead of wrapping its text again; only a
// change of width lays the text out anew.

#include <QLabel>

namespace brenvik {

// The width the layout of `parent` is likely to give a child, so that text
// added to a shown view is laid out for its width from the start.
int expected_width(const QWidget* parent);

class FittedLabel : public QLabel {
    Q_OBJECT
public:
    FittedLabel(const QString& text, Qt::TextFormat format, QWidget* parent);

    bool hasHeightForWidth() const override { return false; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Times the text was wrapped for a new width.
    int fit_count() const { return fit_count_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fit(int width);

    int fitted_width_ = -1;
    int fit_count_ = 0;
};

}  // namespace brenvik
