/*
 * Keeps project files open as tabs and guards their text against loss when files are saved, closed
 * or changed on disk. Each tab carries a DiskState, the stamps and digest of the disk version last
 * taken into account, and check_tab compares the disk against it, so a load or save has to update
 * it. Change reports from the project service and from a file watcher go through one short timer,
 * which turns a burst into one pass over the tabs. Opening and saving report failure by
 * exceptions, while closing, reloading and comparing show a message.
 */
#include "ui/panels/editor_panel.h"

#include "core/errors.h"
#include "ui/meta_probe.h"
#include "ui/panel_contracts.h"
#include "ui/panel_registry.h"
#include "ui/panels/editor_style.h"
#include "ui/panels/editor_tab.h"
#include "ui/panels/find_bar.h"
#include "workspace/project_service.h"
#include "ui/widget_helpers.h"

#include <Qsci/qsciscintilla.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <functional>

namespace brenvik {

namespace {

constexpr const char* DIRTY_MARK = " \u25CF";
constexpr const char* TRUNCATION_NOTE = "\n\n... [truncated: file is ";

QString qs(const std::string& text) { return QString::fromStdString(text); }

// std::hash is only stable within one run of the program, so a digest may be compared with others
// from this run but not stored.
std::size_t digest(const std::string& text) { return std::hash<std::string>{}(text); }

// Decimal megabytes: 2,500,000 bytes show as 2.5 MB.
QString megabytes(std::int64_t bytes) { return QString::number(static_cast<double>(bytes) / 1e6, 'f', 1) + " MB"; }

EditorPanel::CloseAnswer ask_with_box(QWidget* parent, const QString& path) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Unsaved changes"),
                    QStringLiteral("Save changes to %1 before closing?").arg(path),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Save);
    switch (box.exec()) {
        case QMessageBox::Save:
            return EditorPanel::CloseAnswer::Save;
        case QMessageBox::Discard:
            return EditorPanel::CloseAnswer::Discard;
        // Covers Cancel and a box dismissed with Escape, so that leaving without an answer closes
        // nothing.
        default:
            return EditorPanel::CloseAnswer::Cancel;
    }
}

}  // namespace

EditorPanel::EditorPanel(ProjectService* service, QWidget* parent) : QWidget(parent), service_(service) {
    setObjectName(QStringLiteral("EditorPanel"));
    ask_close_ = [this](const QString& path) { return ask_with_box(this, path); };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    stack_ = new QStackedLayout;
    outer->addLayout(stack_, 1);

    empty_hint_ = new QLabel(QStringLiteral("Open a file from the Files list to edit it."), this);
    empty_hint_->setAlignment(Qt::AlignCenter);
    empty_hint_->setObjectName(QStringLiteral("EditorHint"));
    stack_->addWidget(empty_hint_);

    // Editors themselves are made only when a file opens, to keep start-up light.
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("EditorTabs"));
    tabs_->setAccessibleName(QStringLiteral("Open files"));
    tabs_->tabBar()->setAccessibleName(QStringLiteral("Open file tabs"));
    tabs_->setTabsClosable(true);
    tabs_->setMovable(true);
    tabs_->setDocumentMode(true);
    stack_->addWidget(tabs_);
    connect(tabs_, &QTabWidget::tabCloseRequested, this, &EditorPanel::close_index);
    // Keeps an already made find bar on the tab in front. With the last tab gone there is no new
    // target, and the bar's own pointer goes null when the editor is destroyed.
    connect(tabs_, &QTabWidget::currentChanged, this, [this] {
        if (find_bar_ != nullptr && current_tab() != nullptr) {
            find_bar_->set_target(current_tab()->editor());
        }
    });

    auto* find_shortcut = new QShortcut(QKeySequence::Find, this);
    find_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(find_shortcut, &QShortcut::activated, this, &EditorPanel::show_find);
    auto* close_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), this);
    close_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(close_shortcut, &QShortcut::activated, this, [this] { close_index(tabs_->currentIndex()); });

    // Tabs by keyboard, also while a code editor has the focus.
    const auto step_tab = [this](int step) {
        if (tabs_->count() > 1) {
            // Adding the count keeps the sum from going negative: with 3 tabs, one step back from
            // 0 gives (0 - 1 + 3) % 3 = 2.
            tabs_->setCurrentIndex((tabs_->currentIndex() + step + tabs_->count()) % tabs_->count());
            current_tab()->editor()->setFocus(Qt::OtherFocusReason);
        }
    };
    for (const auto& [keys, step] : {std::pair{"Ctrl+PgDown", 1}, std::pair{"Ctrl+Tab", 1},
                                     std::pair{"Ctrl+PgUp", -1}, std::pair{"Ctrl+Shift+Tab", -1}}) {
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [step_tab, step = step] { step_tab(step); });
    }

    // Bursts of change reports (an agent writing many files) end in one check.
    check_timer_ = new QTimer(this);
    check_timer_->setSingleShot(true);
    // Each start call begins the 50 ms again, so the check runs once reports have paused that
    // long.
    check_timer_->setInterval(50);
    connect(check_timer_, &QTimer::timeout, this, &EditorPanel::check_disk);
    if (service_ != nullptr) {
        connect(service_, &ProjectService::fileTreeChanged, this, &EditorPanel::schedule_check);
    }
}

void EditorPanel::set_close_asker(CloseAsker asker) { ask_close_ = std::move(asker); }

QStringList EditorPanel::open_paths() const {
    QStringList paths;
    for (int i = 0; i < tabs_->count(); ++i) {
        paths << static_cast<EditorTab*>(tabs_->widget(i))->path();
    }
    return paths;
}

EditorTab* EditorPanel::tab_for(const QString& path) const {
    for (int i = 0; i < tabs_->count(); ++i) {
        auto* tab = static_cast<EditorTab*>(tabs_->widget(i));
        if (tab->path() == path) {
            return tab;
        }
    }
    return nullptr;
}

// Null when no tab is open. The casts here rely on open_file adding nothing but EditorTab pages.
EditorTab* EditorPanel::current_tab() const { return static_cast<EditorTab*>(tabs_->currentWidget()); }

QString EditorPanel::current_path() const {
    const EditorTab* tab = current_tab();
    return tab == nullptr ? QString() : tab->path();
}

// Judges a sample as read_file returned it. A NUL byte decides at once; otherwise the bytes taken
// up by U+FFFD are weighed against the whole. In 1,000 bytes, 100 replacements make 3,000 against
// 3,000 and pass as text, while 101 make 3,030 and count as binary. An empty sample is text.
bool EditorPanel::looks_binary(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return true;
    }
    // Each invalid byte sequence came back as U+FFFD (three bytes).
    std::size_t replaced = 0;
    for (std::size_t at = text.find("\xEF\xBF\xBD"); at != std::string::npos; at = text.find("\xEF\xBF\xBD", at + 3)) {
        ++replaced;
    }
    // More than 30 percent of the sample was not text.
    return replaced * 3 * 10 > text.size() * 3;
}

// Turns the given path into the project-relative form that tabs are stored under, so that tab_for,
// which compares plain strings, can recognise a file that is already open.
QString EditorPanel::canonical(const QString& path) const {
    if (service_ == nullptr) {
        throw StateError("No project service.");
    }
    return qs(service_->relative(service_->resolve(path.toStdString())));
}

// Leaves the digest to the callers, who have the text. A path that cannot be looked at or is not a
// regular file, such as a folder, counts as gone.
DiskState EditorPanel::stat_disk(const std::string& rel) const {
    DiskState state;
    struct stat st {};
    if (::stat(service_->resolve(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        state.exists = false;
        return state;
    }
    state.size = static_cast<std::int64_t>(st.st_size);
    state.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return state;
}

// Reads the file and fills in what a tab remembers about it. The stat has to come before the read:
// a write in between then leaves an older time in state, so the next check sees a difference and
// reads again, whereas the reverse order could record new stamps for old text.
std::string EditorPanel::read_for_tab(const std::string& rel, DiskState& state, bool& over_cap) const {
    state = stat_disk(rel);
    over_cap = state.size > ProjectService::DEFAULT_MAX_READ_BYTES;
    std::string text = service_->read_file(rel, over_cap ? VIEW_LIMIT_BYTES : ProjectService::DEFAULT_MAX_READ_BYTES);
    // The file may have grown since it was looked at: a cut read is never editable.
    if (!over_cap && text.find(TRUNCATION_NOTE) != std::string::npos) {
        // The note alone proves nothing, as a file may contain those very words; the text must
        // also be longer than the cap.
        over_cap = static_cast<std::int64_t>(text.size()) > ProjectService::DEFAULT_MAX_READ_BYTES;
    }
    state.digest = digest(text);
    return text;
}

void EditorPanel::open_file(const QString& path) {
    if (service_ == nullptr || !service_->is_open()) {
        throw StateError("No project is open.");
    }
    const QString rel = canonical(path.trimmed());
    if (EditorTab* tab = tab_for(rel)) {
        tabs_->setCurrentWidget(tab);
        tab->editor()->setFocus(Qt::OtherFocusReason);
        return;
    }
    const std::string rel_std = rel.toStdString();
    const std::filesystem::path abs = service_->resolve(rel_std);
    std::error_code ec;
    const auto status = std::filesystem::status(abs, ec);
    if (!std::filesystem::exists(status)) {
        throw NotFoundError("File not found: " + rel_std);
    }
    if (std::filesystem::is_directory(status)) {
        throw IsADirectoryError("Is a directory: " + rel_std);
    }
    // The checks and reads that can throw come before the tab is made, so a refused file leaves
    // the open tabs as they were.
    if (looks_binary(service_->read_file(rel_std, BINARY_SAMPLE_BYTES))) {
        throw InvalidArgumentError("Cannot open " + rel_std + ": it is a binary file.");
    }
    DiskState state;
    bool over_cap = false;
    const std::string text = read_for_tab(rel_std, state, over_cap);

    auto* tab = new EditorTab(rel, tabs_);
    tab->disk = state;
    tab->set_text(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), false);
    if (over_cap) {
        tab->set_read_only_notice(
            QStringLiteral("Read-only: this file is %1, over the %2 the editor can save safely.%3")
                .arg(megabytes(state.size), megabytes(ProjectService::DEFAULT_MAX_READ_BYTES),
                     state.size > VIEW_LIMIT_BYTES ? QStringLiteral(" Only its first %1 are shown.").arg(megabytes(VIEW_LIMIT_BYTES))
                                                   : QString()));
    }
    connect(tab->editor(), &QsciScintilla::modificationChanged, this, [this, tab] { update_title(tab); });
    connect(tab, &EditorTab::reloadChosen, this, [this, tab] { reload(tab, true); });
    connect(tab, &EditorTab::keepMineChosen, this, [this, tab] {
        // The buffer stays as the user left it and counts as unsaved.
        tab->hide_disk_bar();
        // check_tab has already stored the new disk version, so the bar stays away until the disk
        // changes once more.
        tab->mark_unsaved();
        update_title(tab);
    });
    connect(tab, &EditorTab::compareChosen, this, [this, tab] { compare(tab); });

    const int index = tabs_->addTab(tab, QFileInfo(rel).fileName());
    tabs_->setTabToolTip(index, rel);
    update_title(tab);
    tabs_->setCurrentIndex(index);
    stack_->setCurrentWidget(tabs_);
    watch(rel);
    tab->editor()->setFocus(Qt::OtherFocusReason);
}

void EditorPanel::save_current() {
    EditorTab* tab = current_tab();
    if (tab == nullptr) {
        throw StateError("No file is open.");
    }
    save_tab(tab);
}

void EditorPanel::save() { save_current(); }

void EditorPanel::save_active() { save_current(); }

// Writes the editor's text as UTF-8 and then takes the result as the tab's known disk version. If
// write_file throws, nothing after it runs, so the tab keeps its unsaved mark and its disk bar.
void EditorPanel::save_tab(EditorTab* tab) {
    if (service_ == nullptr) {
        throw StateError("No project service.");
    }
    // A read-only tab may hold only the start of its file; writing that back would cut off the
    // rest.
    if (tab->is_read_only()) {
        throw StateError(tab->path().toStdString() + " is open read-only and cannot be saved from the editor.");
    }
    const std::string rel = tab->path().toStdString();
    const QByteArray bytes = tab->editor()->text().toUtf8();
    const std::string text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    service_->write_file(rel, text);
    // Without the new stamps and digest, the next check would take this save for a change made by
    // someone else.
    tab->disk = stat_disk(rel);
    tab->disk.digest = digest(text);
    tab->hide_disk_bar();
    tab->mark_saved();
    update_title(tab);
    watch(tab->path());
    emit saveRequested(tab->path());
}

void EditorPanel::update_title(EditorTab* tab) {
    const int index = tabs_->indexOf(tab);
    // modificationChanged can still arrive for a tab that has left the tab widget, as remove_tab
    // deletes it later.
    if (index < 0) {
        return;
    }
    QString title = QFileInfo(tab->path()).fileName();
    if (tab->is_modified()) {
        title += QString::fromUtf8(DIRTY_MARK);
    }
    tabs_->setTabText(index, title);
}

// Returns whether the tab may be closed, and closes nothing itself. Discard leaves the text as it
// is; it is lost only when the caller removes the tab.
bool EditorPanel::settle_unsaved(EditorTab* tab) {
    if (!tab->is_modified()) {
        return true;
    }
    tabs_->setCurrentWidget(tab);  // the question is about the file on show
    switch (ask_close_(tab->path())) {
        case CloseAnswer::Cancel:
            return false;
        case CloseAnswer::Save:
            try {
                save_tab(tab);
            } catch (const std::exception& e) {
                // A failed save counts as a refusal, so the tab with the only copy of the edits
                // stays open.
                show_error(QStringLiteral("Could not save %1: %2").arg(tab->path(), QString::fromUtf8(e.what())));
                return false;
            }
            return true;
        case CloseAnswer::Discard:
            return true;
    }
    return false;
}

// Asks about the tabs in order and stops at the first refusal. Saves made up to then stand, and no
// tab is closed; close_all does that without asking.
bool EditorPanel::confirm_close_all() {
    for (int i = 0; i < tabs_->count(); ++i) {
        if (!settle_unsaved(static_cast<EditorTab*>(tabs_->widget(i)))) {
            return false;
        }
    }
    return true;
}

void EditorPanel::close_all() {
    // The service may have moved to another project already: no path is
    // resolved here, every watch simply ends.
    if (watcher_ != nullptr) {
        const QStringList watched = watcher_->files() + watcher_->directories();
        if (!watched.isEmpty()) watcher_->removePaths(watched);
    }
    while (tabs_->count() > 0) {
        // Passing false keeps remove_tab from resolving the path, and index 0 is right each time
        // because the remaining tabs move up.
        remove_tab(static_cast<EditorTab*>(tabs_->widget(0)), false);
    }
}

// Matches the path as given, without canonical, so it has to be a tab's stored path. A path with
// no tab counts as closed and returns true.
bool EditorPanel::close_file(const QString& path) {
    EditorTab* tab = tab_for(path);
    if (tab == nullptr) {
        return true;
    }
    if (!settle_unsaved(tab)) {
        return false;
    }
    remove_tab(tab, true);
    return true;
}

void EditorPanel::remove_tab(EditorTab* tab, bool unwatch) {
    const QString path = tab->path();
    // removeTab only takes the page out; the tab object lives on until deleteLater runs, so code
    // still handling its signals can finish.
    tabs_->removeTab(tabs_->indexOf(tab));
    if (unwatch && watcher_ != nullptr) {
        try {
            // The folder's watch is left in place, since other open files may share the folder.
            watcher_->removePath(QString::fromStdString(service_->resolve(path.toStdString()).string()));
        } catch (const std::exception&) {
            // Outside the project now; its watch ends with the next close_all.
        }
    }
    tab->deleteLater();
    if (tabs_->count() == 0) {
        stack_->setCurrentWidget(empty_hint_);
    }
}

void EditorPanel::close_index(int index) {
    // The current index is -1 when no tab is open, and Ctrl+W passes it straight in.
    if (index >= 0 && index < tabs_->count()) {
        close_file(static_cast<EditorTab*>(tabs_->widget(index))->path());
    }
}

void EditorPanel::show_find() {
    EditorTab* tab = current_tab();
    if (tab == nullptr) {
        return;
    }
    if (find_bar_ == nullptr) {
        find_bar_ = new FindBar(this);
        static_cast<QVBoxLayout*>(layout())->addWidget(find_bar_);
    }
    find_bar_->open_for(tab->editor());
}

// ---------------------------------------------------------------------------
// Changes on disk

void EditorPanel::watch(const QString& rel) {
    // May be called again for a watched file: both paths are added only when absent, which lets
    // check_tab renew lost watches on each pass.
    if (watcher_ == nullptr) {
        watcher_ = new QFileSystemWatcher(this);
        connect(watcher_, &QFileSystemWatcher::fileChanged, this, &EditorPanel::schedule_check);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &EditorPanel::schedule_check);
    }
    try {
        const QString abs = QString::fromStdString(service_->resolve(rel.toStdString()).string());
        // An atomic replace ends the watch on the old file; the folder's
        // watch catches the new one.
        if (QFileInfo::exists(abs) && !watcher_->files().contains(abs)) {
            watcher_->addPath(abs);
        }
        const QString dir = QFileInfo(abs).absolutePath();
        if (!watcher_->directories().contains(dir)) {
            watcher_->addPath(dir);
        }
    } catch (const std::exception&) {
        // The project moved on; the next check finds out.
    }
}

void EditorPanel::schedule_check() {
    if (tabs_->count() > 0) {
        check_timer_->start();
    }
}

void EditorPanel::check_disk() {
    for (int i = 0; i < tabs_->count(); ++i) {
        auto* tab = static_cast<EditorTab*>(tabs_->widget(i));
        // Caught per tab, so a file that cannot be read does not keep the others from being
        // checked.
        try {
            check_tab(tab);
        } catch (const std::exception& e) {
            spdlog::debug("Editor disk check of {} failed: {}", tab->path().toStdString(), e.what());
        }
    }
}

// Brings one tab in line with the disk, cheapest test first: existence, then size and time, then
// content. New content goes straight into an unedited tab, keeping the view, while unsaved edits
// raise the disk bar instead.
void EditorPanel::check_tab(EditorTab* tab) {
    if (service_ == nullptr || !service_->is_open()) {
        return;
    }
    const std::string rel = tab->path().toStdString();
    const DiskState now = stat_disk(rel);
    if (!now.exists) {
        // Only the first check after the deletion acts; later ones find exists already false and
        // return.
        if (tab->disk.exists) {
            tab->disk.exists = false;
            // Nothing on disk holds this text any more: it counts as unsaved.
            tab->mark_unsaved();
            tab->show_disk_bar(true);
            update_title(tab);
        }
        return;
    }
    watch(tab->path());
    if (tab->disk.exists && now.size == tab->disk.size && now.mtime_ns == tab->disk.mtime_ns) {
        return;
    }
    DiskState read;
    bool over_cap = false;
    const std::string text = read_for_tab(rel, read, over_cap);
    // A file that has come back after a deletion skips this shortcut, because its tab was marked
    // unsaved and the user has to settle that.
    if (tab->disk.exists && read.digest == tab->disk.digest) {
        tab->disk = read;  // touched, same content
        return;
    }
    // A file grown over the cap is not loaded here even into an unedited tab: if that tab is
    // editable, it falls through to the bar, and reload then makes it read-only.
    if (!tab->is_modified() && !tab->is_read_only() && !over_cap) {
        tab->disk = read;
        tab->set_text(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), true);
        tab->hide_disk_bar();
        update_title(tab);
        return;
    }
    if (tab->is_read_only() && !tab->is_modified()) {
        tab->disk = read;
        tab->set_text(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), true);
        return;
    }
    // Unsaved edits and a new disk version: the user decides. Remember the
    // new version so that the bar is not raised again for it.
    tab->disk = read;
    tab->show_disk_bar(false);
}

// Replaces the tab's text with the disk version and drops unsaved edits. The read comes first, so
// a failure there leaves the text, stamps and bar unchanged.
void EditorPanel::reload(EditorTab* tab, bool keep_view) {
    try {
        DiskState state;
        bool over_cap = false;
        const std::string text = read_for_tab(tab->path().toStdString(), state, over_cap);
        tab->disk = state;
        tab->set_text(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), keep_view);
        if (over_cap && !tab->is_read_only()) {
            tab->set_read_only_notice(
                QStringLiteral("Read-only: the file grew over %1 on disk.").arg(megabytes(ProjectService::DEFAULT_MAX_READ_BYTES)));
        }
        tab->hide_disk_bar();
        update_title(tab);
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Could not reload %1: %2").arg(tab->path(), QString::fromUtf8(e.what())));
    }
}

// Shows a snapshot of both texts in a window that does not block the panel. The fresh DiskState is
// thrown away, so the tab's known version and its disk bar remain for the user to settle.
void EditorPanel::compare(EditorTab* tab) {
    std::string on_disk;
    try {
        DiskState state;
        bool over_cap = false;
        on_disk = read_for_tab(tab->path().toStdString(), state, over_cap);
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Could not read %1: %2").arg(tab->path(), QString::fromUtf8(e.what())));
        return;
    }
    const std::string mine = tab->editor()->text().toStdString();

    auto* dialog = new QDialog(this);
    // No pointer to the dialog is kept; closing it frees it together with the views it owns.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Compare %1").arg(tab->path()));
    dialog->resize(1000, 640);
    auto* layout = new QVBoxLayout(dialog);

    // The diff viewer when the application has one, else the two texts side by side.
    QWidget* view = nullptr;
    if (const auto type = PanelRegistry::global().find(panel::DIFF_COMPONENT, panel::DIFF_CLASS)) {
        try {
            view = type->create(PanelCollaborators{}, dialog);
            FileDiff diff;
            diff.path = tab->path().toStdString();
            diff.old_text = on_disk;
            diff.new_text = mine;
            meta::invoke(view, panel::diff::SET_DIFFS, Q_ARG(QList<brenvik::FileDiff>, QList<FileDiff>{diff}));
        } catch (const std::exception&) {
            // A viewer that failed half-way is a child of the dialog and would stay in it beside
            // the fallback; when create itself threw, view is null and the delete does nothing.
            delete view;
            view = nullptr;
        }
    }
    if (view == nullptr) {
        view = new QWidget(dialog);
        auto* sides = new QHBoxLayout(view);
        sides->setContentsMargins(0, 0, 0, 0);
        const auto side = [&](const QString& title, const std::string& text) {
            auto* column = new QVBoxLayout;
            column->addWidget(new QLabel(title, view));
            auto* editor = new QsciScintilla(view);
            editor->setAccessibleName(title);
            editor_style::set_up_editor(editor, editor_style::lexer_for_path(tab->path(), editor));
            editor->setText(QString::fromStdString(text));
            editor->setReadOnly(true);
            column->addWidget(editor, 1);
            sides->addLayout(column);
        };
        side(QStringLiteral("On disk"), on_disk);
        side(QStringLiteral("Mine"), mine);
    }
    layout->addWidget(view, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    // Close has the reject role, so the box emits rejected for it.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    layout->addWidget(buttons);
    dialog->show();
}

// Used where a failure is handled inside the panel instead of being thrown to a caller; the text
// goes to the log as well as to the user.
void EditorPanel::show_error(const QString& text) {
    spdlog::warn("{}", text.toStdString());
    plain_message(this, QMessageBox::Warning, QStringLiteral("Editor"), text);
}

}  // namespace brenvik
