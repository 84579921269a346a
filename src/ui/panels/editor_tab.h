#pragma once
// One open file in the editor: its code editor, the notice for a file opened
// read-only, the bar that offers a choice when the file changed on disk under
// unsaved edits, and what the panel last knew of the file on disk.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

class QLabel;
class QPushButton;
class QsciScintilla;

namespace brenvik {

// What the disk held when the tab last read or wrote the file.
struct DiskState {
    bool exists = true;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::size_t digest = 0;  // of the text as read
};

class EditorTab : public QWidget {
    Q_OBJECT

public:
    EditorTab(const QString& rel_path, QWidget* parent = nullptr);

    const QString& path() const { return path_; }
    QsciScintilla* editor() const { return editor_; }

    // Replaces the text; with `keep_view` the cursor line and column and the
    // scroll position survive (clamped to the new text). Leaves it clean.
    void set_text(const QString& text, bool keep_view);
    // Unsaved edits, or text that no file on disk holds any more.
    bool is_modified() const;
    // Marks the text as unsaved work until it is saved or replaced (the
    // editor's own flag can only be cleared).
    void mark_unsaved();
    void mark_saved();

    void set_read_only_notice(const QString& notice);
    bool is_read_only() const { return read_only_; }

    // The "Changed on disk" bar; `deleted` offers only to keep the buffer.
    void show_disk_bar(bool deleted);
    void hide_disk_bar();
    bool disk_bar_visible() const;

    DiskState disk;

signals:
    void reloadChosen();
    void keepMineChosen();
    void compareChosen();

private:
    QString path_;
    QsciScintilla* editor_;
    QWidget* disk_bar_;
    QLabel* disk_label_;
    QPushButton* reload_button_;
    QPushButton* keep_button_;
    QPushButton* compare_button_;
    QLabel* notice_;
    bool read_only_ = false;
    bool unsaved_ = false;
};

}  // namespace brenvik
