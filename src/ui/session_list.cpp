/*
 * Keeps the sidebar's list of chats in step with the database, the engine and the chat panel. Most
 * ways to another chat go through make_current(), which sets current_ and tells the engine, and
 * then show_in_chat(), which loads the transcript. project_id_ decides which sessions reload()
 * lists and is set as a project is entered. Each item carries its id, stored title and update
 * time, so renaming and filtering need no query to read them. Code that changes items itself
 * raises filling_ first, because on_item_changed() takes other changes for a rename by the user.
 */
#include "ui/session_list.h"

#include "agent/agent_engine.h"
#include "core/logging.h"
#include "db/database.h"
#include "ui/panel_interfaces.h"
#include "ui/widget_helpers.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <exception>

namespace brenvik {

namespace {

// The stored title; the shown text has its hidden characters written out.
constexpr int TITLE_ROLE = Qt::UserRole + 1;
// The session's updated_at as listed, kept so that a rename can write the same time back.
constexpr int UPDATED_ROLE = Qt::UserRole + 2;

std::shared_ptr<spdlog::logger> list_log() {
    static const auto log = logger("brenvik_studio.ui.session_list");
    return log;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Builds the widgets, then connects them. No session is read here: the list stays empty until
// start() or enter_project() fills it.
SessionList::SessionList(Database* db, AgentEngine* engine, QWidget* chat_panel, const Settings& settings,
                         QWidget* parent)
    : QWidget(parent), db_(db), engine_(engine), chat_panel_(chat_panel), settings_(settings) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    filter_ = new QLineEdit(this);
    filter_->setObjectName(QStringLiteral("SessionsFilter"));
    filter_->setPlaceholderText(QStringLiteral("Filter chats"));
    filter_->setAccessibleName(QStringLiteral("Filter chats"));
    add_clear_button(filter_, QStringLiteral("Clear chat filter"));
    // Lets eventFilter() see the field's key presses before the field does.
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
    // F2 acts only while the list itself has the focus, not while the user types in the filter
    // field.
    rename_action_->setShortcutContext(Qt::WidgetShortcut);
    list_->addAction(rename_action_);
    connect(rename_action_, &QAction::triggered, this, &SessionList::rename_current);

    connect(filter_, &QLineEdit::textChanged, this, &SessionList::apply_filter);
    connect(list_, &QListWidget::itemChanged, this, &SessionList::on_item_changed);
    // A single click opens a chat, as activation does.
    connect(list_, &QListWidget::itemActivated, this, &SessionList::on_activated);
    connect(list_, &QListWidget::itemClicked, this, &SessionList::on_activated);
    if (engine_ != nullptr) connect(engine_, &AgentEngine::sessionTitled, this, &SessionList::on_titled);
    // A rename given up (Escape) shows the title as before.
    connect(list_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] {
        // This also runs after an accepted edit. The delegate commits before it closes the editor,
        // so on_item_changed() has already stored the new title in TITLE_ROLE and this shows that
        // one. An edit that changed nothing is covered too: the raw title put in for editing gives
        // way to the shown form.
        if (QListWidgetItem* item = list_->currentItem()) {
            filling_ = true;
            set_item_title(item, item->data(TITLE_ROLE).toString());
            filling_ = false;
        }
    });
}

// Fills in a record only; nothing is stored until the caller hands it to create_session(), whose
// returned session is the one to use.
Session SessionList::fresh_chat(const std::optional<std::string>& project_id, const Settings& settings) {
    Session fresh;
    fresh.title = "New Chat";
    fresh.project_id = project_id;
    fresh.model = settings.model;
    fresh.autonomy_level = settings.autonomy_level;
    return fresh;
}

void SessionList::start() {
    reload();
    // A chat that is already current is kept, so the latest one does not replace it.
    if (current_ || db_ == nullptr) return;
    Session session;
    try {
        const std::vector<Session> latest = db_->list_sessions(std::nullopt, 1);
        if (!latest.empty()) {
            session = latest.front();
        } else {
            Session fresh;
            fresh.model = settings_.model;
            session = db_->create_session(fresh);
        }
    } catch (const std::exception& e) {
        list_log()->debug("ensure_session failed: {}", e.what());
        // Without a stored session there is no current chat; the code elsewhere checks current_
        // before using it.
        return;
    }
    make_current(session);
}

void SessionList::show_current() {
    if (current_) show_in_chat(qs(current_->id));
}

// The record is stored first, so a failing database leaves the current chat and the list as they
// were. reload() comes last because it selects the row of current_, which by then is the new chat.
bool SessionList::new_chat() {
    if (db_ == nullptr) return false;
    Session made;
    try {
        made = db_->create_session(fresh_chat(project_id_, settings_));
    } catch (const std::exception& e) {
        list_log()->warn("create_session failed: {}", e.what());
        emit problem(QStringLiteral("Could not start a new chat: ") + QString::fromUtf8(e.what()));
        return false;
    }
    make_current(made);
    // The transcript of the previous chat must not stand above the new one.
    show_in_chat(qs(made.id));
    reload();
    return true;
}

void SessionList::enter_project(const Project& project, const QString& kept_chat_id, bool restoring) {
    // Set before anything else: reload() below lists by it, and the queued call in on_activated()
    // compares it to learn whether the project was entered.
    project_id_ = project.id;
    if (const auto chat = chat_for(project, kept_chat_id, restoring)) {
        // Compared before make_current() overwrites current_. A chat that stays on show is not
        // loaded again, yet make_current() still runs, since an adopted chat comes back with a new
        // project_id that current_ must take over.
        const bool changed = !current_ || current_->id != chat->id;
        make_current(*chat);
        if (changed) show_in_chat(qs(chat->id));
    }
    reload();
}

// Tries the candidates in order and returns the first that fits. When not restoring, a current
// chat of this project wins at once, then a current chat without a project that has messages.
// After these come the kept chat, the project's latest, an adopted chat without a project, and a
// new one. For example, with a kept id "k" and a current chat of this project "c", restoring gives
// "k" if it is still held here, otherwise "c".
std::optional<Session> SessionList::chat_for(const Project& project, const QString& kept_chat_id, bool restoring) {
    if (db_ == nullptr) return current_;
    try {
        const bool current_here = current_ && current_->project_id == project.id;
        const bool current_homeless = current_ && !current_->project_id;
        if (!restoring && current_here) return current_;
        // Stores the new project first and returns a changed copy. current_ itself is left alone
        // until the caller passes the copy to make_current(), so a failed update changes nothing
        // here. Call it only when current_ is set, which current_homeless ensures.
        const auto adopt = [&]() {
            db_->update_session(current_->id, {SessionField("project_id", project.id)});
            Session adopted = *current_;
            adopted.project_id = project.id;
            return adopted;
        };
        // One message is enough to tell a used chat from an empty one, hence the limit of 1.
        if (!restoring && current_homeless && !db_->list_messages(current_->id, 1).empty()) return adopt();
        if (!kept_chat_id.isEmpty()) {
            const auto kept = db_->get_session(kept_chat_id.toStdString());
            // The remembered id may name a chat that is gone or belongs to another project by now;
            // then the search goes on.
            if (kept && kept->project_id == project.id) return kept;
        }
        // Reached with a chat of this project only when restoring, as the other case has returned
        // above.
        if (current_here) return current_;
        const std::vector<Session> latest = db_->list_sessions(project.id, 1);
        if (!latest.empty()) return latest.front();
        // An empty chat without a project (the one made at start) serves as
        // this project's first.
        if (current_homeless) return adopt();
        return db_->create_session(fresh_chat(project.id, settings_));
    } catch (const std::exception& e) {
        list_log()->warn("choosing the project's chat failed: {}", e.what());
        emit problem(QStringLiteral("Could not open this project's chat: ") + QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

void SessionList::make_current(const Session& session) {
    // Assigned before the engine is told, so the list and panel follow the chosen chat even when
    // the engine refuses it; the user then gets the problem text.
    current_ = session;
    if (engine_ == nullptr) return;
    try {
        engine_->set_session(session.id);
    } catch (const std::exception& e) {
        // The engine would go on writing to the chat before.
        emit problem(QStringLiteral("The agent could not switch to this chat: ") + QString::fromUtf8(e.what()));
    }
}

void SessionList::show_in_chat(const QString& id) {
    // chat_panel_ is a QPointer and turns null when the panel is destroyed. The cast also gives
    // null for a widget that is no panel::Chat, and loading is skipped in both cases.
    if (auto* chat = qobject_cast<panel::Chat*>(chat_panel_.data())) {
        try {
            chat->load_session(id);
        } catch (const std::exception& e) {
            list_log()->debug("chat panel load_session failed: {}", e.what());
        }
    }
    emit chatShown(id);
}

void SessionList::reload() {
    if (db_ == nullptr) return;
    clear();
    try {
        show_sessions(db_->list_sessions(project_id_), current_ ? qs(current_->id) : QString());
    } catch (const std::exception& e) {
        list_log()->debug("list_sessions failed: {}", e.what());
        // Drops rows from a listing that broke off halfway, and sets filling_ back to false, which
        // an exception inside show_sessions() would leave raised.
        clear();
    }
}

void SessionList::on_titled(const QString& id, const QString& title) {
    // current_ is a copy of the record, so its title has to be changed along with the item's.
    if (current_ && qs(current_->id) == id) current_->title = title.toStdString();
    // A chat not listed yet (the one made at start) comes in with its name.
    if (!set_title(id, title)) reload();
}

void SessionList::on_activated(QListWidgetItem* item) {
    const QString id = item != nullptr ? item->data(Qt::UserRole).toString() : QString();
    if (id.isEmpty() || db_ == nullptr) return;
    std::optional<Session> found;
    try {
        found = db_->get_session(id.toStdString());
    } catch (const std::exception& e) {
        list_log()->debug("get_session failed: {}", e.what());
    }
    if (!found) return;
    // A chat held in another project is continued there.
    if (found->project_id && found->project_id != project_id_ && open_project_) {
        std::optional<Project> home;
        try {
            home = db_->get_project(*found->project_id);
        } catch (const std::exception& e) {
            list_log()->debug("get_project failed: {}", e.what());
        }
        if (home) {
            // Opening rebuilds this list: the clicked item must outlive the
            // view's handling of the click, so the open waits for it.
            QMetaObject::invokeMethod(
                this,
                [this, chat = *found, root = qs(home->root_path), home_id = home->id] {
                    open_project_(root);
                    if (project_id_ != home_id) return;  // not opened, or cancelled
                    // Entering the project may have picked another of its chats; the clicked one
                    // takes its place.
                    make_current(chat);
                    show_in_chat(qs(chat.id));
                },
                Qt::QueuedConnection);
            return;
        }
    }
    make_current(*found);
    show_in_chat(id);
}

// Empties the list with filling_ raised, then fits its height again to the rows left.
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
        // Without this flag editItem() in rename_current() would open no editor.
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        set_item_title(item, QString::fromStdString(session.title));
        list_->addItem(item);
        if (!current_id.isEmpty() && current_id == item->data(Qt::UserRole).toString()) list_->setCurrentItem(item);
    }
    filling_ = false;
    // New items start out visible, so the filter text still in the field has to be applied to
    // them.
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
        // The new title may match the filter where the old one did not, or the other way round.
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
    // A filtered-out item can still be the list's current one; it is not edited while the user
    // cannot see it.
    if (item == nullptr || item->isHidden()) return;
    list_->setFocus(Qt::OtherFocusReason);  // also when asked from the menu
    // The editor starts from the title as stored, not as shown.
    filling_ = true;
    // Otherwise a chat with a blank title, shown as "Chat", would have that word stored as its
    // title when the edit is accepted, and written-out hidden characters would be stored as plain
    // text.
    item->setText(item->data(TITLE_ROLE).toString());
    filling_ = false;
    list_->editItem(item);
}

// Stored title, shown text and tooltip are set together here. On a listed item each write can emit
// itemChanged, so callers raise filling_ first; otherwise on_item_changed() would treat the update
// as a rename.
void SessionList::set_item_title(QListWidgetItem* item, const QString& title) {
    item->setData(TITLE_ROLE, title);
    const QString shown = title.trimmed().isEmpty() ? QStringLiteral("Chat") : visible_line(title);
    item->setText(shown);
    item->setToolTip(plain_tooltip(shown));
}

// Reads the text left by the editor and stores it as the title. Runs of whitespace shrink to
// single spaces, so "  My   chat " becomes "My chat". The item takes its final form only after the
// database has accepted the name; on failure it returns to the old title.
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
            emit problem(QStringLiteral("Could not rename the chat: ") + QString::fromUtf8(e.what()));
            filling_ = true;
            set_item_title(item, old_title);
            filling_ = false;
            return;
        }
    }
    filling_ = true;
    set_item_title(item, title);
    filling_ = false;
    // The renamed chat may no longer match the filter and is then hidden at once.
    apply_filter();
    if (current_ && qs(current_->id) == id) current_->title = title.toStdString();
}

// Hides items instead of removing them, so clearing the field brings them back without a query.
// Both the stored title and the shown text are searched, ignoring case: " plan " is trimmed to
// "plan" and finds "Sprint Planning", and "chat" also finds an untitled item shown as "Chat".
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
            // Selecting a row opens nothing, since only clicks and activation are connected to
            // on_activated().
            list_->setCurrentRow(i);
            list_->setFocus(Qt::TabFocusReason);
            // The key is used up here. With every item hidden the loop ends without this, and the
            // event takes its normal way to the field.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace brenvik
