#pragma once
// A project folder opened in a ProjectService, for the panel tests.

#include "common/temp_dir.h"
#include "workspace/project_service.h"

#include <QAccessible>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <string>

namespace brenvik::testing {

class OpenProject {
public:
    OpenProject() : service(nullptr, dir.path() / ".snapshots") { service.open_project(dir.path().string()); }

    // Writes a file behind the service's back, as another program would.
    void write_outside(const std::string& rel, const std::string& content) const {
        std::filesystem::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary | std::ios::trunc) << content;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(dir / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir dir;
    ProjectService service;
};

// Keyboard-reachable widgets under `root` that have no accessible name.
inline QStringList unnamed_focusable(const QWidget* root) {
    QStringList unnamed;
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(root) && w->accessibleName().isEmpty()) {
            unnamed << QString::fromLatin1(w->metaObject()->className()) + "#" + w->objectName();
        }
    }
    return unnamed;
}

}  // namespace brenvik::testing
