/*
 * Fills the console's tabs and sends both kinds of message through one helper, which adds a row
 * and scrolls to it.
 */
#include "ui/bottom_panel.h"

#include "ui/widget_helpers.h"

#include <QListWidget>
#include <QTabBar>

#include <algorithm>

namespace brenvik {

namespace {

// One row per line: what came from outside shows with its hidden characters
// (and its line breaks) written out.
void append_line(QListWidget* list, const QString& text) {
    list->addItem(visible_line(text));
    list->scrollToBottom();
}

}  // namespace

BottomPanel::BottomPanel(QWidget* terminal, QWidget* parent) : QTabWidget(parent) {
    setObjectName(QStringLiteral("BottomPanel"));
    setAccessibleName(QStringLiteral("Console"));
    addTab(terminal, QStringLiteral("Terminal"));

    problems = new QListWidget(this);
    problems->setObjectName(QStringLiteral("ProblemsList"));
    problems->setAccessibleName(QStringLiteral("Problems"));
    addTab(problems, QStringLiteral("Problems"));

    logs = new QListWidget(this);
    logs->setObjectName(QStringLiteral("LogsList"));
    logs->setAccessibleName(QStringLiteral("Logs"));
    addTab(logs, QStringLiteral("Logs"));
}

QSize BottomPanel::sizeHint() const {
    const QSize full = QTabWidget::sizeHint();
    // Page 0 is the terminal because the constructor adds it first; with another tab in front, the
    // hint would follow that page.
    const QWidget* page = widget(0);
    const int height = tabBar()->sizeHint().height() + (page != nullptr ? page->minimumSizeHint().height() : 0);
    // The width stays Qt's own and the height is capped: a 30-px tab bar over a 120-px terminal
    // minimum gives 150, even when the full hint is 300.
    return {full.width(), std::min(full.height(), height)};
}

void BottomPanel::log(const QString& text) { append_line(logs, text); }

void BottomPanel::add_problem(const QString& text) { append_line(problems, text); }

}  // namespace brenvik
