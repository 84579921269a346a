#pragma once
// The window's sidebar, top to bottom: the brand, the projects opened
// before (a click opens one), the project's files, the recent chats and the
// links to the maker's services.

#include <QFrame>
#include <QString>

class QListWidget;
class QListWidgetItem;

namespace brenvik {

class Database;
class SessionList;

class Sidebar : public QFrame {
    Q_OBJECT

public:
    // The projects list shows this many rows at most and scrolls beyond; the
    // file tree takes the rest of the height.
    static constexpr int MAX_PROJECT_ROWS = 4;

    // `db` may be null: no projects are listed then. `file_tree` and `chats`
    // are placed in it.
    Sidebar(Database* db, QWidget* file_tree, SessionList* chats, QWidget* parent);

    QListWidget* projects() const { return projects_; }
    // Lists the projects, most recently opened first.
    void reload_projects();

signals:
    // A listed project was clicked or activated: its root path.
    void projectChosen(const QString& root);
    // A link was handed to the system's browser.
    void linkOpened(const QString& url);

private:
    void on_project_activated(QListWidgetItem* item);
    void open_link(const QString& url);

    Database* db_ = nullptr;
    QListWidget* projects_ = nullptr;
};

}  // namespace brenvik
