#include "ui/session_list.h"

#include "core/logging.h"
#include "db/database.h"
#include "ui/widget_helpers.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <exception>

namespace brenvik {

namespace {

// The stored title; the shown text has its hidden characters written out.
constexpr int TITLE_ROLE = Qt::UserRole + 1;
constexpr int UPDATED_ROLE = Qt::UserRole + 2;

std::shared_ptr<spdlog::logger> list_log() {
    static const auto log = logger("brenvik_studio.ui.session_list");
    return log;
}

}  // namespace

SessionList::SessionList(Database* db, QWidget* parent) : QWidget(parent), db_(db) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    filter_ = new QLineEdit(this);
    filter_->setObjectName(QStringLiteral("SessionsFilter"));
    filter_->setPlaceholderText(QStringLiteral("Filter chats"));
    filter_->setAccessibleName(QStringLiteral("Filter chats"));
    add_clear_button(filter_, QStringLiteral("Clear chat filter"));
    filter_->installEventFilter(this);
    column->addWidget(filter_);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("SessionsList"));
    list_->setAccessibleName(QStringLiteral("Recent chats"));
    // A click opens the chat; only F2 or Rename edits its title.
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    column->addWidget(list_);
    fit_rows(list_, 1, MAX_ROWS);

    rename_action_ = new QAction(QStringLiteral("Rename Chat"), list_);
    rename_action_->setShortcut(QKeySequence(Qt::Key_F2));
    rename_action_->setShortcutContext(Qt::WidgetShortcut);
    list_->addAction(rename_action_);
    connect(rename_action_, &QAction::triggered, this, &SessionList::rename_current);

    connect(filter_, &QLineEdit::textChanged, this, &SessionList::apply_filter);
    connect(list_, &QListWidget::itemChanged, this, &SessionList::on_item_changed);
    // A rename given up (Escape) shows the title as before.
    connect(list_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] {
        if (QListWidgetItem* item = list_->currentItem()) {
            filling_ = true;
            set_item_title(item, item->data(TITLE_ROLE).toString());
            filling_ = false;
        }
    });
}

void SessionList::clear() {
    filling_ = true;
    list_->clear();
    filling_ = false;
    fit_rows(list_, 1, MAX_ROWS);
}

void SessionList::show_sessions(const std::vector<Session>& sessions, const QString& current_id) {
    filling_ = true;
    list_->clear();
    for (const Session& session : sessions) {
        auto* item = new QListWidgetItem;
        item->setData(Qt::UserRole, QString::fromStdString(session.id));
        item->setData(UPDATED_ROLE, session.updated_at);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        set_item_title(item, QString::fromStdString(session.title));
        list_->addItem(item);
        if (!current_id.isEmpty() && current_id == item->data(Qt::UserRole).toString()) list_->setCurrentItem(item);
    }
    filling_ = false;
    apply_filter();
    fit_rows(list_, 1, MAX_ROWS);
}

bool SessionList::set_title(const QString& id, const QString& title) {
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        if (item->data(Qt::UserRole).toString() != id) continue;
        filling_ = true;
        set_item_title(item, title);
        filling_ = false;
        apply_filter();
        return true;
    }
    return false;
}

QStringList SessionList::shown_ids() const {
    QStringList ids;
    for (int i = 0; i < list_->count(); ++i) {
        if (!list_->item(i)->isHidden()) ids << list_->item(i)->data(Qt::UserRole).toString();
    }
    return ids;
}

void SessionList::rename_current() {
    QListWidgetItem* item = list_->currentItem();
    if (item == nullptr || item->isHidden()) return;
    list_->setFocus(Qt::OtherFocusReason);  // also when asked from the menu
    // The editor starts from the title as stored, not as shown.
    filling_ = true;
    item->setText(item->data(TITLE_ROLE).toString());
    filling_ = false;
    list_->editItem(item);
}

void SessionList::set_item_title(QListWidgetItem* item, const QString& title) {
    item->setData(TITLE_ROLE, title);
    const QString shown = title.trimmed().isEmpty() ? QStringLiteral("Chat") : visible_line(title);
    item->setText(shown);
    item->setToolTip(shown);
}

void SessionList::on_item_changed(QListWidgetItem* item) {
    if (filling_) return;
    const QString id = item->data(Qt::UserRole).toString();
    const QString old_title = item->data(TITLE_ROLE).toString();
    const QString title = item->text().simplified();
    if (title.isEmpty() || title == old_title) {
        filling_ = true;
        set_item_title(item, old_title);  // an empty name keeps the old one
        filling_ = false;
        return;
    }
    if (db_ != nullptr) {
        try {
            // A new name does not make the chat newer: its place in the list stays.
            db_->update_session(id.toStdString(),
                                {{"title", title.toStdString()}, {"updated_at", item->data(UPDATED_ROLE).toDouble()}});
        } catch (const std::exception& e) {
            list_log()->warn("renaming the chat failed: {}", e.what());
            filling_ = true;
            set_item_title(item, old_title);
            filling_ = false;
            return;
        }
    }
    filling_ = true;
    set_item_title(item, title);
    filling_ = false;
    apply_filter();
    emit sessionRenamed(id, title);
}

void SessionList::apply_filter() {
    const QString needle = filter_->text().simplified();
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        const QString title = item->data(TITLE_ROLE).toString();
        item->setHidden(!needle.isEmpty() && !title.contains(needle, Qt::CaseInsensitive) &&
                        !item->text().contains(needle, Qt::CaseInsensitive));
    }
}

bool SessionList::eventFilter(QObject* watched, QEvent* event) {
    // Down from the filter goes to the first chat it lets through.
    if (watched == filter_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down) {
        for (int i = 0; i < list_->count(); ++i) {
            if (list_->item(i)->isHidden()) continue;
            list_->setCurrentRow(i);
            list_->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace brenvik
