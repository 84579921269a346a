#pragma once
// What the window keeps from one run to the next, in one small JSON file in
// the settings folder: its geometry and dock layout, the project open last,
// and for each project the chat on show and the files open in the editor.
// A missing or damaged file is an empty memory: the window starts as on a
// first run.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <vector>

namespace brenvik {

class WindowMemory {
public:
    static constexpr const char* FILE_NAME = "window.json";  // in the settings folder
    static constexpr std::size_t MAX_BYTES = 1024 * 1024;  // a larger file is not read
    static constexpr int MAX_PROJECTS = 50;                // the most recently left ones are kept
    static constexpr int MAX_FILES = 100;                  // per project

    struct ProjectPlace {
        QString root;  // the project's root path, as the project service reports it
        QString chat_id;
        QStringList files;  // project-relative, in tab order
        QString current_file;
    };

    explicit WindowMemory(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Reads the file; a missing, unreadable, oversized or damaged one leaves
    // the memory empty (and is logged, but for a missing one).
    void load();
    // Writes the file atomically. Throws OsError.
    void save() const;

    QByteArray geometry;  // QWidget::saveGeometry()
    QByteArray state;     // QMainWindow::saveState()
    QString last_project;

    // The place kept for the project at `root`, if any.
    std::optional<ProjectPlace> place_of(const QString& root) const;
    // Keeps the place, most recent first.
    void remember(ProjectPlace place);

private:
    std::filesystem::path file_;
    std::vector<ProjectPlace> places_;  // most recent first
};

}  // namespace brenvik
