#pragma once
// The console dock's height: small while nothing runs, so that the work
// view and the sidebar have the room, and grown to a working height when a
// command starts in it and it is smaller than that. Any other size is the
// user's: dragged, floated or restored, it is left alone.

#include <QObject>
#include <QPointer>

class QDockWidget;
class QMainWindow;

namespace brenvik {

class CommandRunner;

class ConsoleSizer : public QObject {
    Q_OBJECT

public:
    // A share of the window's height that a running command gets at least.
    static constexpr double WORKING_SHARE = 0.3;

    // `runner` may be null (nothing then grows the console).
    ConsoleSizer(QMainWindow* window, QDockWidget* console, CommandRunner* runner);

    // The console's height while a command runs, for this window height.
    static int working_height(int window_height);

public slots:
    // Grows a docked, shown console to the working height when it is smaller.
    void grow();

private:
    QPointer<QMainWindow> window_;
    QPointer<QDockWidget> console_;
};

}  // namespace brenvik
