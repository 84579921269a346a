/*
 * Raises the console dock to a share of the window's height when the runner reports a started
 * command.
 */
#include "ui/console_sizer.h"

#include "workspace/command_runner.h"

#include <QDockWidget>
#include <QMainWindow>

#include <cmath>

namespace brenvik {

ConsoleSizer::ConsoleSizer(QMainWindow* window, QDockWidget* console, CommandRunner* runner)
    : QObject(window), window_(window), console_(console) {
    if (runner != nullptr) connect(runner, &CommandRunner::started, this, &ConsoleSizer::grow);
}

int ConsoleSizer::working_height(int window_height) {
    // Rounded to the nearest pixel: a window height of 768 gives 230.4, so 230.
    return static_cast<int>(std::lround(window_height * WORKING_SHARE));
}

void ConsoleSizer::grow() {
    if (window_ == nullptr || console_ == nullptr || console_->isFloating()) return;
    console_->show();
    const int wanted = working_height(window_->height());
    // A console already at 230 or taller keeps its height.
    if (console_->height() < wanted) window_->resizeDocks({console_.data()}, {wanted}, Qt::Vertical);
}

}  // namespace brenvik
