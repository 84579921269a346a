/*
 * Shows project files in tabs, loads and saves them through the project service, and notices when
 * they change on disk. Small files load at once; larger ones are read on a worker thread and fed
 * to the editor in pieces on the GUI thread, and such tabs end up read-only. Each tab carries the
 * disk state its text was last matched with (size, time and digest), and loading, saving and disk
 * checks keep it current. File watches and the service's tree signal lead through one short timer
 * to a check that reloads clean tabs and asks about modified ones. Tabs are found by their
 * canonical project path, so a path must pass through canonical() before it names one.
 */
#include "ui/panels/editor/editor_panel.h"

#include "core/errors.h"
#include "core/text_encoding.h"
#include "core/utf8.h"
#include "ui/panel_contracts.h"
#include "ui/panel_registry.h"
#include "ui/panels/editor/editor_style.h"
#include "ui/panels/editor/editor_tab.h"
#include "ui/panels/editor/editor_text.h"
#include "ui/panels/editor/find_bar.h"
#include "ui/path_text.h"
#include "ui/widget_helpers.h"
#include "workspace/fs_util.h"
#include "workspace/project_service.h"

#include <Qsci/qsciscintilla.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QMenu>
#include <Qsci/qscicommand.h>
#include <Qsci/qscicommandset.h>
#include <QShortcut>
#include <QStackedLayout>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace brenvik {

namespace {

// Stored as UTF-8 bytes, so update_title must decode it with fromUtf8.
constexpr const char* DIRTY_MARK = " \u25CF";

// Tells a touched file from a changed one without keeping its bytes. The value is good only within
// this run, as std::hash promises nothing between runs, so it must not be stored.
std::size_t digest(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// Counts in decimal megabytes with one decimal: 2500000 bytes give "2.5 MB".
QString megabytes(std::int64_t bytes) { return QString::number(static_cast<double>(bytes) / 1e6, 'f', 1) + " MB"; }

std::string shown(const std::string& rel) { return fs_util::printable(rel); }

EditorPanel::CloseAnswer ask_with_box(QWidget* parent, const QString& path) {
    switch (plain_message(parent, QMessageBox::Warning, QStringLiteral("Unsaved changes"),
                          QStringLiteral("Save changes to %1 before closing?").arg(shown_path(path)),
                          QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save)) {
        case QMessageBox::Save:
            return EditorPanel::CloseAnswer::Save;
        case QMessageBox::Discard:
            return EditorPanel::CloseAnswer::Discard;
        default:
            // Any other answer keeps the tab open, so no edits are lost by leaving the question
            // unanswered.
            return EditorPanel::CloseAnswer::Cancel;
    }
}

// Returns true only when the UTF-8 button was clicked. Cancel is the default button, so pressing
// Enter does not change the file's encoding. At most 40 UTF-16 units of the offending characters
// are listed.
bool ask_encoding_with_box(QWidget* parent, const QString& path, const QString& encoding, const QString& characters) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Save as UTF-8?"),
                    QStringLiteral("%1 is stored in %2, which cannot hold these characters: %3")
                        .arg(shown_path(path), encoding, visible_line(characters.left(40))),
                    QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);  // the file's name is the project's
    box.setInformativeText(QStringLiteral("Save the file as UTF-8 instead, or go back and change those characters."));
    QPushButton* utf8 = box.addButton(QStringLiteral("Save as UTF-8"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == utf8;
}

}  // namespace

// A file as read for a tab, at once or on a worker thread.
struct EditorPanel::Loaded {
    std::string rel;  // the path's bytes
    bool keep_view = false;
    // Filled before the read starts, except for the digest, which needs the bytes. The progress
    // timer reads its size while a worker is still running.
    DiskState state;
    bool truncated = false;  // only the start of the file was read
    editor_text::Prepared prepared;
    // Set when the read threw on the worker thread; on_loaded turns it into a notice on the tab.
    std::string error;
};

// One read on a worker thread, for one tab; cancelled and joined when it goes.
class EditorPanel::Loader {
public:
    // Blocks until the worker has ended. The flag goes up first so that the read stops at its next
    // progress report instead of running to the end, and the join is required because destroying a
    // joinable std::thread ends the program.
    ~Loader() {
        cancel = true;
        if (thread.joinable()) thread.join();
    }

    QPointer<EditorTab> tab;
    std::shared_ptr<Loaded> loaded;
    // The worker holds plain pointers to this and to cancel. They stay valid because the Loader
    // lives on the heap, where moving its unique_ptr does not move it, and because the destructor
    // joins before the members go.
    std::atomic<std::int64_t> bytes_read{0};
    std::atomic<bool> cancel{false};
    std::thread thread;
};

EditorPanel::EditorPanel(ProjectService* service, QWidget* parent) : QWidget(parent), service_(service) {
    setObjectName(QStringLiteral("EditorPanel"));
    ask_close_ = [this](const QString& path) { return ask_with_box(this, path); };
    ask_encoding_ = [this](const QString& path, const QString& encoding, const QString& characters) {
        return ask_encoding_with_box(this, path, encoding, characters);
    };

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
    connect(tabs_, &QTabWidget::currentChanged, this, [this] {
        // Removing the last tab also ends up here, with no current tab; the find bar then keeps
        // its old target until another tab becomes current.
        if (find_bar_ != nullptr && current_tab() != nullptr) {
            find_bar_->set_target(current_tab()->editor());
        }
        update_status();
    });

    status_label_ = new QLabel(this);
    status_label_->setObjectName(QStringLiteral("EditorFileStatus"));
    status_label_->setAccessibleName(QStringLiteral("Encoding and line ends"));
    status_label_->hide();
    outer->addWidget(status_label_, 0, Qt::AlignRight);

    auto* find_shortcut = new QShortcut(QKeySequence::Find, this);
    // Acts only while the focus is in this panel or one of its children, so the same keys stay
    // free elsewhere in the window. The shortcuts below do the same.
    find_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(find_shortcut, &QShortcut::activated, this, &EditorPanel::show_find);
    auto* close_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), this);
    close_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(close_shortcut, &QShortcut::activated, this, [this] { close_index(tabs_->currentIndex()); });

    auto* chat_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), this);
    chat_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(chat_shortcut, &QShortcut::activated, this, &EditorPanel::add_to_chat);

    // Tabs by keyboard, also while a code editor has the focus.
    const auto step_tab = [this](int step) {
        if (tabs_->count() > 1) {
            // Adding the count keeps the remainder from going negative: with 3 tabs, a step of -1
            // from tab 0 gives (0 - 1 + 3) % 3 = 2, the last tab.
            tabs_->setCurrentIndex((tabs_->currentIndex() + step + tabs_->count()) % tabs_->count());
            current_tab()->editor()->setFocus(Qt::OtherFocusReason);
        }
    };
    for (const auto& [keys, step] : {std::pair{"Ctrl+PgDown", 1}, std::pair{"Ctrl+Tab", 1},
                                     std::pair{"Ctrl+PgUp", -1}, std::pair{"Ctrl+Shift+Tab", -1}}) {
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // The init capture copies the step, since a structured binding cannot be captured by name
        // before C++20.
        connect(shortcut, &QShortcut::activated, this, [step_tab, step = step] { step_tab(step); });
    }

    // Bursts of change reports (an agent writing many files) end in one check.
    check_timer_ = new QTimer(this);
    check_timer_->setSingleShot(true);
    check_timer_->setInterval(50);
    connect(check_timer_, &QTimer::timeout, this, &EditorPanel::check_disk);
    progress_timer_ = new QTimer(this);
    progress_timer_->setInterval(50);
    connect(progress_timer_, &QTimer::timeout, this, [this] {
        // Reading is the first half of a load, handing the text over the second.
        for (const auto& loader : loaders_) {
            // An empty size would divide by zero. The divisor is capped at VIEW_LIMIT_BYTES
            // because the worker reads no further than that: with half the expected bytes read,
            // the bar stands at 25.
            if (loader->tab && loader->loaded->state.size > 0) {
                loader->tab->set_loading_progress(
                    static_cast<int>(50 * loader->bytes_read.load() / std::min(loader->loaded->state.size, VIEW_LIMIT_BYTES)));
            }
        }
        // The timer stops itself once no read is running, and load() starts it again for the next
        // one.
        if (loaders_.empty()) progress_timer_->stop();
    });
    // Without a service the panel can still be built; opening a file then throws.
    if (service_ != nullptr) {
        connect(service_, &ProjectService::fileTreeChanged, this, &EditorPanel::schedule_check);
    }
}

EditorPanel::~EditorPanel() {
    // The reads stop before the service or this panel can go.
    loaders_.clear();
}

// Replaces the message box set up in the constructor. The function must be callable, because
// settle_unsaved calls it without testing it.
void EditorPanel::set_close_asker(CloseAsker asker) { ask_close_ = std::move(asker); }

void EditorPanel::set_encoding_asker(EncodingAsker asker) { ask_encoding_ = std::move(asker); }

QWidget* EditorPanel::status_widget() const { return status_label_; }

// The connection ends when the context object is destroyed, so the handler may use that object
// freely.
void EditorPanel::connect_saved(QObject* context, std::function<void(const QString& path)> handler) {
    connect(this, &EditorPanel::saveRequested, context, std::move(handler));
}

QStringList EditorPanel::open_paths() const {
    QStringList paths;
    for (int i = 0; i < tabs_->count(); ++i) {
        paths << static_cast<EditorTab*>(tabs_->widget(i))->path();
    }
    return paths;
}

// Compares paths exactly, so another spelling of the same file finds nothing. The cast holds
// because open_file is the one place that adds pages, and it adds EditorTabs.
EditorTab* EditorPanel::tab_for(const QString& path) const {
    for (int i = 0; i < tabs_->count(); ++i) {
        auto* tab = static_cast<EditorTab*>(tabs_->widget(i));
        if (tab->path() == path) {
            return tab;
        }
    }
    return nullptr;
}

EditorTab* EditorPanel::current_tab() const { return static_cast<EditorTab*>(tabs_->currentWidget()); }

QString EditorPanel::current_path() const {
    const EditorTab* tab = current_tab();
    return tab == nullptr ? QString() : tab->path();
}

// Resolving and then making the path relative again gives one spelling for a file, which keeps it
// from being opened in two tabs.
QString EditorPanel::canonical(const QString& path) const {
    if (service_ == nullptr) {
        throw StateError("No project service.");
    }
    return path_text(service_->relative(service_->resolve(path_bytes(path))));
}

// Leaves the digest unset; callers that read or write the bytes fill it in. A directory or other
// non-regular file at the path counts as not existing, and a symbolic link is judged by its
// target.
DiskState EditorPanel::stat_disk(const std::string& rel) const {
    DiskState state;
    struct stat st {};
    if (::stat(service_->resolve(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        state.exists = false;
        return state;
    }
    state.size = static_cast<std::int64_t>(st.st_size);
    // Seconds and nanoseconds are joined into one number so that times compare exactly: 12 s and 5
    // ns give 12000000005.
    state.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return state;
}

// A file that is already open is only brought to the front, without reading it again. Everything
// that can be refused is refused before a tab joins the bar, so a throw leaves the open tabs as
// they were.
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
    const std::string rel_bytes = path_bytes(rel);
    const std::filesystem::path abs = service_->resolve(rel_bytes);
    std::error_code ec;
    const auto status = std::filesystem::status(abs, ec);
    if (!std::filesystem::exists(status)) {
        throw NotFoundError("File not found: " + shown(rel_bytes));
    }
    if (std::filesystem::is_directory(status)) {
        throw IsADirectoryError("Is a directory: " + shown(rel_bytes));
    }
    // Looks at a sample from the start, so most of a large binary file need not be read. load()
    // judges all the bytes it reads and can still find a file binary later.
    if (editor_text::looks_binary(service_->read_head(rel_bytes, editor_text::BINARY_SAMPLE_BYTES).bytes)) {
        throw InvalidArgumentError("Cannot open " + shown(rel_bytes) + ": it is a binary file.");
    }

    auto* tab = new EditorTab(rel, tabs_);
    try {
        load(tab, false);
    } catch (...) {
        // The tab has not been added to the bar yet, so deleting it is all the undoing that is
        // needed.
        delete tab;
        throw;
    }
    connect(tab->editor(), &QsciScintilla::modificationChanged, this, [this, tab] { update_title(tab); });
    // Ctrl+L is "Add to Chat" here, not the code editor's cut of a line.
    const int add_to_chat_key = QKeyCombination(Qt::CTRL, Qt::Key_L).toCombined();
    if (QsciCommand* cut_line = tab->editor()->standardCommands()->boundTo(add_to_chat_key)) cut_line->setKey(0);
    // The editor's own menu, with the way to the chat added.
    tab->editor()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tab->editor(), &QWidget::customContextMenuRequested, this, [this, tab](const QPoint& at) {
        QMenu* menu = tab->editor()->createStandardContextMenu();
        // Makes an empty menu when the editor offers none, so that "Add to Chat" can still be
        // reached. popup() returns at once, which is why the menu deletes itself on closing.
        if (menu == nullptr) menu = new QMenu(tab->editor());
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addSeparator();
        QAction* add = menu->addAction(QStringLiteral("Add to Chat"), this, &EditorPanel::add_to_chat);
        add->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
        menu->popup(tab->editor()->mapToGlobal(at));
    });
    connect(tab, &EditorTab::reloadChosen, this, [this, tab] { reload(tab, true); });
    connect(tab, &EditorTab::keepMineChosen, this, [this, tab] {
        // The buffer stays as the user left it and counts as unsaved.
        tab->hide_disk_bar();
        tab->mark_unsaved();
        update_title(tab);
    });
    connect(tab, &EditorTab::compareChosen, this, [this, tab] { compare(tab); });

    const int index = tabs_->addTab(tab, shown_path(QFileInfo(rel).fileName()));
    tabs_->setTabToolTip(index, shown_path(rel));
    update_title(tab);
    tabs_->setCurrentIndex(index);
    stack_->setCurrentWidget(tabs_);
    update_status();
    watch(rel);
    tab->editor()->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------------------
// Loading

void EditorPanel::load(EditorTab* tab, bool keep_view) {
    // A file up to DEFAULT_MAX_READ_BYTES is shown before this returns, and failures are thrown.
    // For a larger one this returns with the tab still loading; its text arrives through on_loaded
    // and feed, and a failed read becomes a notice on the tab.
    auto loaded = std::make_shared<Loaded>();
    loaded->rel = path_bytes(tab->path());
    loaded->keep_view = keep_view;
    // Taken before the read on purpose: if the file is written in between, the recorded time is
    // the older one, and the next disk check sees a difference and compares the content.
    loaded->state = stat_disk(loaded->rel);
    if (!loaded->state.exists) {
        throw NotFoundError("File not found: " + shown(loaded->rel));
    }
    // Ends an earlier read for this tab, waiting for its thread, so that its older result cannot
    // land on top of this one.
    stop_loading(tab);
    if (loaded->state.size <= ProjectService::DEFAULT_MAX_READ_BYTES) {
        // Small enough to read, prepare and show at once.
        const ProjectService::FileHead head = service_->read_head(loaded->rel, ProjectService::DEFAULT_MAX_READ_BYTES);
        loaded->truncated = head.truncated;
        // Hashes the raw bytes, not the decoded text, because check_tab and save_tab hash raw
        // bytes too and the values have to be comparable.
        loaded->state.digest = digest(head.bytes);
        loaded->prepared = editor_text::prepare(head.bytes, head.truncated);
        if (loaded->prepared.binary) {
            throw InvalidArgumentError("Cannot open " + shown(loaded->rel) + ": it is a binary file.");
        }
        if (loaded->prepared.plain) tab->set_plain();
        tab->set_text(loaded->prepared.text, keep_view, loaded->prepared.crlf);
        show_loaded(tab, *loaded);
        return;
    }
    auto loader = std::make_unique<Loader>();
    loader->tab = tab;
    loader->loaded = loaded;
    tab->begin_loading(loaded->state.size > PROGRESS_BYTES);
    ProjectService* service = service_;
    // The thread shares ownership of the result, which therefore outlives the Loader if need be.
    // It touches no widgets; all work on the tab waits for on_loaded.
    loader->thread = std::thread([this, service, loaded, progress = &loader->bytes_read, cancel = &loader->cancel] {
        try {
            const ProjectService::FileHead head =
                service->read_head(loaded->rel, VIEW_LIMIT_BYTES, [&](std::int64_t bytes) {
                    progress->store(bytes);
                    // Returning false asks the read to stop, which lets the Loader's destructor
                    // finish its join soon.
                    return !cancel->load();
                });
            if (cancel->load()) return;
            loaded->truncated = head.truncated;
            loaded->state.digest = digest(head.bytes);
            loaded->prepared = editor_text::prepare(head.bytes, head.truncated);
        } catch (const std::exception& e) {
            // An exception leaving a thread function would end the program, so it travels to the
            // GUI thread as text.
            loaded->error = e.what();
        }
        if (cancel->load()) return;
        // Queued, so that on_loaded runs in the panel's own thread.
        QMetaObject::invokeMethod(this, [this, loaded] { on_loaded(loaded); }, Qt::QueuedConnection);
    });
    // Adding the loader after its thread has started is in order: the queued on_loaded cannot run
    // before control returns to the event loop, so it will find the loader in the list.
    loaders_.push_back(std::move(loader));
    progress_timer_->start();
    update_status();
}

// Erasing a Loader cancels and joins its thread, so this may wait briefly. Loaders whose tab has
// been destroyed are cleared out on the way.
void EditorPanel::stop_loading(EditorTab* tab) {
    loaders_.erase(std::remove_if(loaders_.begin(), loaders_.end(),
                                  [tab](const std::unique_ptr<Loader>& l) { return l->tab == tab || l->tab.isNull(); }),
                   loaders_.end());
}

void EditorPanel::on_loaded(const std::shared_ptr<Loaded>& loaded) {
    // Looks for this very result rather than for the tab: if the tab has begun another load since,
    // the old result matches no loader and is ignored.
    const auto it = std::find_if(loaders_.begin(), loaders_.end(),
                                 [&](const std::unique_ptr<Loader>& l) { return l->loaded == loaded; });
    if (it == loaders_.end()) return;  // stopped since
    // Copied first, because erasing the loader destroys its own pointer.
    const QPointer<EditorTab> tab = (*it)->tab;
    loaders_.erase(it);
    if (tab.isNull()) return;
    if (!loaded->error.empty() || loaded->prepared.binary) {
        tab->set_text({}, false, false);
        tab->end_loading();
        tab->set_read_only_notice(loaded->prepared.binary
                                      ? QStringLiteral("Cannot show this file: it is a binary file.")
                                      : QStringLiteral("Could not read this file: %1").arg(QString::fromStdString(loaded->error)));
        update_status();
        return;
    }
    // Files over the read cap are never highlighted: moving to their end
    // would colour all of it.
    tab->set_plain();
    feed(tab, loaded, loaded->prepared.text.size());
}

void EditorPanel::feed(QPointer<EditorTab> tab, std::shared_ptr<Loaded> loaded, std::size_t to) {
    // Hands the text over from its end to its start, one piece for each turn of the event loop;
    // "to" is where the part not yet shown ends. If FEED_BYTES were 1000 and no line end moved the
    // cuts, 2500 bytes would go in as 1500 to 2500, 500 to 1500 and 0 to 500.
    if (tab.isNull()) return;
    const std::string& text = loaded->prepared.text;
    if (to == text.size()) tab->begin_text(text.size());
    std::size_t from = to > FEED_BYTES ? to - FEED_BYTES : 0;
    if (from > 0) {
        // Whole lines where the piece holds a line end, whole characters always.
        const std::size_t line_end = text.find('\n', from);
        // A line start is taken only if the piece keeps more than half of FEED_BYTES, so that a
        // late line end does not lead to many tiny pieces. With 1000 bytes per piece and "to" at
        // 2500, it must lie before 2000.
        if (line_end != std::string::npos && line_end + 1 < to - FEED_BYTES / 2) {
            from = line_end + 1;
        } else {
            while (from < to && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
        }
    }
    tab->prepend_text(std::string_view(text).substr(from, to - from));
    // The second half of the bar: with half of the text handed over it shows 50 + 25 = 75. An
    // empty text is skipped, as it would divide by zero.
    if (!text.empty()) tab->set_loading_progress(50 + static_cast<int>(50 * (text.size() - from) / text.size()));
    if (from > 0) {
        // Going back to the event loop between pieces keeps the window responsive. The chain ends
        // by itself when the panel or the tab is destroyed.
        QTimer::singleShot(0, this, [this, tab, loaded, from] { feed(tab, loaded, from); });
        return;
    }
    tab->finish_text(loaded->keep_view, loaded->prepared.crlf);
    // Must come before show_loaded, whose update_status writes "Loading…" for as long as the tab
    // counts as loading.
    tab->end_loading();
    show_loaded(tab, *loaded);
    loaded->prepared.text.clear();
    loaded->prepared.text.shrink_to_fit();
}

void EditorPanel::show_loaded(EditorTab* tab, const Loaded& loaded) {
    // From here on, disk checks compare the file with the version that was just read.
    tab->disk = loaded.state;
    tab->encoding = loaded.prepared.encoding;
    const std::int64_t cap = ProjectService::DEFAULT_MAX_READ_BYTES;
    // The file may have grown since it was looked at: a cut read is never editable.
    const bool over_cap = loaded.state.size > cap || loaded.truncated;
    // Text cut short or split into pieces is not the file's own content, so saving it would damage
    // the file. A tab that is already read-only keeps the notice it has.
    if ((over_cap || loaded.prepared.split) && !tab->is_read_only()) {
        QString notice;
        if (over_cap) {
            // A file that grew during the read can have a recorded size within the cap; the
            // maximum keeps the notice from naming a size below the limit it speaks of.
            notice = QStringLiteral("Read-only: this file is %1, over the %2 the editor can save safely.")
                         .arg(megabytes(std::max(loaded.state.size, cap + 1)), megabytes(cap));
            if (loaded.state.size > VIEW_LIMIT_BYTES) {
                notice += QStringLiteral(" Only its first %1 are shown.").arg(megabytes(VIEW_LIMIT_BYTES));
            }
        } else {
            notice = QStringLiteral("Read-only: its lines are too long to edit here.");
        }
        if (loaded.prepared.split) {
            notice += QStringLiteral(" Long lines are shown in pieces of %L1 characters; the file is unchanged.")
                          .arg(editor_text::PIECE_BYTES);
        }
        tab->set_read_only_notice(notice);
    }
    update_title(tab);
    update_status();
}

void EditorPanel::save_current() {
    EditorTab* tab = current_tab();
    if (tab == nullptr) {
        throw StateError("No file is open.");
    }
    // False means the user declined to change the encoding, which this turns into an exception.
    // Other failures are thrown by save_tab itself.
    if (!save_tab(tab)) {
        throw StateError(shown(path_bytes(tab->path())) + " was not saved: " + encoding_name(tab->encoding) +
                         " cannot hold some of its characters.");
    }
}

// Returns false only when the user refuses to switch to UTF-8, in which case nothing is written;
// every other failure throws.
bool EditorPanel::save_tab(EditorTab* tab) {
    if (service_ == nullptr) {
        throw StateError("No project service.");
    }
    const std::string rel = path_bytes(tab->path());
    // While loading, the editor holds only part of the text, and writing that would cut the file
    // short.
    if (tab->is_loading()) {
        throw StateError(shown(rel) + " is still loading.");
    }
    if (tab->is_read_only()) {
        throw StateError(shown(rel) + " is open read-only and cannot be saved from the editor.");
    }
    const QByteArray utf8 = tab->editor()->text().toUtf8();
    std::string bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    if (tab->encoding != TextEncoding::UTF8) {
        EncodedText encoded = encode_text(bytes, tab->encoding);
        if (encoded.unencodable.empty()) {
            bytes = std::move(encoded.bytes);
        } else if (ask_encoding_(tab->path(), QString::fromLatin1(encoding_name(tab->encoding)),
                                 QString::fromStdString(encoded.unencodable))) {
            // The bytes are still the UTF-8 made above, so only the tab's encoding has to change.
            tab->encoding = TextEncoding::UTF8;
        } else {
            return false;
        }
    }
    service_->write_file(rel, bytes);
    // Recording the state right after the write keeps the watch from reporting this save as an
    // outside change: check_tab finds the same size and time and stops there.
    tab->disk = stat_disk(rel);
    tab->disk.digest = digest(bytes);
    tab->hide_disk_bar();
    tab->mark_saved();
    update_title(tab);
    update_status();
    watch(tab->path());
    // Despite the signal's name, the file has already been written when this goes out.
    emit saveRequested(tab->path());
    return true;
}

void EditorPanel::update_title(EditorTab* tab) {
    const int index = tabs_->indexOf(tab);
    // A small file passes through here from load() before open_file has added its tab to the bar;
    // open_file sets the title again afterwards.
    if (index < 0) {
        return;
    }
    QString title = shown_path(QFileInfo(tab->path()).fileName());
    if (tab->is_modified()) {
        title += QString::fromUtf8(DIRTY_MARK);
    }
    tabs_->setTabText(index, title);
}

// Returns true when the tab may be closed. Discard leaves the buffer modified, so the caller has
// to remove the tab or the question will come up again.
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
                if (!save_tab(tab)) return false;
            } catch (const std::exception& e) {
                show_error(QStringLiteral("Could not save %1: %2").arg(shown_path(tab->path()), QString::fromUtf8(e.what())));
                // A failed save counts as a refusal to close, so the edits stay in the open tab.
                return false;
            }
            return true;
        case CloseAnswer::Discard:
            return true;
    }
    return false;
}

// Only asks and closes nothing. It stops at the first refusal, but files saved before that stay
// saved.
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
        // Qt prints a warning when given an empty list, hence the test.
        if (!watched.isEmpty()) watcher_->removePaths(watched);
    }
    // Drops unsaved edits without a question, so confirm_close_all has to come first where they
    // matter. Each removal shifts the rest down, which is why index 0 is taken until none are
    // left.
    while (tabs_->count() > 0) {
        remove_tab(static_cast<EditorTab*>(tabs_->widget(0)), false);
    }
}

void EditorPanel::update_status() {
    const EditorTab* tab = current_tab();
    status_label_->setVisible(tab != nullptr);
    if (tab != nullptr) {
        status_label_->setText(tab->is_loading() ? QStringLiteral("Loading\u2026") : tab->status_text());
    }
}

// Also returns true for a file that is not open, since nothing then stands in the caller's way.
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
    stop_loading(tab);
    tabs_->removeTab(tabs_->indexOf(tab));
    // Ends only the watch on the file. The folder's watch stays, as other open tabs may lie in the
    // same folder.
    if (unwatch && watcher_ != nullptr) {
        try {
            watcher_->removePath(QString::fromStdString(service_->resolve(path_bytes(path)).string()));
        } catch (const std::exception&) {
            // Outside the project now; its watch ends with the next close_all.
        }
    }
    // removeTab does not delete the page. Deleting it from the event loop lets calls still running
    // on the tab finish first.
    tab->deleteLater();
    if (tabs_->count() == 0) {
        stack_->setCurrentWidget(empty_hint_);
    }
    update_status();
}

void EditorPanel::close_index(int index) {
    // Ctrl+W passes -1 when no tab is open.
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
        auto* column = static_cast<QVBoxLayout*>(layout());
        // The bar goes directly above the status line, or at the end if that label is not in the
        // layout. It is made once and then moved from editor to editor.
        const int status_at = column->indexOf(status_label_);
        column->insertWidget(status_at >= 0 ? status_at : column->count(), find_bar_);
    }
    find_bar_->open_for(tab->editor());
}

// ---------------------------------------------------------------------------
// Changes on disk

void EditorPanel::watch(const QString& rel) {
    // Called after opening, after each save and in disk checks, so a watch lost to a replaced file
    // is renewed. Paths already watched are skipped.
    if (watcher_ == nullptr) {
        watcher_ = new QFileSystemWatcher(this);
        connect(watcher_, &QFileSystemWatcher::fileChanged, this, &EditorPanel::schedule_check);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &EditorPanel::schedule_check);
    }
    try {
        const std::filesystem::path resolved = service_->resolve(path_bytes(rel));
        // A watch names its path as text: one that is not UTF-8 cannot be
        // watched by name, and the folder's watch (or the next check) serves.
        const QString abs = QString::fromStdString(resolved.string());
        const QString dir = QString::fromStdString(resolved.parent_path().string());
        // An atomic replace ends the watch on the old file; the folder's
        // watch catches the new one.
        if (is_valid_utf8(resolved.string()) && QFileInfo::exists(abs) && !watcher_->files().contains(abs)) {
            watcher_->addPath(abs);
        }
        if (is_valid_utf8(resolved.parent_path().string()) && !watcher_->directories().contains(dir)) {
            watcher_->addPath(dir);
        }
    } catch (const std::exception&) {
        // The project moved on; the next check finds out.
    }
}

void EditorPanel::schedule_check() {
    if (tabs_->count() > 0) {
        // Starting a running timer sets it back to its full 50 ms, so the check runs once no
        // report has come for that long.
        check_timer_->start();
    }
}

// A failure is logged for its own tab only, so the remaining tabs are still checked.
void EditorPanel::check_disk() {
    for (int i = 0; i < tabs_->count(); ++i) {
        auto* tab = static_cast<EditorTab*>(tabs_->widget(i));
        try {
            check_tab(tab);
        } catch (const std::exception& e) {
            spdlog::debug("Editor disk check of {} failed: {}", tab->path().toStdString(), e.what());
        }
    }
}

void EditorPanel::check_tab(EditorTab* tab) {
    // A loading tab is skipped because its disk state is not recorded until show_loaded.
    if (service_ == nullptr || !service_->is_open() || tab->is_loading()) {
        return;
    }
    const std::string rel = path_bytes(tab->path());
    const DiskState now = stat_disk(rel);
    if (!now.exists) {
        // Acts only the first time the file is found missing, so the bar is not raised again at
        // every later check.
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
    // The cheap test comes first: content is read only when size or time differ, or when a missing
    // file has come back.
    if (tab->disk.exists && now.size == tab->disk.size && now.mtime_ns == tab->disk.mtime_ns) {
        return;
    }
    const bool clean = !tab->is_modified();
    if (now.size > ProjectService::DEFAULT_MAX_READ_BYTES) {
        // Too large to compare here: a clean tab reads it again in the background.
        if (clean) {
            load(tab, true);
            tab->hide_disk_bar();
        } else {
            // Stored without a digest. While size and time stay as they are, later checks stop
            // early and do not raise the bar again.
            tab->disk = now;
            tab->show_disk_bar(false);
        }
        return;
    }
    DiskState read = now;
    read.digest = digest(service_->read_head(rel, ProjectService::DEFAULT_MAX_READ_BYTES).bytes);
    if (tab->disk.exists && read.digest == tab->disk.digest) {
        // Keeping the new time spares later checks from reading the same content again.
        tab->disk = read;  // touched, same content
        return;
    }
    if (clean) {
        load(tab, true);
        tab->hide_disk_bar();
        update_title(tab);
        return;
    }
    // Unsaved edits and a new disk version: the user decides. Remember the
    // new version so that the bar is not raised again for it.
    tab->disk = read;
    tab->show_disk_bar(false);
}

// Replaces the buffer, unsaved edits included. The disk bar goes only after load() succeeds, so
// after an error the user can still choose again. For a large file the read may still be running
// when this returns.
void EditorPanel::reload(EditorTab* tab, bool keep_view) {
    try {
        load(tab, keep_view);
        tab->hide_disk_bar();
        update_title(tab);
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Could not reload %1: %2").arg(shown_path(tab->path()), QString::fromUtf8(e.what())));
    }
}

void EditorPanel::compare(EditorTab* tab) {
    std::string on_disk;
    try {
        const ProjectService::FileHead head =
            service_->read_head(path_bytes(tab->path()), ProjectService::DEFAULT_MAX_READ_BYTES);
        // Decoded to the same form as the editor's text, so a file in another encoding does not
        // differ merely by its bytes.
        on_disk = decode_text(head.bytes, detect_encoding(head.bytes, head.truncated));
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Could not read %1: %2").arg(shown_path(tab->path()), QString::fromUtf8(e.what())));
        return;
    }
    // A copy taken now: the dialog does not block the editor, and later edits do not show up in
    // it.
    const std::string mine = tab->editor()->text().toStdString();

    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Compare %1").arg(shown_path(tab->path())));
    dialog->resize(1000, 640);
    auto* layout = new QVBoxLayout(dialog);

    // The diff viewer when the application has one, else the two texts side by side.
    QWidget* view = nullptr;
    if (const auto type = PanelRegistry::global().find(panel::DIFF_COMPONENT, panel::DIFF_CLASS)) {
        try {
            view = type->create(PanelCollaborators{}, dialog);
            FileDiff diff;
            diff.path = path_bytes(tab->path());
            // The disk version is the old side, so the diff reads as what saving the buffer would
            // change.
            diff.old_text = on_disk;
            diff.new_text = mine;
            auto* diffs = qobject_cast<panel::DiffView*>(view);
            // Thrown to reach the handler below, which drops this view and falls back to the two
            // plain texts. The cast succeeds only if the view declares the interface with
            // Q_INTERFACES.
            if (diffs == nullptr) throw StateError("the diff viewer cannot show changes");
            diffs->set_diffs({diff});
        } catch (const std::exception&) {
            // If create() itself threw, the pointer is still null and deleting it does nothing.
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
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    layout->addWidget(buttons);
    dialog->show();
}

void EditorPanel::show_error(const QString& text) {
    spdlog::warn("{}", text.toStdString());
    plain_message(this, QMessageBox::Warning, QStringLiteral("Editor"), text);
}

void EditorPanel::connect_add_to_chat(QObject* context, AddToChatHandler handler) {
    connect(this, &EditorPanel::addToChatRequested, context, std::move(handler));
}

void EditorPanel::add_to_chat() {
    EditorTab* tab = current_tab();
    if (tab == nullptr) return;
    QsciScintilla* editor = tab->editor();
    int first = 0;
    int last = 0;
    if (editor->hasSelectedText()) {
        int first_index = 0;
        int last_index = 0;
        editor->getSelection(&first, &first_index, &last, &last_index);
        // A selection that ends at the start of a line does not take that line.
        if (last > first && last_index == 0) --last;
    } else {
        int index = 0;
        editor->getCursorPosition(&first, &index);
        last = first;
    }
    emit addToChatRequested(current_path(), first + 1, last + 1);
}

}  // namespace brenvik
