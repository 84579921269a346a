#pragma once
// The project's files in the sidebar, on the ProjectService. Folders are read
// when first expanded, so a large project opens as fast as its top level. A
// filter box lists matching files from the whole project. New File, New
// Folder, Rename and Delete go through the service; their errors are shown in
// the panel, never thrown.

#include "ui/panel_interfaces.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QAction;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QListView;
class QModelIndex;
class QStackedWidget;
class QStandardItem;
class QStandardItemModel;
class QTimer;
class QTreeView;

namespace brenvik {

class ProjectService;

class FileTreePanel : public QWidget, public panel::FileTree {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::FileTree)

public:
    // Questions put to the user; replaceable for tests. The text asker gives
    // nullopt when cancelled.
    using TextAsker =
        std::function<std::optional<QString>(const QString& title, const QString& label, const QString& initial)>;
    using Confirmer = std::function<bool(const QString& question)>;

    // At most this many files are listed for a filter.
    static constexpr int MAX_FILTER_RESULTS = 2000;
    // At most this many open folders are watched for outside changes.
    static constexpr int MAX_WATCHED_FOLDERS = 256;

    explicit FileTreePanel(ProjectService* service, QWidget* parent = nullptr);

    void set_text_asker(TextAsker asker);
    void set_confirmer(Confirmer confirmer);
    void connect_file_activated(QObject* context, std::function<void(const QString& path)> handler) override;

    QTreeView* view() const { return tree_view_; }
    QListView* filter_view() const { return filter_view_; }
    QLineEdit* filter_edit() const { return filter_edit_; }
    QLabel* error_label() const { return error_label_; }

    // The project-relative path of the selected entry ("" for none).
    QString selected_path() const;
    // Expands the folders above `path` and selects it; false when not found.
    bool select_path(const QString& path);
    // Paths of the expanded folders, in tree order.
    QStringList expanded_paths() const;

    void new_file();
    void new_folder();
    void rename_selected();
    void delete_selected();

public slots:
    // Re-reads the tree, keeping expanded folders, selection and scrolling.
    void refresh() override;
    // Lists the files matching the filter box now (typing waits a moment).
    void apply_filter();

signals:
    void fileActivated(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QStandardItem* make_item(const QString& name, const QString& path, bool is_dir) const;
    void load_children(QStandardItem* folder);
    QStandardItem* item_for(const QString& path) const;
    void on_expanded(const QModelIndex& index);
    void activate(const QModelIndex& index);
    void show_menu(const QPoint& at);
    void schedule_refresh();
    // Watches the root and the open folders, so that changes made outside
    // the service (a shell command, another program) show too.
    void watch_open_folders();
    // The folder new entries go into: the selected folder, or the selected file's.
    QString target_folder() const;
    // Asks for a name and creates the entry in the target folder.
    void create_entry(const QString& title, const QString& what, const std::function<void(const std::string&)>& create);
    // Runs a change through the service, reporting its error; true on success.
    bool attempt(const std::function<void()>& change, const QString& select_after);
    void report_error(const QString& text);

    QPointer<ProjectService> service_;
    TextAsker ask_text_;
    Confirmer confirm_;
    QLineEdit* filter_edit_;
    QStackedWidget* views_;
    QTreeView* tree_view_;
    QListView* filter_view_;
    QStandardItemModel* tree_model_;
    QStandardItemModel* filter_model_;
    QLabel* error_label_;
    QTimer* refresh_timer_;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* filter_timer_;
    QAction* new_file_action_;
    QAction* new_folder_action_;
    QAction* rename_action_;
    QAction* delete_action_;
    // Every file path of the project, read on the first filter after a change.
    std::optional<QStringList> all_files_;
    bool forget_view_state_ = false;
};

}  // namespace brenvik
