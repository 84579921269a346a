// The clear button of the filter and find boxes: there while the box holds
// text, named for screen readers, and emptying the box as typing would.

#include "ui/qt_app_environment.h"
#include "ui/widget_helpers.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace brenvik {
namespace {

QToolButton* clear_button(QLineEdit& edit) {
    for (QToolButton* button : edit.findChildren<QToolButton*>()) {
        if (button->accessibleName() == "Clear filter") return button;
    }
    return nullptr;
}

TEST(ClearButton, ShownWithTextAndClearsAsTypingWould) {
    QLineEdit edit;
    add_clear_button(&edit, QStringLiteral("Clear filter"));
    edit.resize(240, 30);
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    QToolButton* button = clear_button(edit);
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->defaultAction()->isVisible()) << "nothing to clear";
    EXPECT_FALSE(button->icon().isNull());

    QTest::keyClicks(&edit, "alpha");
    ASSERT_TRUE(button->defaultAction()->isVisible());
    QSignalSpy edited(&edit, &QLineEdit::textEdited);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isVisible(); }));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(edit.text().isEmpty());
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.front().front().toString(), QString());
    EXPECT_FALSE(button->defaultAction()->isVisible());

    edit.setText(QStringLiteral("set by the program"));
    EXPECT_TRUE(button->defaultAction()->isVisible());
}

}  // namespace
}  // namespace brenvik
