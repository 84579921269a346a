#pragma once
// One open file in the editor: its code editor, the notice for a file opened
// read-only, the bar that offers a choice when the file changed on disk under
// unsaved edits, and what the panel last knew of the file on disk.

#include "core/text_encoding.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string_view>

class QLabel;
class QProgressBar;
class QPushButton;
class QsciScintilla;

namespace brenvik {

// What the disk held when the tab last read or wrote the file.
struct DiskState {
    bool exists = true;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::size_t digest = 0;  // of the bytes as read
};

class EditorTab : public QWidget {
    Q_OBJECT

public:
    EditorTab(const QString& rel_path, QWidget* parent = nullptr);

    const QString& path() const { return path_; }
    QsciScintilla* editor() const { return editor_; }

    // Replaces the text with UTF-8 `text`; with `keep_view` the cursor line
    // and column and the scroll position survive (clamped to the new text).
    // New lines typed end in CR LF when `crlf`. Leaves it clean.
    void set_text(std::string_view text, bool keep_view, bool crlf);
    // The same a piece at a time, for text too large to hand over at once:
    // begin with the size of the whole, put the pieces in from the last to
    // the first (none may start inside a character), finish. Text goes in
    // at the front because the editor's work for a change grows with the
    // change's distance from the start.
    void begin_text(std::size_t total_bytes);
    void prepend_text(std::string_view piece);
    void finish_text(bool keep_view, bool crlf);
    // Switches off what costs too much on very long lines or very large
    // text: highlighting, brace matching, indentation guides, wrapping, folding.
    void set_plain();
    bool is_plain() const { return plain_; }
    // Unsaved edits, or text that no file on disk holds any more.
    bool is_modified() const;
    // Marks the text as unsaved work until it is saved or replaced (the
    // editor's own flag can only be cleared).
    void mark_unsaved();
    void mark_saved();

    void set_read_only_notice(const QString& notice);
    bool is_read_only() const { return read_only_; }

    // A file read in the background: the tab shows that it is loading, with
    // a progress bar (percent) when `with_progress`, and refuses edits.
    void begin_loading(bool with_progress);
    void set_loading_progress(int percent);
    void end_loading();
    bool is_loading() const { return loading_; }

    // What a status bar says of the file: "UTF-8 · LF".
    QString status_text() const;

    // The "Changed on disk" bar; `deleted` offers only to keep the buffer.
    void show_disk_bar(bool deleted);
    void hide_disk_bar();
    bool disk_bar_visible() const;

    DiskState disk;
    // The encoding the file is read in and saved back in.
    TextEncoding encoding = TextEncoding::UTF8;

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
    QProgressBar* progress_;
    // Cursor and scroll position kept while the text is replaced.
    int kept_line_ = 0;
    int kept_index_ = 0;
    int kept_first_visible_ = 0;
    bool read_only_ = false;
    bool unsaved_ = false;
    bool plain_ = false;
    bool loading_ = false;
    bool crlf_ = false;
};

}  // namespace brenvik
