// The main toolbar as the application's style sheet lays it out, from the
// start size down to the narrowest window: every item shows, or waits behind
// the extension button, and no label is left behind without its picker.

#include "ui/main_window.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QSet>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <utility>

namespace brenvik {
namespace {

using testing::find_object;
using testing::wait_until;

QString theme() { return testing::app_theme(); }

// The toolbar's items that show something: buttons, labels and pickers.
QList<QWidget*> items(QToolBar& toolbar) {
    QList<QWidget*> found;
    for (QAction* action : toolbar.actions()) {
        QWidget* widget = toolbar.widgetForAction(action);
        // Left out are separators, actions with no widget, and widgets whose size hint is empty,
        // as a bare spacer's is. Counting the last kind would make the visibility checks judge
        // something that has nothing to show. The null test must stand before sizeHint().
        if (action->isSeparator() || widget == nullptr || widget->sizeHint().isEmpty()) continue;
        found << widget;
    }
    return found;
}

// A button goes by its own text, a composite item by the first label inside it, anything else by
// its class name. The Tab test compares these names with button->text(), so the button branch must
// keep returning exactly that.
QString describe(const QWidget* item) {
    if (const auto* button = qobject_cast<const QToolButton*>(item)) return button->text();
    if (const auto* label = item->findChild<QLabel*>()) return label->text();
    return QString::fromLatin1(item->metaObject()->className());
}

const QLabel* label_with_text(const QToolBar& toolbar, const QString& text) {
    for (const QLabel* label : toolbar.findChildren<QLabel*>()) {
        if (label->text() == text) return label;
    }
    return nullptr;
}

// True when `widget` shows and lies wholly inside the window.
bool fully_shown(const QWidget* widget, const QWidget& window) {
    // mapTo() needs the window to be an ancestor of the widget. The whole rectangle has to fit: in
    // a window 1008 wide, an item 40 wide at x = 980 would end at 1020 and so counts as cut.
    return widget->isVisible() && window.rect().contains(QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size()));
}

// Counts the distinct pixel values of the drawn widget. A button painted in one flat colour gives
// 1, so a result above 1 means that something is drawn on it.
int colours(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
    }
    return static_cast<int>(seen.size());
}

// The window shell with the application's theme, shown at the start size.
class MainWindowToolbar : public ::testing::Test {
protected:
    // The style sheet comes before the resize and the show, because it changes the sizes the
    // toolbar is laid out with. The failed assertion of an inactive window skips the test body,
    // whose key presses need the focus.
    void SetUp() override {
        window.setStyleSheet(theme());
        toolbar = find_object<QToolBar>(window, "TopToolBar");
        window.resize(MainWindow::PREFERRED_SIZE);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // The window is given the settings and the registry by reference and pointer, so both are
    // declared before it and destroyed after it.
    Settings settings;
    const PanelRegistry no_panels;
    MainWindow window{nullptr, settings, nullptr, &no_panels};
    QToolBar* toolbar = nullptr;
};

TEST_F(MainWindowToolbar, EveryItemShowsOrIsReachableThroughTheExtensionButton) {
    auto* more = toolbar->findChild<QToolButton*>("qt_toolbar_ext_button");
    ASSERT_NE(more, nullptr);

    // One window goes through all the cases, so each must leave the extension closed for the next.
    // At the first width nothing may wait; at the others something has to, or the extension button
    // would go untested.
    const struct {
        const char* what;
        int width;
        bool by_keyboard;  // the extension is opened with Tab and Space, else with the mouse
    } cases[] = {
        {"the start size, also on a 1366x768 screen", MainWindow::PREFERRED_SIZE.width(), false},
        {"a 1024-px screen", 1008, false},
        {"the narrowest window", window.minimumSizeHint().width(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window.resize(c.width, 700);
        // The layout follows a resize through events. Waiting for the toolbar's new width and then
        // draining the queue keeps the checks below from reading the previous case's layout.
        ASSERT_TRUE(wait_until([&] { return toolbar->width() == window.width(); }, 5000));
        QApplication::processEvents();

        QStringList waiting;
        for (QWidget* item : items(*toolbar)) {
            // An item is either wholly in view or wholly moved out: never cut at the edge.
            if (fully_shown(item, window)) continue;
            EXPECT_FALSE(item->isVisible()) << describe(item).toStdString() << " is cut off at " << window.width();
            waiting << describe(item);
        }
        // A label never stays behind while its picker has moved out.
        for (const auto& [text, picker] : {std::pair{"Model:", "ModelPicker"}, std::pair{"Autonomy:", "AutonomyPicker"}}) {
            const QLabel* label = label_with_text(*toolbar, text);
            ASSERT_NE(label, nullptr) << text;
            EXPECT_EQ(label->isVisible(), find_object<QComboBox>(window, picker)->isVisible()) << text;
        }

        if (c.width >= MainWindow::PREFERRED_SIZE.width()) {
            EXPECT_TRUE(waiting.isEmpty()) << waiting.join(", ").toStdString();
            EXPECT_FALSE(more->isVisible());
            continue;
        }
        ASSERT_FALSE(waiting.isEmpty()) << "nothing to reach at " << c.width;
        ASSERT_TRUE(fully_shown(more, window));
        EXPECT_GT(colours(more), 1) << "the extension button draws no arrow";
        // The same gesture opens the extension and closes it again. An ASSERT in here leaves just
        // the lambda, not the test.
        const auto press = [&] {
            if (c.by_keyboard) {
                // The limit of 40 ends the walk if the focus never arrives, so a broken tab order
                // fails instead of hanging.
                for (int tabs = 0; tabs < 40 && QApplication::focusWidget() != more; ++tabs) {
                    QWidget* focused = QApplication::focusWidget();
                    QTest::keyClick(focused != nullptr ? focused : &window, Qt::Key_Tab);
                }
                ASSERT_EQ(QApplication::focusWidget(), more) << "Tab never reaches the extension button";
                QTest::keyClick(more, Qt::Key_Space);
            } else {
                QTest::mouseClick(more, Qt::LeftButton);
            }
        };
        press();
        EXPECT_TRUE(wait_until([&] { return find_object<QComboBox>(window, "AutonomyPicker")->isVisible(); }, 5000));
        // The wait above watches one picker; this covers the rest of the items, including those
        // that never left the bar.
        for (QWidget* item : items(*toolbar)) EXPECT_TRUE(item->isVisible()) << describe(item).toStdString();
        press();
        EXPECT_TRUE(wait_until([&] { return !find_object<QComboBox>(window, "AutonomyPicker")->isVisible(); }, 5000));
    }
}

TEST_F(MainWindowToolbar, TabReachesEveryButtonAndSpacePressesIt) {

    QSet<QString> buttons;
    for (QWidget* item : items(*toolbar)) {
        // A disabled button (Undo, with nothing to undo) takes no focus.
        if (qobject_cast<QToolButton*>(item) != nullptr && item->isEnabled()) buttons << describe(item);
    }
    ASSERT_TRUE(buttons.contains("Ask Brenvik") && buttons.contains("Settings"));
    QSet<QString> reached;
    // Stops as soon as the set is complete, or after 80 presses. With no focus widget yet, the key
    // goes to the window, which starts the walk.
    for (int tabs = 0; tabs < 80 && reached != buttons; ++tabs) {
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused != nullptr ? focused : &window, Qt::Key_Tab);
        if (auto* button = qobject_cast<QToolButton*>(QApplication::focusWidget());
            button != nullptr && button->parentWidget() == toolbar) {
            reached << button->text();
        }
    }
    const auto listed = [](const QSet<QString>& names) {
        QStringList sorted = names.values();
        sorted.sort();
        return sorted.join(", ").toStdString();
    };
    // Compared as sorted text, so that a failure prints the names of the buttons that were missed.
    EXPECT_EQ(listed(reached), listed(buttons));

    bool asked = false;
    for (QAction* action : toolbar->actions()) {
        if (action->text() == "Ask Brenvik") QObject::connect(action, &QAction::triggered, [&] { asked = true; });
    }
    // Goes on from wherever the first walk left the focus, and presses nothing if that is already
    // the right button.
    for (int tabs = 0; tabs < 80 && !(qobject_cast<QToolButton*>(QApplication::focusWidget()) != nullptr &&
                                       describe(QApplication::focusWidget()) == "Ask Brenvik");
         ++tabs) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace brenvik
