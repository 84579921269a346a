/*
 * Holds one file's editor together with the bars above it, and replaces the editor's text without
 * leaving an undo record. New text goes through begin_text(), prepend_text() for the pieces from
 * last to first, and finish_text(), in that order; undo stays off in between. Read-only has two
 * levels: a lasting flag, and the editor's own setting, which loading switches on for a while and
 * then returns to the flag. The bar's buttons only emit signals, so the choice is carried out by
 * whoever listens.
 */
#include "ui/panels/editor/editor_tab.h"

#include "ui/panels/editor/editor_style.h"
#include "ui/path_text.h"
#include "ui/widget_helpers.h"

#include <Qsci/qsciscintilla.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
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

    notice_ = plain_label(QString(), this);  // a read error names the file
    notice_->setObjectName(QStringLiteral("ReadOnlyNotice"));
    notice_->setWordWrap(true);
    notice_->hide();
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("LoadProgress"));
    progress_->setAccessibleName(QStringLiteral("Loading %1").arg(shown_path(rel_path)));
    progress_->setRange(0, 100);
    progress_->hide();

    editor_ = new QsciScintilla(this);
    editor_->setAccessibleName(QStringLiteral("Editor for %1").arg(shown_path(rel_path)));
    // The editor is the lexer's parent, so the two are destroyed together.
    editor_style::set_up_editor(editor_, editor_style::lexer_for_path(rel_path, editor_));
    // The margin is sized for a digit count, so it has to follow when lines are added or removed,
    // for example from 99 to 100.
    connect(editor_, &QsciScintilla::linesChanged, this, [this] { editor_style::fit_line_numbers(editor_); });

    layout->addWidget(disk_bar_);
    layout->addWidget(notice_);
    layout->addWidget(progress_);
    layout->addWidget(editor_, 1);
    // Giving focus to the tab puts it in the editor, ready for typing.
    setFocusProxy(editor_);
}

void EditorTab::set_text(std::string_view text, bool keep_view, bool crlf) {
    begin_text(text.size());
    prepend_text(text);
    finish_text(keep_view, crlf);
}

void EditorTab::begin_text(std::size_t total_bytes) {
    // Read before the text is cleared, which would move the cursor and the scroll position to the
    // start.
    editor_->getCursorPosition(&kept_line_, &kept_index_);
    kept_first_visible_ = editor_->firstVisibleLine();
    // The bytes go to the editor as they are: no conversion, and no undo
    // record of the whole text.
    editor_->SendScintilla(QsciScintilla::SCI_SETUNDOCOLLECTION, 0L);
    // Scintilla ignores changes to a read-only document, so the setting is lifted for the clearing
    // and then restored.
    const bool was_read_only = editor_->isReadOnly();
    editor_->setReadOnly(false);
    editor_->SendScintilla(QsciScintilla::SCI_CLEARALL);
    // Reserves the whole size once, so that the pieces do not make the buffer grow again and
    // again.
    editor_->SendScintilla(QsciScintilla::SCI_ALLOCATE, static_cast<unsigned long>(total_bytes + 1));
    editor_->setReadOnly(was_read_only);
}

void EditorTab::prepend_text(std::string_view piece) {
    if (piece.empty()) return;
    // Restored after each piece, so that a loading tab refuses typing between two pieces.
    const bool was_read_only = editor_->isReadOnly();
    editor_->setReadOnly(false);
    // Adding text leaves the cursor behind it, so it goes back to 0 each time. The pieces "c",
    // "b", "a" then build "c", "bc", "abc"; without this the second step would give "cb".
    editor_->SendScintilla(QsciScintilla::SCI_SETEMPTYSELECTION, 0UL);
    // The length is passed along because a string_view need not end in a zero byte and may contain
    // some.
    editor_->SendScintilla(QsciScintilla::SCI_ADDTEXT, static_cast<unsigned long>(piece.size()), piece.data());
    editor_->setReadOnly(was_read_only);
}

void EditorTab::finish_text(bool keep_view, bool crlf) {
    crlf_ = crlf;
    // New lines typed follow the file's own line ends.
    editor_->setEolMode(crlf ? QsciScintilla::EolWindows : QsciScintilla::EolUnix);
    // Emptied before recording resumes, since older undo steps refer to text that is gone.
    editor_->SendScintilla(QsciScintilla::SCI_EMPTYUNDOBUFFER);
    editor_->SendScintilla(QsciScintilla::SCI_SETUNDOCOLLECTION, 1L);
    if (keep_view) {
        const int line = std::min(kept_line_, std::max(0, editor_->lines() - 1));
        const int index = std::min(kept_index_, std::max(0, editor_->lineLength(line)));
        editor_->setCursorPosition(line, index);
        // Follows the cursor, because placing the cursor can scroll the view.
        editor_->setFirstVisibleLine(kept_first_visible_);
    } else {
        editor_->setCursorPosition(0, 0);
    }
    mark_saved();
}

void EditorTab::set_plain() {
    plain_ = true;
    editor_->setLexer(nullptr);
    // Turns brace matching and indentation guides on again, so the lines that switch them off must
    // stay below it.
    editor_style::set_up_editor(editor_, nullptr);
    editor_->setBraceMatching(QsciScintilla::NoBraceMatch);
    editor_->setIndentationGuides(false);
    editor_->setWrapMode(QsciScintilla::WrapNone);
    editor_->setFolding(QsciScintilla::NoFoldStyle);
}

bool EditorTab::is_modified() const { return unsaved_ || editor_->isModified(); }

void EditorTab::mark_unsaved() { unsaved_ = true; }

void EditorTab::mark_saved() {
    unsaved_ = false;
    editor_->setModified(false);
}

void EditorTab::set_read_only_notice(const QString& notice) {
    // Remembered apart from the editor's setting, so that end_loading() does not make the text
    // editable.
    read_only_ = true;
    editor_->setReadOnly(true);
    notice_->setText(visible(notice));
    notice_->show();
}

void EditorTab::begin_loading(bool with_progress) {
    loading_ = true;
    // Leaves read_only_ alone, as this lock ends with the load. The notice text is overwritten
    // below, so a read-only notice has to be set after this call.
    editor_->setReadOnly(true);
    progress_->setValue(0);
    progress_->setVisible(with_progress);
    notice_->setText(QStringLiteral("Loading\u2026"));
    notice_->show();
}

// QProgressBar ignores values outside its range; clamping makes 104 show as 100 instead of leaving
// the bar where it was.
void EditorTab::set_loading_progress(int percent) { progress_->setValue(std::clamp(percent, 0, 100)); }

void EditorTab::end_loading() {
    loading_ = false;
    progress_->hide();
    editor_->setReadOnly(read_only_);
    if (!read_only_) notice_->hide();
}

QString EditorTab::status_text() const {
    return QString::fromLatin1(encoding_name(encoding)) + QStringLiteral(" \u00B7 ") +
           (crlf_ ? QStringLiteral("CRLF") : QStringLiteral("LF"));
}

void EditorTab::show_disk_bar(bool deleted) {
    disk_label_->setText(deleted ? QStringLiteral("Deleted on disk:") : QStringLiteral("Changed on disk:"));
    // Both buttons need a file on disk. They are set on each call, so a bar shown for a deleted
    // file can change over when the file returns.
    reload_button_->setVisible(!deleted);
    compare_button_->setVisible(!deleted);
    disk_bar_->show();
}

void EditorTab::hide_disk_bar() { disk_bar_->hide(); }

// Asks for the bar's own hidden state, since isVisible() would also be false while the tab is in
// the background.
bool EditorTab::disk_bar_visible() const { return !disk_bar_->isHidden(); }

}  // namespace brenvik
