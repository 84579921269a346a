/*
 * Gives assistive tools a text interface to a DiffTextView, which has no text widget inside to do
 * so. The factory wraps a view when Qt asks for its interface, and the wrapper holds no state:
 * each text, cursor and scroll request goes to the view, which builds and caches the text. Offsets
 * are therefore positions in DiffTextView::accessible_text().
 */
#include "ui/panels/diff/diff_text_accessible.h"

#include "ui/panels/diff/diff_text_view.h"

#include <QAccessibleWidget>

#include <algorithm>

namespace brenvik {

namespace {

class DiffTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit DiffTextAccessible(DiffTextView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

    // The cast matters: the text interface is the second base, so its address differs from that of
    // `this`, and a void pointer loses the type that would correct it.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        return state;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return view()->accessible_text();
        return QAccessibleWidget::text(t);
    }

    // Text: the whole of it, read only; no selection of its own.
    QString text(int start, int end) const override { return view()->accessible_text().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(view()->accessible_text().size()); }
    int cursorPosition() const override { return view()->accessible_cursor(); }
    // Scrolls the row at that offset into view; the current hunk, and with it cursorPosition(),
    // stays.
    void setCursorPosition(int position) override { view()->scroll_to_text_offset(position); }
    void scrollToSubstring(int start, int) override { view()->scroll_to_text_offset(start); }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return cursorPosition(); }
    QString attributes(int offset, int* start, int* end) const override {
        *start = std::max(0, offset);
        *end = characterCount();
        return {};
    }

private:
    // The cast holds because the factory checks the class name before it makes the wrapper.
    DiffTextView* view() const { return static_cast<DiffTextView*>(widget()); }
};

// Qt asks with the name of a class; null leaves the object to other factories.
QAccessibleInterface* diff_text_factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("brenvik::DiffTextView") && object != nullptr && object->isWidgetType()) {
        return new DiffTextAccessible(static_cast<DiffTextView*>(object));
    }
    return nullptr;
}

}  // namespace

void install_diff_text_accessibility() {
    // The initialiser of a local static runs on the first call only, so further views do not
    // install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(diff_text_factory);
        return true;
    }();
    (void)installed;
}

}  // namespace brenvik
