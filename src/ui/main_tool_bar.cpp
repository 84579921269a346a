#include "ui/main_tool_bar.h"

#include "ui/widget_helpers.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QSizePolicy>
#include <QToolButton>

#include <algorithm>

namespace brenvik {

MainToolBar::MainToolBar(QWidget* parent) : QToolBar(QStringLiteral("Main"), parent) {
    setObjectName(QStringLiteral("TopToolBar"));
    setMovable(false);
}

QAction* MainToolBar::add_tool(const QString& text, const char* shortcut, QObject* owner) {
    auto* action = new QAction(text, owner);
    if (shortcut != nullptr) {
        action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
    }
    addAction(action);
    reach_by_tab(action);
    return action;
}

void MainToolBar::add_spacer() {
    auto* spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(spacer);
}

void MainToolBar::add_labelled(const QString& label, QWidget* picker) {
    auto* item = new QWidget(this);
    auto* row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* text = new QLabel(label, item);
    text->setBuddy(picker);
    row->addWidget(text);
    row->addWidget(picker);
    addWidget(item);
}

void MainToolBar::insert_tool_after(QAction* after, QAction* action, const QString& button_text) {
    const QList<QAction*> tools = actions();
    const auto at = std::find(tools.begin(), tools.end(), after);
    insertAction(at != tools.end() && at + 1 != tools.end() ? *(at + 1) : nullptr, action);
    action->setIconText(button_text);
    if (QWidget* button = widgetForAction(action)) {
        button->setAccessibleName(action->text());
    }
    reach_by_tab(action);
}

void MainToolBar::finish() {
    // Qt's button for the items a narrow window cannot show has no name of
    // its own, and the keyboard could not reach the pickers behind it.
    if (auto* more = findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) {
        more->setAccessibleName(QStringLiteral("More tools"));
        more->setToolTip(QStringLiteral("More tools"));
        more->setFocusPolicy(Qt::TabFocus);
    }
    order_tab_stops_as_shown(this);
}

void MainToolBar::reach_by_tab(QAction* action) {
    // Tool buttons take no focus by default; some tools have no shortcut,
    // so Tab is the keyboard's way to them.
    if (QWidget* button = widgetForAction(action)) {
        button->setFocusPolicy(Qt::TabFocus);
    }
}

}  // namespace brenvik
