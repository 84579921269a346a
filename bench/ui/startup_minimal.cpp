// The smallest comparable Qt widgets program: one main window of the same
// size with a label, stopped after it first painted.

#include "first_paint_probe.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    bench::FirstPaintProbe probe;
    app.installEventFilter(&probe);
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("Hello"), &window));
    window.resize(1280, 800);  // the studio window's preferred size
    window.show();
    return QApplication::exec();
}
