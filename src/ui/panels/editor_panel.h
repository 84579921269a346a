#pragma once
// The code editor of the work view: one tab per open project file, on the
// ProjectService. Files are read and written only through the service. A
// file changed on disk reloads when its tab has no unsaved edits, and asks
// when it has; a file larger than the service's read cap opens read-only.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <string>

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

class EditorPanel : public QWidget {
    Q_OBJECT

public:
    enum class CloseAnswer { Save, Discard, Cancel };
    // Asked before a tab with unsaved edits closes; replaceable for tests.
    using CloseAsker = std::function<CloseAnswer(const QString& path)>;

    // Up to this many bytes of a file over the read cap are shown read-only.
    static constexpr std::int64_t VIEW_LIMIT_BYTES = 64LL * 1024 * 1024;
    // Bytes looked at to tell a binary file from text.
    static constexpr std::int64_t BINARY_SAMPLE_BYTES = 8192;

    explicit EditorPanel(ProjectService* service, QWidget* parent = nullptr);

    void set_close_asker(CloseAsker asker);

    Q_INVOKABLE QStringList open_paths() const;
    Q_INVOKABLE QString current_path() const;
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
    Q_INVOKABLE bool confirm_close_all();
    // Closes every tab without asking (after confirm_close_all()).
    Q_INVOKABLE void close_all();

    // True when the text looks binary: a NUL byte, or mostly bytes that are
    // not valid UTF-8 (already replaced by U+FFFD in `text`).
    static bool looks_binary(const std::string& text);

public slots:
    // Opens a project-relative file or switches to its tab. Throws with a
    // message for a missing, binary or unreadable file.
    void open_file(const QString& path);
    // Save the current tab through the service, then emit saveRequested.
    // Throw when no file is open, the tab is read-only or the write fails.
    void save_current();
    void save();
    void save_active();
    // Shows the find and replace bar for the current tab.
    void show_find();
    // Compares every open tab with the disk now.
    void check_disk();

signals:
    void saveRequested(const QString& path);

private:
    QString canonical(const QString& path) const;
    EditorTab* create_tab(const QString& rel);
    // Reads the file as the tab should show it; fills `state` and `over_cap`.
    std::string read_for_tab(const std::string& rel, DiskState& state, bool& over_cap) const;
    DiskState stat_disk(const std::string& rel) const;
    void check_tab(EditorTab* tab);
    void reload(EditorTab* tab, bool keep_view);
    void compare(EditorTab* tab);
    void save_tab(EditorTab* tab);
    void update_title(EditorTab* tab);
    void watch(const QString& rel);
    void schedule_check();
    void close_index(int index);
    // Saves or drops the tab's unsaved edits as the user says; false on Cancel.
    bool settle_unsaved(EditorTab* tab);
    void remove_tab(EditorTab* tab, bool unwatch);
    void show_error(const QString& text);

    QPointer<ProjectService> service_;
    CloseAsker ask_close_;
    QStackedLayout* stack_;
    QLabel* empty_hint_;
    QTabWidget* tabs_;
    FindBar* find_bar_ = nullptr;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* check_timer_;
};

}  // namespace brenvik
