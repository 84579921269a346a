// The application's own start-up, stopped after its window first painted.

#include "app/window/brenvik_studio_app.h"
#include "first_paint_probe.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    try {
        brenvik::BrenvikStudioApp app(argc, argv);
        bench::FirstPaintProbe probe;
        app.qapp->installEventFilter(&probe);
        return app.run();
    } catch (const std::exception& e) {
        std::cerr << "ui_startup_shell: " << e.what() << std::endl;
        return 1;
    }
}
