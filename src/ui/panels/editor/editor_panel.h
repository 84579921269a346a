#pragma once
// The code editor of the work view: one tab per open project file, on the
// ProjectService. Files are read and written only through the service, in
// their own encoding (UTF-8, else Windows-1252) and with their own line ends.
// A file changed on disk reloads when its tab has no unsaved edits, and asks
// when it has. A file larger than the service's read cap opens read-only and
// is read on a worker thread, so that no open holds up the window; very long
// lines are shown without highlighting, or in pieces and read-only.

#include "ui/panel_interfaces.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QFileSystemWatcher;
class QLabel;
class QStackedLayout;
class QTabWidget;
class QTimer;

namespace brenvik {

class EditorTab;
struct DiskState;
class FindBar;
class ProjectService;
namespace editor_text {
struct Prepared;
}

class EditorPanel : public QWidget, public panel::Editor, public panel::EditorFiles, public panel::EditorSelection {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Editor brenvik::panel::EditorFiles brenvik::panel::EditorSelection)

public:
    enum class CloseAnswer { Save, Discard, Cancel };
    // Asked before a tab with unsaved edits closes; replaceable for tests.
    using CloseAsker = std::function<CloseAnswer(const QString& path)>;
    // Asked before a save when the file's encoding cannot hold some of the
    // characters (given as text): true saves the file as UTF-8 instead,
    // false leaves it unsaved. Replaceable for tests.
    using EncodingAsker = std::function<bool(const QString& path, const QString& encoding, const QString& characters)>;

    // Up to this many bytes of a file over the read cap are shown read-only:
    // the code editor's work for each move of the cursor grows with its
    // distance from the start of the text.
    static constexpr std::int64_t VIEW_LIMIT_BYTES = 16LL * 1024 * 1024;
    // A file larger than this shows a progress bar while it loads.
    static constexpr std::int64_t PROGRESS_BYTES = 10'000'000;
    // Text handed to the code editor per turn of the event loop.
    static constexpr std::size_t FEED_BYTES = 2u << 20;

    explicit EditorPanel(ProjectService* service, QWidget* parent = nullptr);
    ~EditorPanel() override;

    void set_close_asker(CloseAsker asker);
    void set_encoding_asker(EncodingAsker asker);
    void connect_saved(QObject* context, std::function<void(const QString& path)> handler) override;
    void connect_add_to_chat(QObject* context, AddToChatHandler handler) override;

    // The encoding and line ends of the current file, for a status bar; it
    // sits at the foot of the panel until someone places it elsewhere.
    QWidget* status_widget() const override;

    QStringList open_paths() const override;
    QString current_path() const override;
    EditorTab* tab_for(const QString& path) const;
    EditorTab* current_tab() const;
    QTabWidget* tabs() const { return tabs_; }
    FindBar* find_bar() const { return find_bar_; }

    // Closes the tab of `path`, asking first when it has unsaved edits.
    // False when the user cancelled or the save failed.
    bool close_file(const QString& path);
    // Asks Save / Discard / Cancel for each tab with unsaved edits, saving
    // those the user says to; closes nothing. False when the user cancelled
    // or a save failed (the rest is not asked).
    bool confirm_close_all() override;
    // Closes every tab without asking (after confirm_close_all()).
    void close_all() override;

public slots:
    // Opens a project-relative file or switches to its tab. Throws with a
    // message for a missing, binary or unreadable file. `path` keeps bytes
    // that are not UTF-8 as path_text() does.
    void open_file(const QString& path) override;
    // Save the current tab through the service, then emit saveRequested.
    // Throw when no file is open, the tab is read-only or the write fails.
    void save_current() override;
    // Shows the find and replace bar for the current tab.
    void show_find();
    // Compares every open tab with the disk now.
    void check_disk();

signals:
    void saveRequested(const QString& path);
    void addToChatRequested(const QString& path, int first_line, int last_line);

private:
    class Loader;
    struct Loaded;

    QString canonical(const QString& path) const;
    EditorTab* create_tab(const QString& rel);
    DiskState stat_disk(const std::string& rel) const;
    // Reads the file into the tab: at once up to the read cap, else on a
    // worker thread. Throws for a read that fails at once.
    void load(EditorTab* tab, bool keep_view);
    void on_loaded(const std::shared_ptr<Loaded>& loaded);
    // Hands the prepared text before `to` to the tab, from its end,
    // FEED_BYTES per turn of the event loop.
    void feed(QPointer<EditorTab> tab, std::shared_ptr<Loaded> loaded, std::size_t to);
    void show_loaded(EditorTab* tab, const Loaded& loaded);
    void stop_loading(EditorTab* tab);
    void check_tab(EditorTab* tab);
    void reload(EditorTab* tab, bool keep_view);
    void compare(EditorTab* tab);
    // False when the user chose not to save after all.
    bool save_tab(EditorTab* tab);
    void update_title(EditorTab* tab);
    // The current tab's selection (or its cursor's line) for the chat.
    void add_to_chat();
    void update_status();
    void watch(const QString& rel);
    void schedule_check();
    void close_index(int index);
    // Saves or drops the tab's unsaved edits as the user says; false on Cancel.
    bool settle_unsaved(EditorTab* tab);
    void remove_tab(EditorTab* tab, bool unwatch);
    void show_error(const QString& text);

    QPointer<ProjectService> service_;
    CloseAsker ask_close_;
    EncodingAsker ask_encoding_;
    QStackedLayout* stack_;
    QLabel* empty_hint_;
    QTabWidget* tabs_;
    QLabel* status_label_;
    FindBar* find_bar_ = nullptr;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* check_timer_;
    QTimer* progress_timer_;
    std::vector<std::unique_ptr<Loader>> loaders_;  // reads under way, one per loading tab
};

}  // namespace brenvik
