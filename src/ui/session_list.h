#pragma once
// The sidebar's recent chats, and the chat on show. A filter field over the
// list of the open project's chat sessions (all of them with no project
// open), newest first; each item carries its session id in its user-role
// data and shows the chat's title; F2 (or Rename Chat) renames the current
// chat in place and stores the new title. A click opens a chat, in its own
// project when it was held in another.
//
// A chat belongs to the project it was held in. Opening a project shows the
// chat on show there last time, else its latest, else a new one; a chat held
// without a project is taken over by the first project opened in it. The
// engine is told of every change of the current chat.

#include "core/records.h"
#include "core/settings.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace brenvik {

class AgentEngine;
class Database;

class SessionList : public QWidget {
    Q_OBJECT

public:
    static constexpr int MAX_ROWS = 5;  // shown at most; the list scrolls beyond

    // None is owned; `db`, `engine` and `chat_panel` may be null (without a
    // database there are no chats). `settings` gives a new chat its model and
    // autonomy level and must outlive the list.
    SessionList(Database* db, AgentEngine* engine, QWidget* chat_panel, const Settings& settings,
                QWidget* parent = nullptr);

    // A new chat record for the project (none: a chat without a project).
    static Session fresh_chat(const std::optional<std::string>& project_id, const Settings& settings);

    QListWidget* list() const { return list_; }
    QLineEdit* filter() const { return filter_; }
    QAction* rename_action() const { return rename_action_; }
    // The ids of the items the filter lets through, top to bottom.
    QStringList shown_ids() const;

    const std::optional<Session>& current() const { return current_; }
    // At start: lists every chat, then makes the latest one (or a new one)
    // current without showing it or listing it anew.
    void start();
    // Shows the current chat in the chat panel.
    void show_current();
    // New Chat, in the open project; false when none could be made.
    bool new_chat();
    // `project` has opened: its chat becomes current (`kept_chat_id` names
    // the one on show there last time, when known; with `restoring` it comes
    // first and no chat is taken over), and the list shows its chats.
    void enter_project(const Project& project, const QString& kept_chat_id, bool restoring);

    // Opens the project at this root; a chat held there is continued once it did.
    using ProjectOpener = std::function<void(const QString& root)>;
    void set_project_opener(ProjectOpener opener) { open_project_ = std::move(opener); }

public slots:
    // Starts renaming the current chat.
    void rename_current();

signals:
    // A chat was loaded into the chat panel.
    void chatShown(const QString& session_id);
    // Something the user should know went wrong.
    void problem(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shows these sessions in this order; the filter stays applied and the
    // item of `current_id` is made current.
    void show_sessions(const std::vector<Session>& sessions, const QString& current_id);
    void clear();
    // Lists the open project's chats again.
    void reload();
    // Shows a new title of a listed session; false when it is not listed.
    bool set_title(const QString& id, const QString& title);
    // A chat named after its first request, or renamed by the user.
    void on_titled(const QString& id, const QString& title);
    void on_activated(QListWidgetItem* item);
    // Makes the chat current and tells the engine.
    void make_current(const Session& session);
    void show_in_chat(const QString& id);
    // The chat to show as `project` opens; a chat taken over or made here is
    // stored. Nullopt only when the database fails.
    std::optional<Session> chat_for(const Project& project, const QString& kept_chat_id, bool restoring);
    void apply_filter();
    void on_item_changed(QListWidgetItem* item);
    void set_item_title(QListWidgetItem* item, const QString& title);

    Database* db_ = nullptr;
    AgentEngine* engine_ = nullptr;
    QPointer<QWidget> chat_panel_;
    const Settings& settings_;
    ProjectOpener open_project_;
    std::optional<Session> current_;
    std::optional<std::string> project_id_;  // of the open project
    QLineEdit* filter_ = nullptr;
    QListWidget* list_ = nullptr;
    QAction* rename_action_ = nullptr;
    bool filling_ = false;  // item changes are the list's own, not a rename
};

}  // namespace brenvik
