/*
 * Shows a set of changed files as a list beside the diff of the selected one, and collects the
 * reader's verdict on them. Entries and list rows share one index: selecting a row moves current_,
 * creates that file's ChangeReview when first needed and hands it to the text view, which only
 * borrows it. set_diffs loads the files and begin_review then opens the review bar over them.
 * Approving, denying or always allowing ends in finish_review, which gathers the rewritten files,
 * closes the review and emits reviewFinished. show_applied reuses the same page read-only, with an
 * undo bar.
 */
#include "ui/panels/diff/diff_viewer.h"

#include "ui/panels/diff/diff_text_view.h"

#include "agent/agent_engine.h"
#include "ui/widget_helpers.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

namespace brenvik {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The name is separate from the text so that a screen reader says "Previous hunk" rather than an
// arrow glyph. Strong focus adds click focus to the Tab focus a tool button has by default.
QToolButton* tool_button(const QString& text, const QString& name, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setAccessibleName(name);
    button->setToolTip(tip);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

// The text may carry an "&" for its Alt key, as in "&Approve"; the accessible name is passed
// without it.
QPushButton* push_button(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setAccessibleName(name);
    return button;
}

}  // namespace

DiffViewer::DiffViewer(QWidget* parent) : QWidget(parent) {
    setObjectName("DiffViewer");
    setAccessibleName(tr("Diff viewer"));
    setAttribute(Qt::WA_StyledBackground, true);

    title_ = new QLabel(tr("No changes proposed"), this);
    title_->setObjectName("DiffTitle");
    split_button_ = tool_button(tr("Side by side"), tr("Side by side"), tr("Show old and new side by side (Alt+S)"), this);
    split_button_->setCheckable(true);
    // Must come after the button's text is set: setText replaces the shortcut with the text's own
    // mnemonic, or clears it if there is none.
    split_button_->setShortcut(QKeySequence(Qt::ALT | Qt::Key_S));
    previous_button_ = tool_button(tr("\u25b2 Hunk"), tr("Previous hunk"), tr("Previous hunk (P, Shift+F7)"), this);
    next_button_ = tool_button(tr("\u25bc Hunk"), tr("Next hunk"), tr("Next hunk (N, F7)"), this);
    accept_button_ = push_button(tr("Accept file"), tr("Accept file"), this);
    reject_button_ = push_button(tr("Reject file"), tr("Reject file"), this);
    accept_button_->setObjectName("AcceptFileButton");
    reject_button_->setObjectName("RejectFileButton");

    auto* top = new QHBoxLayout;
    top->addWidget(title_, 1);
    top->addWidget(split_button_);
    top->addWidget(previous_button_);
    top->addWidget(next_button_);
    top->addSpacing(12);
    top->addWidget(accept_button_);
    top->addWidget(reject_button_);

    review_bar_ = new QWidget(this);
    review_bar_->setObjectName("ReviewBar");
    review_label_ = new QLabel(review_bar_);
    review_label_->setWordWrap(true);
    approve_button_ = push_button(tr("&Approve"), tr("Approve"), review_bar_);
    deny_button_ = push_button(tr("&Reject"), tr("Reject"), review_bar_);
    always_button_ = push_button(tr("A&lways allow edits in this project"), tr("Always allow edits in this project"),
                                 review_bar_);
    approve_button_->setObjectName("ApproveButton");
    approve_button_->setToolTip(tr("Apply the ticked hunks as shown (Ctrl+Enter)"));
    auto* bar = new QHBoxLayout(review_bar_);
    bar->setContentsMargins(8, 6, 8, 6);
    bar->addWidget(review_label_, 1);
    bar->addWidget(approve_button_);
    bar->addWidget(deny_button_);
    bar->addWidget(always_button_);
    review_bar_->hide();

    applied_bar_ = new QWidget(this);
    applied_bar_->setObjectName("AppliedBar");
    applied_label_ = new QLabel(applied_bar_);
    applied_label_->setWordWrap(true);
    undo_button_ = push_button(tr("&Undo this change"), tr("Undo this change"), applied_bar_);
    undo_button_->setObjectName("UndoChangeButton");
    auto* applied_row = new QHBoxLayout(applied_bar_);
    applied_row->setContentsMargins(8, 6, 8, 6);
    applied_row->addWidget(applied_label_, 1);
    applied_row->addWidget(undo_button_);
    applied_bar_->hide();

    files_ = new QListWidget(this);
    files_->setObjectName("DiffFileList");
    files_->setAccessibleName(tr("Changed files"));
    view_ = new DiffTextView(this);
    setFocusProxy(view_);  // focusing the page puts the keys in the diff
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->addWidget(files_);
    split->addWidget(view_);
    // The diff takes the room: a narrow list still shows a file's name.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({180, 820});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(top);
    layout->addWidget(review_bar_);
    layout->addWidget(applied_bar_);
    layout->addWidget(split, 1);

    connect(files_, &QListWidget::currentRowChanged, this, &DiffViewer::select_file);
    connect(split_button_, &QToolButton::toggled, view_, &DiffTextView::set_side_by_side);
    connect(previous_button_, &QToolButton::clicked, view_, &DiffTextView::previous_hunk);
    connect(next_button_, &QToolButton::clicked, view_, &DiffTextView::next_hunk);
    connect(accept_button_, &QPushButton::clicked, this, [this] { decide_file(true); });
    connect(reject_button_, &QPushButton::clicked, this, [this] { decide_file(false); });
    connect(approve_button_, &QPushButton::clicked, this, &DiffViewer::approve);
    connect(deny_button_, &QPushButton::clicked, this, &DiffViewer::reject);
    connect(always_button_, &QPushButton::clicked, this, &DiffViewer::always_allow);
    connect(undo_button_, &QPushButton::clicked, this, &DiffViewer::undoRequested);
    // Brings the "reviewed" tag up to date after a hunk is taken, rejected or rewritten. With no
    // file selected current_ is -1, which refresh_item ignores.
    connect(view_, &DiffTextView::reviewChanged, this, [this] { refresh_item(current_); });
    auto* approve_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // Lets the key work while the focus is in a child such as the diff or the file list, but not
    // from elsewhere in the window.
    approve_key->setContext(Qt::WidgetWithChildrenShortcut);
    connect(approve_key, &QShortcut::activated, this, [this] {
        // While a hunk is open for editing, Ctrl+Enter means keeping that edit, so it must not
        // approve the whole review too.
        if (reviewing_ && !view_->editing()) approve();
    });
    // Puts title, buttons and view in their empty state. It has to stay last, since it uses the
    // widgets made above.
    set_diffs({});
}

DiffViewer::~DiffViewer() = default;

// Replaces all files and drops their reviews and verdicts. It also undoes what show_applied sets,
// but leaves reviewing_ alone: begin_review and end_review change that.
void DiffViewer::set_diffs(const QList<FileDiff>& diffs) {
    applied_ = false;
    applied_bar_->hide();
    view_->set_reviewable(true);
    // The view holds a bare pointer to a review owned by an entry, so it must let go before the
    // entries are cleared.
    view_->show_review(nullptr);
    entries_.clear();
    entries_.reserve(static_cast<std::size_t>(diffs.size()));
    // No review yet, and 0 for undecided; decide_file later stores 1 for accepted or -1 for
    // rejected.
    for (const FileDiff& diff : diffs) entries_.push_back({diff, nullptr, 0});
    current_ = -1;
    // Keeps clearing the list and setting its row from calling select_file through
    // currentRowChanged. That is why the first file is selected by a direct call below.
    const QSignalBlocker block(files_);
    files_->clear();
    for (int i = 0; i < file_count(); ++i) {
        // The blank item must exist first, because refresh_item writes its text into the row with
        // the same index.
        files_->addItem(QString());
        refresh_item(i);
    }
    title_->setText(entries_.empty() ? tr("No changes proposed") : tr("%n file(s) changed", nullptr, file_count()));
    const bool any = !entries_.empty();
    for (QWidget* w : {static_cast<QWidget*>(accept_button_), static_cast<QWidget*>(reject_button_),
                       static_cast<QWidget*>(previous_button_), static_cast<QWidget*>(next_button_)}) {
        w->setEnabled(any);
    }
    show_verdict_buttons();
    if (any) {
        files_->setCurrentRow(0);
        select_file(0);
    } else {
        view_->show_review(nullptr, tr("No changes proposed."));
    }
}

// The order matters: set_diffs hides the applied bar and makes hunks reviewable, so the applied
// state is set after it. Undo starts disabled until set_undo_available turns it on.
void DiffViewer::show_applied(const QList<FileDiff>& diffs) {
    if (reviewing_) end_review();
    set_diffs(diffs);
    applied_ = true;
    view_->set_reviewable(false);
    title_->setText(tr("%n file(s) changed, applied", nullptr, file_count()));
    set_undo_available(false, QString());
    applied_bar_->show();
}

void DiffViewer::set_undo_available(bool available, const QString& note) {
    undo_button_->setEnabled(available);
    applied_label_->setText(note.isEmpty() ? tr("These changes are on disk.") : note);
}

// An empty handler is skipped, as calling an empty std::function throws when the signal fires. The
// connections end when context is destroyed.
void DiffViewer::connect_verdicts(QObject* context, PathsHandler accepted_handler, PathsHandler rejected_handler) {
    if (accepted_handler) connect(this, &DiffViewer::accepted, context, std::move(accepted_handler));
    if (rejected_handler) connect(this, &DiffViewer::rejected, context, std::move(rejected_handler));
}

// Unlike connect_verdicts this does not test the handler, so it must be callable.
void DiffViewer::connect_review_finished(QObject* context, FinishedHandler handler) {
    connect(this, &DiffViewer::reviewFinished, context, std::move(handler));
}

void DiffViewer::connect_undo_requested(QObject* context, std::function<void()> handler) {
    connect(this, &DiffViewer::undoRequested, context, std::move(handler));
}

void DiffViewer::show_verdict_buttons() {
    // Outside a review a verdict on a file would change nothing.
    accept_button_->setVisible(reviewing_);
    reject_button_->setVisible(reviewing_);
}

// Builds the review on first use and returns the same one afterwards, so the reviewer's choices
// survive switching files. Null for an index out of range or a rename; callers must check.
ChangeReview* DiffViewer::review_of(int index) {
    if (index < 0 || index >= file_count()) return nullptr;
    Entry& entry = entries_[static_cast<std::size_t>(index)];
    if (entry.diff.is_rename) return nullptr;
    if (!entry.review) entry.review = std::make_unique<ChangeReview>(entry.diff.old_text, entry.diff.new_text);
    return entry.review.get();
}

void DiffViewer::select_file(int index) {
    if (index < 0 || index >= file_count()) return;
    current_ = index;
    // Moving the list's row emits currentRowChanged and re-enters this method. The inner call
    // finds the row already equal to index, so it goes no deeper.
    if (files_->currentRow() != index) files_->setCurrentRow(index);
    show_current();
}

// Needs a valid current_; select_file checks the range before calling.
void DiffViewer::show_current() {
    const FileDiff& diff = entries_[static_cast<std::size_t>(current_)].diff;
    if (diff.is_rename) {
        view_->show_review(nullptr, tr("Renamed %1 \u2192 %2")
                                        .arg(visible_line(qs(diff.path)), visible_line(qs(diff.new_path.value_or("")))));
    } else {
        view_->show_review(review_of(current_));
    }
    view_->setAccessibleName(tr("Diff of %1").arg(qs(diff.path)));
}

// Rebuilds the whole row text from the entry, so it can be called after any change. A new file
// that was accepted ends in "  [new, accepted]". It reads entry.review directly, so it never
// creates a review just to label a row.
void DiffViewer::refresh_item(int index) {
    if (index < 0 || index >= file_count()) return;
    const Entry& entry = entries_[static_cast<std::size_t>(index)];
    QString text = visible_line(qs(entry.diff.path));
    if (entry.diff.is_rename) text += QStringLiteral(" \u2192 ") + visible_line(qs(entry.diff.new_path.value_or("")));
    QStringList tags;
    if (entry.diff.is_new) tags << tr("new");
    if (entry.diff.is_delete) tags << tr("deleted");
    if (entry.diff.is_rename) tags << tr("renamed");
    if (entry.review && entry.review->changed_by_reviewer()) tags << tr("reviewed");
    if (entry.decided > 0) tags << tr("accepted");
    if (entry.decided < 0) tags << tr("rejected");
    if (!tags.isEmpty()) text += QStringLiteral("  [") + tags.join(QStringLiteral(", ")) + QStringLiteral("]");
    files_->item(index)->setText(text);
}

void DiffViewer::decide_file(bool accept) {
    if (current_ < 0) return;
    Entry& entry = entries_[static_cast<std::size_t>(current_)];
    entry.decided = accept ? 1 : -1;
    // During a review the verdict on a file is its hunks' verdict.
    if (reviewing_) {
        if (ChangeReview* review = review_of(current_)) review->set_all_accepted(accept);
        // The hunks were changed directly in the review, not through the view, so the view has to
        // be told to repaint.
        view_->viewport()->update();
    }
    refresh_item(current_);
    // The path is copied before the signal goes out, so a handler that calls set_diffs cannot pull
    // the entry away from under it.
    const QStringList paths{qs(entry.diff.path)};
    accept ? emit accepted(paths) : emit rejected(paths);
}

// Call after set_diffs, since the label counts the files loaded at this moment. Focus goes to the
// diff so that Space and E work at once.
void DiffViewer::begin_review() {
    reviewing_ = true;
    review_label_->setText(tr("The agent asks to apply %n change(s). Untick a hunk with Space, edit it with E, "
                              "then approve.",
                              nullptr, file_count()));
    review_bar_->show();
    applied_ = false;
    applied_bar_->hide();
    show_verdict_buttons();
    view_->setFocus();
}

// Only resets the state and the bars. It emits nothing, and the entries stay for display; the
// verdict is sent by finish_review.
void DiffViewer::end_review() {
    reviewing_ = false;
    review_bar_->hide();
    show_verdict_buttons();
}

// Lists only files the reviewer altered. A file never opened or decided has no review and is left
// out: with three files and a hunk unticked in the second, edits holds one item. A refusal carries
// no edits.
DiffVerdict DiffViewer::verdict(bool accepted) {
    DiffVerdict verdict(accepted);
    if (!accepted) return verdict;
    for (Entry& entry : entries_) {
        if (!entry.review || !entry.review->changed_by_reviewer()) continue;
        verdict.edits.push_back({entry.diff.path, entry.review->result_text(), entry.review->summary()});
    }
    return verdict;
}

DiffVerdict DiffViewer::verdict_from(const QString& decision, const QVariantList& edits) {
    return verdict_from_review(decision, edits);
}

void DiffViewer::finish_review(const QString& decision) {
    // Makes a second verdict on the same review do nothing, so reviewFinished is emitted once per
    // review.
    if (!reviewing_) return;
    // Every decision but "deny" counts as accepted, so "always_allow" carries the reviewer's edits
    // just as "approve_once" does.
    const bool accepted = decision != QLatin1String("deny");
    QVariantList edits;
    for (const ReviewedText& edit : verdict(accepted).edits) {
        edits.push_back(QVariantMap{{"path", qs(edit.path)}, {"text", qs(edit.text)}, {"summary", qs(edit.summary)}});
    }
    // The edits are already gathered, and the review is closed before the signal, so a handler may
    // load new files and begin another review straight away.
    end_review();
    emit reviewFinished(decision, edits);
}

void DiffViewer::approve() { finish_review(QStringLiteral("approve_once")); }
void DiffViewer::reject() { finish_review(QStringLiteral("deny")); }
void DiffViewer::always_allow() { finish_review(QStringLiteral("always_allow")); }

}  // namespace brenvik
