#pragma once
// The sidebar's recent chats: a filter field over the list of chat sessions,
// newest first. Each item carries its session id in its user-role data and
// shows the chat's title; F2 (or Rename Chat) renames the
// current chat in place and stores the new title.

#include "core/records.h"

#include <QString>
#include <QWidget>

#include <vector>

class QAction;
class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace brenvik {

class Database;

class SessionList : public QWidget {
    Q_OBJECT

public:
    static constexpr int MAX_ROWS = 5;  // shown at most; the list scrolls beyond

    // `db` may be null: renaming then changes only what is shown.
    explicit SessionList(Database* db, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }
    QLineEdit* filter() const { return filter_; }
    QAction* rename_action() const { return rename_action_; }

    // Shows these sessions in this order; the filter stays applied and the
    // item of `current_id` is made current.
    void show_sessions(const std::vector<Session>& sessions, const QString& current_id = {});
    void clear();
    // Shows a new title of a listed session; false when it is not listed.
    bool set_title(const QString& id, const QString& title);
    // The ids of the items the filter lets through, top to bottom.
    QStringList shown_ids() const;

public slots:
    // Starts renaming the current chat.
    void rename_current();

signals:
    // The user renamed a chat; the new title is stored already.
    void sessionRenamed(const QString& id, const QString& title);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply_filter();
    void on_item_changed(QListWidgetItem* item);
    void set_item_title(QListWidgetItem* item, const QString& title);

    Database* db_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QListWidget* list_ = nullptr;
    QAction* rename_action_ = nullptr;
    bool filling_ = false;  // item changes are the list's own, not a rename
};

}  // namespace brenvik
