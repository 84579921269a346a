/*
 * Shows a project's folders as a lazily filled tree and, while the filter box holds text, a ranked
 * flat list of its files in the same place. Both views use items from make_item() with the same
 * data roles, so selection, activation and the menu work on either. Disk and service reports start
 * a short timer that ends in refresh(), which rebuilds the tree and restores its view state. User
 * actions ask for input and go through attempt(), which runs the service call, refreshes at once
 * and then selects the result. The tree holds only folders already expanded, so path lookups
 * depend on parents being expanded first.
 */
#include "ui/panels/file_tree/file_tree_panel.h"

#include "ui/path_text.h"
#include "workspace/languages.h"
#include "workspace/project_service.h"
#include "ui/widget_helpers.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QIcon>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyle>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace brenvik {

namespace {

// Roles shared by the tree and filter models. The "Loading" placeholder sets none of them, so it
// reads as an empty path that is no folder.
constexpr int PATH_ROLE = Qt::UserRole + 1;
constexpr int IS_DIR_ROLE = Qt::UserRole + 2;
constexpr int LOADED_ROLE = Qt::UserRole + 3;

// A node's name or path with all its bytes (see path_text).
QString node_text(const Json& node, const char* key, const char* raw_key) {
    // The raw key wins only when it holds a binary value; otherwise the plain string is used, or
    // an empty one when the key is absent.
    const auto raw = node.find(raw_key);
    if (raw != node.end() && raw->is_binary()) {
        const auto& bytes = raw->get_binary();
        return path_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return path_text(node.value(key, ""));
}

// What a file is, for its icon.
enum class Kind { Code, Document, Data, Image, Other };

// The order of the tests decides: image suffixes come first, then the language, and a file with no
// known language ends as Other. "Logo.PNG" is lowered to "png" and is an Image before any language
// is looked up; csv and lock are matched by suffix.
Kind kind_of(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    static const std::set<QString> images{"png", "jpg", "jpeg", "gif", "svg", "webp", "ico", "bmp"};
    if (images.count(suffix) != 0) {
        return Kind::Image;
    }
    const std::string language = language_of(path_bytes(path));
    if (language == "markdown" || language == "rst" || language == "text") {
        return Kind::Document;
    }
    if (language == "json" || language == "yaml" || language == "toml" || language == "ini" || language == "xml" ||
        suffix == QLatin1String("csv") || suffix == QLatin1String("lock")) {
        return Kind::Data;
    }
    return language.empty() ? Kind::Other : Kind::Code;
}

// A small page with a coloured band per kind, drawn once.
QIcon icon_for(Kind kind) {
    // One icon per kind is kept for the life of the program, so a folder with thousands of files
    // shares a handful of pixmaps.
    static std::map<Kind, QIcon> icons;
    const auto it = icons.find(kind);
    if (it != icons.end()) {
        return it->second;
    }
    static const std::map<Kind, QColor> band{
        {Kind::Code, QColor(0x16, 0xd9, 0xc3)},  {Kind::Document, QColor(0x82, 0xaa, 0xff)},
        {Kind::Data, QColor(0xf2, 0xb8, 0x4b)},  {Kind::Image, QColor(0xc7, 0x92, 0xea)},
        {Kind::Other, QColor(0x7f, 0x8b, 0xa3)},
    };
    QPixmap pixmap(16, 16);
    // A new QPixmap has undefined content, so it is cleared before the page is drawn.
    pixmap.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is copied into the icon; a pixmap
        // must not be copied while it is being painted on.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QColor(0x7f, 0x8b, 0xa3));
        painter.setBrush(QColor(0x11, 0x1a, 0x2c));
        painter.drawRoundedRect(QRectF(2.5, 0.5, 11, 15), 2, 2);
        // at() throws for a kind without a colour, so a new Kind needs an entry in the map above.
        painter.fillRect(QRectF(4, 9, 8, 4), band.at(kind));
    }
    return icons.emplace(kind, QIcon(pixmap)).first->second;
}

// Cancel gives nullopt, while OK on an empty field gives an empty string; callers test for both.
std::optional<QString> ask_with_dialog(QWidget* parent, const QString& title, const QString& label,
                                       const QString& initial) {
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    if (!ok) {
        return std::nullopt;
    }
    return text;
}

// "src/ui/a.cpp" gives "src/ui"; "a.cpp" gives an empty string, which stands for the project root
// throughout this panel.
QString parent_of(const QString& path) {
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// An entry in the root gets no leading slash. item_for() compares paths built here with the stored
// ones, so both must have the same form.
QString joined(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

}  // namespace

FileTreePanel::FileTreePanel(ProjectService* service, QWidget* parent) : QWidget(parent), service_(service) {
    setObjectName(QStringLiteral("FileTreePanel"));
    ask_text_ = [this](const QString& title, const QString& label, const QString& initial) {
        return ask_with_dialog(this, title, label, initial);
    };
    // Only an explicit Yes lets the deletion go on; any other result of the dialog counts as a
    // refusal.
    confirm_ = [this](const QString& question) {
        return plain_message(this, QMessageBox::Question, QStringLiteral("Delete"), question,
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    filter_edit_ = new QLineEdit(this);
    filter_edit_->setObjectName(QStringLiteral("FileFilter"));
    filter_edit_->setPlaceholderText(QStringLiteral("Filter files"));
    filter_edit_->setAccessibleName(QStringLiteral("Filter files"));
    add_clear_button(filter_edit_, QStringLiteral("Clear filter"));
    // The panel sees the box's key presses first, so that Down can move into the results (see
    // eventFilter).
    filter_edit_->installEventFilter(this);
    layout->addWidget(filter_edit_);

    tree_model_ = new QStandardItemModel(this);
    filter_model_ = new QStandardItemModel(this);

    tree_view_ = new QTreeView(this);
    tree_view_->setObjectName(QStringLiteral("FileTree"));
    tree_view_->setAccessibleName(QStringLiteral("Project files"));
    tree_view_->setModel(tree_model_);
    tree_view_->setHeaderHidden(true);
    tree_view_->setUniformRowHeights(true);
    tree_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_view_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_view_->installEventFilter(this);

    filter_view_ = new QListView(this);
    filter_view_->setObjectName(QStringLiteral("FileFilterResults"));
    filter_view_->setAccessibleName(QStringLiteral("Matching files"));
    filter_view_->setModel(filter_model_);
    filter_view_->setUniformItemSizes(true);
    filter_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    filter_view_->setContextMenuPolicy(Qt::CustomContextMenu);
    filter_view_->installEventFilter(this);

    // The tree is added first, and a QStackedWidget shows its first page until told otherwise, so
    // the panel starts on the tree.
    views_ = new QStackedWidget(this);
    views_->addWidget(tree_view_);
    views_->addWidget(filter_view_);
    layout->addWidget(views_, 1);

    error_label_ = plain_label(QString(), this);
    error_label_->setObjectName(QStringLiteral("StatusError"));
    error_label_->setWordWrap(true);
    error_label_->hide();
    layout->addWidget(error_label_);

    // Each action is added to both views with a widget-only shortcut. F2 and Delete therefore act
    // when one of the views has the focus, and Delete typed in the filter box still edits its
    // text.
    const auto make_action = [this](const QString& text, const QKeySequence& key, void (FileTreePanel::*slot)()) {
        auto* action = new QAction(text, this);
        action->setShortcut(key);
        action->setShortcutContext(Qt::WidgetShortcut);
        connect(action, &QAction::triggered, this, slot);
        tree_view_->addAction(action);
        filter_view_->addAction(action);
        return action;
    };
    new_file_action_ = make_action(QStringLiteral("New File"), QKeySequence(), &FileTreePanel::new_file);
    new_folder_action_ = make_action(QStringLiteral("New Folder"), QKeySequence(), &FileTreePanel::new_folder);
    rename_action_ = make_action(QStringLiteral("Rename"), QKeySequence(Qt::Key_F2), &FileTreePanel::rename_selected);
    delete_action_ = make_action(QStringLiteral("Delete"), QKeySequence::Delete, &FileTreePanel::delete_selected);

    // The signal also comes when code expands a folder, and this is how select_path() and
    // refresh() get children loaded.
    connect(tree_view_, &QTreeView::expanded, this, &FileTreePanel::on_expanded);
    connect(tree_view_, &QTreeView::doubleClicked, this, &FileTreePanel::activate);
    connect(filter_view_, &QListView::doubleClicked, this, &FileTreePanel::activate);
    connect(tree_view_, &QWidget::customContextMenuRequested, this, &FileTreePanel::show_menu);
    connect(filter_view_, &QWidget::customContextMenuRequested, this, &FileTreePanel::show_menu);

    // Starting a running timer restarts it, so the refresh comes 30 ms after the last report:
    // reports at 0, 10 and 20 ms give one refresh at about 50 ms. The filter timer does the same
    // for typing, with 120 ms.
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setSingleShot(true);
    refresh_timer_->setInterval(30);
    connect(refresh_timer_, &QTimer::timeout, this, &FileTreePanel::refresh);
    filter_timer_ = new QTimer(this);
    filter_timer_->setSingleShot(true);
    filter_timer_->setInterval(120);
    connect(filter_timer_, &QTimer::timeout, this, &FileTreePanel::apply_filter);
    connect(filter_edit_, &QLineEdit::textChanged, filter_timer_, qOverload<>(&QTimer::start));

    if (service_ != nullptr) {
        // The service may report from the agent's thread; the timer brings
        // every report to this thread and folds bursts into one refresh.
        connect(service_, &ProjectService::fileTreeChanged, this, &FileTreePanel::schedule_refresh);
        // Folders and scroll position of the previous project mean nothing in the new one, so the
        // next refresh is told to drop them.
        connect(service_, &ProjectService::projectOpened, this, [this] {
            forget_view_state_ = true;
            schedule_refresh();
        });
        // Fills the tree when a project is already open, since no signal will come for it.
        refresh();
    }
}

// The asker is called without a check for an empty function, so it must be callable.
void FileTreePanel::set_text_asker(TextAsker asker) { ask_text_ = std::move(asker); }

void FileTreePanel::set_confirmer(Confirmer confirmer) { confirm_ = std::move(confirmer); }

// The connection is tied to `context`: Qt drops it when that object is destroyed, so the handler
// may use the object without outliving it.
void FileTreePanel::connect_file_activated(QObject* context, std::function<void(const QString& path)> handler) {
    connect(this, &FileTreePanel::fileActivated, context, std::move(handler));
}

// The text on screen is the display form of the name, while PATH_ROLE keeps the path that goes
// back to the service; never build a path from the item's text. The caller owns the item until it
// is appended to a model.
QStandardItem* FileTreePanel::make_item(const QString& name, const QString& path, bool is_dir) const {
    auto* item = new QStandardItem(shown_path(name));
    item->setEditable(false);
    item->setData(path, PATH_ROLE);
    item->setData(is_dir, IS_DIR_ROLE);
    item->setToolTip(plain_tooltip(shown_path(path)));
    if (is_dir) {
        item->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
        item->setData(false, LOADED_ROLE);
        // Stands in for the children until the folder is first expanded.
        auto* pending = new QStandardItem(QStringLiteral("Loading\u2026"));
        pending->setEditable(false);
        pending->setSelectable(false);
        item->appendRow(pending);
    } else {
        item->setIcon(icon_for(kind_of(path)));
    }
    return item;
}

// A null `folder` means the project root. Old rows go first, which also removes the placeholder.
// The folder is marked loaded before it is read, so one whose listing fails stays empty until
// refresh() creates new items.
void FileTreePanel::load_children(QStandardItem* folder) {
    const QString path = folder == nullptr ? QString() : folder->data(PATH_ROLE).toString();
    QStandardItem* parent = folder == nullptr ? tree_model_->invisibleRootItem() : folder;
    parent->removeRows(0, parent->rowCount());
    if (folder != nullptr) {
        folder->setData(true, LOADED_ROLE);
    }
    Json nodes;
    try {
        nodes = service_->list_dir(path_bytes(path));
    } catch (const std::exception& e) {
        report_error(QString::fromUtf8(e.what()));
        return;
    }
    QList<QStandardItem*> rows;
    rows.reserve(static_cast<qsizetype>(nodes.size()));
    for (const Json& node : nodes) {
        rows << make_item(node_text(node, "name", "raw_name"), node_text(node, "path", "raw_path"),
                          node.value("is_dir", false));
    }
    for (QStandardItem* row : rows) {
        parent->appendRow(row);
    }
}

// Loads on the first expansion only; collapsing and expanding again keeps the rows. During the
// very first refresh there is no watcher yet, and watch_open_folders() then covers the folders
// that are open.
void FileTreePanel::on_expanded(const QModelIndex& index) {
    QStandardItem* item = tree_model_->itemFromIndex(index);
    if (item != nullptr && item->data(IS_DIR_ROLE).toBool() && !item->data(LOADED_ROLE).toBool()) {
        load_children(item);
        if (watcher_ != nullptr && watcher_->directories().size() < MAX_WATCHED_FOLDERS) {
            try {
                watcher_->addPath(
                    QString::fromStdString(service_->resolve(path_bytes(item->data(PATH_ROLE).toString())).string()));
            } catch (const std::exception&) {
                // Gone since it was listed; the next refresh drops it.
            }
        }
    }
}

// Walks down one level per path part: for "src/ui/a.cpp" it looks for "src", "src/ui" and then the
// full path. It loads nothing, so an entry in a folder never expanded gives nullptr, as does an
// empty path.
QStandardItem* FileTreePanel::item_for(const QString& path) const {
    QStandardItem* parent = tree_model_->invisibleRootItem();
    QString prefix;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix = joined(prefix, part);
        QStandardItem* found = nullptr;
        for (int row = 0; row < parent->rowCount(); ++row) {
            if (parent->child(row)->data(PATH_ROLE).toString() == prefix) {
                found = parent->child(row);
                break;
            }
        }
        if (found == nullptr) {
            return nullptr;
        }
        parent = found;
    }
    return parent == tree_model_->invisibleRootItem() ? nullptr : parent;
}

// Descends only into expanded folders, so one left open under a collapsed parent is not listed.
// Each parent is added before its children, and refresh() relies on that order.
QStringList FileTreePanel::expanded_paths() const {
    QStringList paths;
    std::function<void(QStandardItem*)> walk = [&](QStandardItem* parent) {
        for (int row = 0; row < parent->rowCount(); ++row) {
            QStandardItem* child = parent->child(row);
            if (child->data(IS_DIR_ROLE).toBool() && tree_view_->isExpanded(child->index())) {
                paths << child->data(PATH_ROLE).toString();
                walk(child);
            }
        }
    };
    walk(tree_model_->invisibleRootItem());
    return paths;
}

QString FileTreePanel::selected_path() const {
    const QAbstractItemView* view = views_->currentWidget() == filter_view_
                                        ? static_cast<QAbstractItemView*>(filter_view_)
                                        : static_cast<QAbstractItemView*>(tree_view_);
    // The current row can remain after its selection is cleared, so both are checked; otherwise
    // Delete could act on a row that is not highlighted.
    const QModelIndex index = view->currentIndex();
    return index.isValid() && view->selectionModel()->isSelected(index) ? index.data(PATH_ROLE).toString() : QString();
}

bool FileTreePanel::select_path(const QString& path) {
    QString prefix;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Stops before the last part, which is the entry itself. For "a/b/c.txt" it expands "a", whose
    // rows must be loaded before "a/b" can be found, then "a/b", and only then looks up the file.
    for (int i = 0; i + 1 < parts.size(); ++i) {
        prefix = joined(prefix, parts[i]);
        QStandardItem* folder = item_for(prefix);
        if (folder == nullptr) {
            return false;
        }
        tree_view_->expand(folder->index());  // loads it
    }
    QStandardItem* item = item_for(path);
    if (item == nullptr) {
        return false;
    }
    tree_view_->setCurrentIndex(item->index());
    tree_view_->scrollTo(item->index());
    return true;
}

// Runs at once and cancels a pending timer, so a change made through attempt() is not followed by
// a second refresh for a report already waiting. Dropping all_files_ makes the next filter read
// the project again.
void FileTreePanel::refresh() {
    refresh_timer_->stop();
    all_files_.reset();
    QStringList expanded;
    QString selected;
    int scroll = 0;
    // The state is saved as paths, not items or indexes, because clear() below destroys every
    // item.
    if (!forget_view_state_) {
        expanded = expanded_paths();
        const QModelIndex current = tree_view_->currentIndex();
        selected = current.isValid() ? current.data(PATH_ROLE).toString() : QString();
        scroll = tree_view_->verticalScrollBar()->value();
    }
    forget_view_state_ = false;

    tree_model_->clear();
    if (service_ == nullptr || !service_->is_open()) {
        return;
    }
    load_children(nullptr);
    // Parents come before their children in tree order, so each expands
    // (and loads) inside an already loaded folder; vanished ones drop out.
    for (const QString& path : expanded) {
        if (QStandardItem* folder = item_for(path)) {
            tree_view_->expand(folder->index());
        }
    }
    if (!selected.isEmpty()) {
        if (QStandardItem* item = item_for(selected)) {
            tree_view_->setCurrentIndex(item->index());
        }
    }
    // The scroll bar limits its value to its current range, so the new rows must be laid out
    // before the old position is set. This also comes after the selection, since making a row
    // current may scroll the view.
    tree_view_->doItemsLayout();
    tree_view_->verticalScrollBar()->setValue(scroll);
    if (!filter_edit_->text().isEmpty()) {
        apply_filter();
    }
    // Comes last because it reads the expanded folders from the rebuilt tree.
    watch_open_folders();
}

void FileTreePanel::watch_open_folders() {
    if (watcher_ == nullptr) {
        watcher_ = new QFileSystemWatcher(this);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &FileTreePanel::schedule_refresh);
    }
    // The watch list is replaced as a whole, so folders that were collapsed or removed drop out.
    // Qt warns when asked to remove an empty list, hence the test.
    if (!watcher_->directories().isEmpty()) {
        watcher_->removePaths(watcher_->directories());
    }
    // The empty path is the root, which takes one of the places: with a limit of 256, up to 255
    // expanded folders follow it in tree order.
    QStringList folders{QString()};
    folders << expanded_paths().mid(0, MAX_WATCHED_FOLDERS - 1);
    QStringList absolute;
    for (const QString& folder : folders) {
        try {
            absolute << QString::fromStdString(service_->resolve(path_bytes(folder)).string());
        } catch (const std::exception&) {
            // Gone since it was listed; the next refresh drops it.
        }
    }
    watcher_->addPaths(absolute);
}

void FileTreePanel::schedule_refresh() { refresh_timer_->start(); }

// A filter of only blanks counts as none and brings the tree back.
void FileTreePanel::apply_filter() {
    const QString needle = filter_edit_->text().trimmed();
    if (needle.isEmpty() || service_ == nullptr || !service_->is_open()) {
        views_->setCurrentWidget(tree_view_);
        return;
    }
    // Typing reuses the cached list instead of reading the whole project for each change of the
    // text. After an error the files gathered so far, perhaps none, are cached too, so the failed
    // read is not repeated until refresh() drops the list.
    if (!all_files_) {
        QStringList files;
        try {
            std::function<void(const Json&)> walk = [&](const Json& nodes) {
                for (const Json& node : nodes) {
                    if (node.value("is_dir", false)) {
                        walk(node.value("children", Json::array()));
                    } else {
                        files << node_text(node, "path", "raw_path");
                    }
                }
            };
            walk(service_->file_tree());
        } catch (const std::exception& e) {
            report_error(QString::fromUtf8(e.what()));
        }
        all_files_ = std::move(files);
    }
    // Best matches first; among equals the shallower path, then tree order.
    struct Match {
        int rank;
        int depth;
        const QString* path;
    };
    std::vector<Match> matches;
    for (const QString& path : *all_files_) {
        const int rank = path_rank(path, needle);
        // A negative rank means no match, and a lower rank is better. Depth counts slashes, so
        // "a/b/c.txt" has depth 2.
        if (rank >= 0) matches.push_back({rank, static_cast<int>(path.count(QLatin1Char('/'))), &path});
    }
    // Rank 0 at depth 2 comes before rank 1 at depth 0. The sort must be stable, as it is what
    // keeps tree order among files equal in both.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.depth < b.depth;
    });
    // Cut after sorting, so that the limit drops the weakest matches and not merely the last ones
    // in the tree.
    if (matches.size() > static_cast<std::size_t>(MAX_FILTER_RESULTS)) matches.resize(MAX_FILTER_RESULTS);
    filter_model_->clear();
    for (const Match& match : matches) {
        // The path is passed as the name too, so that files of the same name in different folders
        // can be told apart.
        filter_model_->appendRow(make_item(*match.path, *match.path, false));
    }
    views_->setCurrentWidget(filter_view_);
}

// Folders are left to the view, which expands them itself on a double click; the empty path check
// keeps the placeholder row out.
void FileTreePanel::activate(const QModelIndex& index) {
    if (index.isValid() && !index.data(IS_DIR_ROLE).toBool() && !index.data(PATH_ROLE).toString().isEmpty()) {
        emit fileActivated(index.data(PATH_ROLE).toString());
    }
}

bool FileTreePanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) {
        return QWidget::eventFilter(watched, event);
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Down moves to the results only while they are shown. A row that is already current is kept,
    // otherwise the first one is taken. Returning true keeps the key from the line edit.
    if (watched == filter_edit_ && key->key() == Qt::Key_Down && views_->currentWidget() == filter_view_) {
        filter_view_->setFocus(Qt::TabFocusReason);
        if (!filter_view_->currentIndex().isValid() && filter_model_->rowCount() > 0) {
            filter_view_->setCurrentIndex(filter_model_->index(0, 0));
        }
        return true;
    }
    // Enter toggles a folder in the tree and opens a file in either view. With no current row the
    // index is invalid, its data is empty, and activate() ignores it.
    if (enter && (watched == tree_view_ || watched == filter_view_)) {
        auto* view = static_cast<QAbstractItemView*>(watched);
        const QModelIndex index = view->currentIndex();
        if (index.data(IS_DIR_ROLE).toBool() && view == tree_view_) {
            tree_view_->setExpanded(index, !tree_view_->isExpanded(index));
        } else {
            activate(index);
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void FileTreePanel::show_menu(const QPoint& at) {
    // sender() is the view that asked for the menu, and its position is in viewport coordinates;
    // without a sender the panel's own coordinates are used.
    auto* view = qobject_cast<QAbstractItemView*>(sender());
    // A right click selects its row; the menu key acts on the selection.
    const bool on_item = !selected_path().isEmpty();
    rename_action_->setEnabled(on_item);
    delete_action_->setEnabled(on_item);
    QMenu menu(this);
    menu.setAccessibleName(QStringLiteral("File actions"));
    menu.addAction(new_file_action_);
    menu.addAction(new_folder_action_);
    menu.addSeparator();
    menu.addAction(rename_action_);
    menu.addAction(delete_action_);
    menu.exec(view != nullptr ? view->viewport()->mapToGlobal(at) : mapToGlobal(at));
    // The menu shares its actions with the F2 and Delete shortcuts. Left disabled, they would stay
    // dead after a row is selected later, so they are enabled again; the slots check for a
    // selection themselves.
    rename_action_->setEnabled(true);
    delete_action_->setEnabled(true);
}

// With "src/ui" selected as a folder the result is "src/ui"; with "src/a.cpp" it is "src". A
// filter result may lie in a folder the tree has not loaded, so no item is found; it is a file,
// and its parent is the right answer.
QString FileTreePanel::target_folder() const {
    const QString path = selected_path();
    if (path.isEmpty()) {
        return QString();
    }
    const QStandardItem* item = item_for(path);
    return item != nullptr && item->data(IS_DIR_ROLE).toBool() ? path : parent_of(path);
}

void FileTreePanel::new_file() {
    create_entry(QStringLiteral("New File"), QStringLiteral("File name"),
                 [this](const std::string& path) { service_->create_file(path); });
}

void FileTreePanel::new_folder() {
    create_entry(QStringLiteral("New Folder"), QStringLiteral("Folder name"),
                 [this](const std::string& path) { service_->create_dir(path); });
}

void FileTreePanel::create_entry(const QString& title, const QString& what,
                                 const std::function<void(const std::string&)>& create) {
    const QString folder = target_folder();
    const QString label =
        folder.isEmpty() ? what + QLatin1Char(':') : QStringLiteral("%1 in %2:").arg(what, shown_path(folder));
    const auto name = ask_text_(title, label, QString());
    // Cancelling and entering only blanks both end here without an error.
    if (!name || name->trimmed().isEmpty()) {
        return;
    }
    // The name is appended as typed apart from outer blanks, so any slash in it becomes part of
    // the path given to the service.
    const QString path = joined(folder, name->trimmed());
    attempt([&] { create(path_bytes(path)); }, path);
}

void FileTreePanel::rename_selected() {
    const QString path = selected_path();
    if (path.isEmpty()) {
        return;
    }
    const QString initial = shown_path(QFileInfo(path).fileName());
    const auto name = ask_text_(QStringLiteral("Rename"), QStringLiteral("New name for %1:").arg(shown_path(path)), initial);
    // The typed name is compared with the display form, because that is what the dialog was filled
    // with; an untouched field must not cause a rename.
    if (!name || name->trimmed().isEmpty() || name->trimmed() == initial) {
        return;
    }
    const QString target = joined(parent_of(path), name->trimmed());
    attempt([&] { service_->rename_file(path_bytes(path), path_bytes(target)); }, target);
}

void FileTreePanel::delete_selected() {
    const QString path = selected_path();
    if (path.isEmpty()) {
        return;
    }
    // Used only to word the question. The item must not be kept past confirm_(), since a refresh
    // while the question is open would destroy it; the deletion uses the copied path.
    const QStandardItem* item = item_for(path);
    const bool is_dir = item != nullptr && item->data(IS_DIR_ROLE).toBool();
    const QString question = is_dir ? QStringLiteral("Delete the folder %1 and everything in it?").arg(shown_path(path))
                                    : QStringLiteral("Delete %1?").arg(shown_path(path));
    if (!confirm_(question)) {
        return;
    }
    // Selects the folder that held the entry. For a top-level entry that is the empty path, and
    // attempt() then selects nothing.
    attempt([&] { service_->delete_file(path_bytes(path)); }, parent_of(path));
}

// The one place where service changes run, so the check for an open project and the error report
// live here. On failure neither the tree nor the selection is touched.
bool FileTreePanel::attempt(const std::function<void()>& change, const QString& select_after) {
    if (service_ == nullptr || !service_->is_open()) {
        report_error(QStringLiteral("No project is open."));
        return false;
    }
    try {
        change();
    } catch (const std::exception& e) {
        report_error(QString::fromUtf8(e.what()));
        return false;
    }
    // The old error is cleared before refresh(), so that a listing error reported during the
    // refresh stays visible.
    error_label_->hide();
    error_label_->clear();
    refresh();
    // Needs the refreshed tree, since a new entry has no item before it. Whether the entry is
    // found does not affect the result: true means the change itself went through.
    if (!select_after.isEmpty()) {
        select_path(select_after);
    }
    return true;
}

// The message stays until a later change succeeds in attempt(); a plain refresh does not remove
// it.
void FileTreePanel::report_error(const QString& text) {
    error_label_->setText(visible(text));
    error_label_->show();
}

}  // namespace brenvik
