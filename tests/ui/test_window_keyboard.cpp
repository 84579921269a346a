// The window from the keyboard and through the accessibility tree: the menu
// bar holds every toolbar action with its shortcut, tooltips name the
// shortcuts, Tab goes through the toolbar in the order it is shown, and no
// interactive widget goes without a name.

#include "ui/accessible_names.h"
#include "ui/panels/settings/settings_dialog.h"
#include "ui/working_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>

#include <algorithm>

namespace brenvik {
namespace {

using testing::tool_call_text;
using testing::wait_until;
using testing::when_shown;
using testing::WorkingWindow;

QStringList menu_titles(const QMenuBar* bar) {
    QStringList titles;
    for (const QAction* action : bar->actions()) titles << QString(action->text()).remove(u'&');
    return titles;
}

QList<QAction*> menu_actions(const QMenuBar* bar) {
    QList<QAction*> all;
    for (const QAction* top : bar->actions()) {
        if (top->menu() != nullptr) all += top->menu()->actions();
    }
    return all;
}

TEST(WindowKeyboard, TheMenusHoldEveryToolbarActionWithItsShortcut) {
    WorkingWindow w;
    auto* bar = w.window->menuBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(menu_titles(bar), QStringList({"File", "Edit", "View", "Agent", "Help"}));
    const QList<QAction*> in_menus = menu_actions(bar);
    QStringList tools;
    for (QAction* action : w.window->findChild<QToolBar*>("TopToolBar")->actions()) {
        if (action->isSeparator() || action->text().isEmpty() ||
            w.window->findChild<QToolBar*>("TopToolBar")->widgetForAction(action)->inherits("QToolButton") == false) {
            continue;
        }
        tools << action->text();
        EXPECT_TRUE(in_menus.contains(action)) << action->text().toStdString() << " is in no menu";
    }
    EXPECT_EQ(tools, QStringList({"New Project", "Open Project", "New Chat", "Save", "Run", "Build", "Ask Brenvik",
                                  "Undo last agent turn", "Settings"}));
    EXPECT_EQ(w.tool("Settings")->shortcut().toString(), "Ctrl+,");
    for (const QAction* action : in_menus) {
        const QString keys = action->shortcut().toString(QKeySequence::NativeText);
        if (keys.isEmpty()) continue;
        EXPECT_TRUE(action->toolTip().endsWith("(" + keys + ")"))
            << action->text().toStdString() << ": " << action->toolTip().toStdString();
    }

    // Ctrl+, opens the settings; Alt+A opens the Agent menu, whose Autonomy
    // items move the picker.
    bool opened = false;
    when_shown([&](QWidget* modal) {
        opened = qobject_cast<SettingsDialog*>(modal) != nullptr;
        modal->close();
        return true;
    });
    QTest::keyClick(w.window.get(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(opened);

    QAction* chat_only = nullptr;
    for (const QAction* top : bar->actions()) {
        if (top->text() != "&Agent") continue;
        for (QAction* item : top->menu()->actions()) {
            if (item->menu() == nullptr) continue;
            for (QAction* level : item->menu()->actions()) {
                if (level->text() == "Chat Only") chat_only = level;
            }
        }
    }
    ASSERT_NE(chat_only, nullptr);
    chat_only->trigger();
    EXPECT_EQ(w.window->findChild<QComboBox*>("AutonomyPicker")->currentText(), "Chat Only");
    EXPECT_EQ(w.engine->settings()->autonomy_level, AutonomyLevel::CHAT_ONLY);
    w.window->activateWindow();  // the closed dialog leaves no window active offscreen
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get()));
    QTest::keyClick(w.window.get(), Qt::Key_A, Qt::AltModifier);
    ASSERT_TRUE(wait_until([] { return QApplication::activePopupWidget() != nullptr; }, 5000));
    EXPECT_EQ(qobject_cast<QMenu*>(QApplication::activePopupWidget())->title(), "&Agent");
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
}

// Tab from the first toolbar button reaches every enabled one, and each
// further right than the one before (the Undo button, made after the others, too).
TEST(WindowKeyboard, TabGoesThroughTheToolbarInTheOrderShown) {
    WorkingWindow w;
    auto* toolbar = w.window->findChild<QToolBar*>("TopToolBar");
    QWidget* first = toolbar->widgetForAction(w.tool("New Project"));
    first->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), first);
    QList<QWidget*> reached{first};
    for (int i = 0; i < 20; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (now == nullptr || !toolbar->isAncestorOf(now)) break;
        reached << now;
    }
    const auto x_of = [toolbar](const QWidget* widget) { return widget->mapTo(toolbar, QPoint()).x(); };
    const auto name_of = [](const QWidget* widget) {
        const auto* button = qobject_cast<const QToolButton*>(widget);
        return !widget->accessibleName().isEmpty() || button == nullptr ? widget->accessibleName() : button->text();
    };
    QStringList order;
    for (const QWidget* widget : reached) order << name_of(widget) + "@" + QString::number(x_of(widget));
    EXPECT_TRUE(std::is_sorted(reached.begin(), reached.end(),
                               [&](const QWidget* a, const QWidget* b) { return x_of(a) < x_of(b); }))
        << order.join(", ").toStdString();
    const auto names = [&] {
        QStringList out;
        for (const QWidget* widget : reached) out << name_of(widget);
        return out;
    }();
    EXPECT_TRUE(names.contains("Undo last agent turn")) << order.join(", ").toStdString();
    EXPECT_TRUE(names.contains("Model") && names.contains("Autonomy")) << order.join(", ").toStdString();
}

// With a project open, a turn shown and both filters typed into (so that
// their clear buttons show), every interactive element has a name.
TEST(WindowKeyboard, NoInteractiveWidgetWithoutAName) {
    WorkingWindow w;
    w.open_project();
    w.server.push(tool_call_text("read_file", {{"path", "notes.txt"}}));
    w.server.push("It says alpha.");
    ASSERT_TRUE(w.ask("What is in notes.txt?"));
    for (const char* filter : {"Filter files", "Filter chats"}) {
        auto* edit = testing::find_named<QLineEdit>(w.window.get(), filter);
        ASSERT_NE(edit, nullptr) << filter;
        edit->setFocus();
        QTest::keyClicks(edit, "no");
    }
    EXPECT_EQ(testing::unnamed_interactive(w.window.get()).join(", ").toStdString(), "");
}

}  // namespace
}  // namespace brenvik
