/*
 * Holds one open file: a text editor with two strips above it, one for a disk change and one for
 * the read-only notice, both hidden until needed. The tab does no file access and takes no
 * decisions; the buttons only emit signals, and whoever owns the tab reloads, keeps or compares.
 * Unsaved work is tracked by two flags together, the editor's own and unsaved_, and mark_saved()
 * clears both.
 */
#include "ui/panels/editor_tab.h"

#include "ui/panels/editor_style.h"

#include <Qsci/qsciscintilla.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace brenvik {

EditorTab::EditorTab(const QString& rel_path, QWidget* parent) : QWidget(parent), path_(rel_path) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    disk_bar_ = new QWidget(this);
    disk_bar_->setObjectName(QStringLiteral("DiskChangeBar"));
    auto* bar_layout = new QHBoxLayout(disk_bar_);
    bar_layout->setContentsMargins(8, 4, 8, 4);
    disk_label_ = new QLabel(disk_bar_);
    reload_button_ = new QPushButton(QStringLiteral("Reload"), disk_bar_);
    reload_button_->setAccessibleName(QStringLiteral("Reload from disk"));
    keep_button_ = new QPushButton(QStringLiteral("Keep mine"), disk_bar_);
    keep_button_->setAccessibleName(QStringLiteral("Keep my changes"));
    compare_button_ = new QPushButton(QStringLiteral("Compare"), disk_bar_);
    compare_button_->setAccessibleName(QStringLiteral("Compare with disk"));
    bar_layout->addWidget(disk_label_);
    bar_layout->addStretch(1);
    bar_layout->addWidget(reload_button_);
    bar_layout->addWidget(keep_button_);
    bar_layout->addWidget(compare_button_);
    disk_bar_->hide();
    connect(reload_button_, &QPushButton::clicked, this, &EditorTab::reloadChosen);
    connect(keep_button_, &QPushButton::clicked, this, &EditorTab::keepMineChosen);
    connect(compare_button_, &QPushButton::clicked, this, &EditorTab::compareChosen);

    notice_ = new QLabel(this);
    notice_->setObjectName(QStringLiteral("ReadOnlyNotice"));
    notice_->setWordWrap(true);
    notice_->hide();

    editor_ = new QsciScintilla(this);
    editor_->setAccessibleName(QStringLiteral("Editor for %1").arg(rel_path));
    // The lexer is parented to the editor, so both go away together.
    editor_style::set_up_editor(editor_, editor_style::lexer_for_path(rel_path, editor_));
    // Line counts such as 99 and 100 need different margin widths, so the margin is fitted again
    // at each change.
    connect(editor_, &QsciScintilla::linesChanged, this, [this] { editor_style::fit_line_numbers(editor_); });

    layout->addWidget(disk_bar_);
    layout->addWidget(notice_);
    layout->addWidget(editor_, 1);
    setFocusProxy(editor_);
}

void EditorTab::set_text(const QString& text, bool keep_view) {
    int line = 0;
    int index = 0;
    int first_visible = 0;
    // Read before the text is replaced, since replacing it loses the cursor and the scroll
    // position.
    if (keep_view) {
        editor_->getCursorPosition(&line, &index);
        first_visible = editor_->firstVisibleLine();
    }
    // The lock is lifted for the replacement and then put back as it was, so a read-only tab can
    // be filled anew and stays read-only.
    const bool was_read_only = editor_->isReadOnly();
    editor_->setReadOnly(false);
    // New lines typed follow the file's own line ends.
    editor_->setEolMode(text.contains(QLatin1String("\r\n")) ? QsciScintilla::EolWindows : QsciScintilla::EolUnix);
    editor_->setText(text);
    editor_->setReadOnly(was_read_only);
    if (keep_view) {
        line = std::min(line, std::max(0, editor_->lines() - 1));
        index = std::min(index, std::max(0, editor_->lineLength(line)));
        editor_->setCursorPosition(line, index);
        // Comes after the cursor is placed, because moving the cursor can scroll the view.
        editor_->setFirstVisibleLine(first_visible);
    } else {
        editor_->setCursorPosition(0, 0);
    }
    mark_saved();
}

// The editor's flag goes back to clean when edits are undone; unsaved_ does not, so text marked as
// unsaved stays so until mark_saved().
bool EditorTab::is_modified() const { return unsaved_ || editor_->isModified(); }

void EditorTab::mark_unsaved() { unsaved_ = true; }

void EditorTab::mark_saved() {
    unsaved_ = false;
    editor_->setModified(false);
}

// One way: the tab has no method that makes it editable again.
void EditorTab::set_read_only_notice(const QString& notice) {
    read_only_ = true;
    editor_->setReadOnly(true);
    notice_->setText(notice);
    notice_->show();
}

void EditorTab::show_disk_bar(bool deleted) {
    disk_label_->setText(deleted ? QStringLiteral("Deleted on disk:") : QStringLiteral("Changed on disk:"));
    // With the file gone there is nothing to reload or compare. Both buttons are set on each call,
    // so they return if the bar is shown again for a mere change.
    reload_button_->setVisible(!deleted);
    compare_button_->setVisible(!deleted);
    disk_bar_->show();
}

void EditorTab::hide_disk_bar() { disk_bar_->hide(); }

// Asks for the bar's own hidden flag rather than isVisible(), which is also false while the whole
// tab is in the background.
bool EditorTab::disk_bar_visible() const { return !disk_bar_->isHidden(); }

}  // namespace brenvik
