#pragma once
// The diff page: the proposed changes as a file list and the selected
// file's diff, with a verdict per file and, while the agent waits for an
// "edit" approval, the review that answers it.
//
// Review, for the window: after set_diffs, begin_review() shows the review
// bar (Approve, Reject, Always allow edits in this project) and puts the
// keyboard focus in the diff. The reviewer may untick hunks and rewrite the
// new side of any hunk; the answer comes once, as reviewFinished(decision,
// edits): decision is "approve_once", "always_allow" or "deny" (the
// ApprovalDecision values) and edits lists, for each file the reviewer
// changed, a map {"path", "text", "summary"} (the text to write instead of
// the proposal and what was changed). verdict() gives the same answer as the
// executor's DiffVerdict. end_review() withdraws the bar without an answer
// (the request was answered or released elsewhere). "Accept file" and
// "Reject file" decide a file's hunks, so they are offered only in a review.
//
// Changes already on disk (written by the agent at full autonomy, or after
// an approval) come through show_applied(): they are shown as applied, with
// "Undo this change" instead of a verdict. The button asks for the undo
// through undoRequested(); set_undo_available() says whether it can be had
// now and, when not, why.

#include "agent/change_review.h"
#include "core/records.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"

#include <QList>
#include <QStringList>
#include <QVariantList>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;

namespace brenvik {

class DiffTextView;

class DiffViewer : public QWidget, public panel::DiffView, public panel::DiffReview, public panel::AppliedDiffs {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::DiffView brenvik::panel::DiffReview brenvik::panel::AppliedDiffs)
public:
    explicit DiffViewer(QWidget* parent = nullptr);
    ~DiffViewer() override;

    void set_diffs(const QList<FileDiff>& diffs) override;
    void begin_review() override;
    void end_review() override;
    bool is_reviewing() const { return reviewing_; }
    void show_applied(const QList<FileDiff>& diffs) override;
    void set_undo_available(bool available, const QString& note) override;
    void connect_verdicts(QObject* context, PathsHandler accepted, PathsHandler rejected) override;
    void connect_review_finished(QObject* context, FinishedHandler handler) override;
    void connect_undo_requested(QObject* context, std::function<void()> handler) override;
    bool is_showing_applied() const { return applied_; }

    // The reviewer's answer so far: accepted as given, with the texts of the
    // files the reviewer changed.
    DiffVerdict verdict(bool accepted);
    // The executor's verdict from the arguments of reviewFinished.
    static DiffVerdict verdict_from(const QString& decision, const QVariantList& edits);

    // For tests and the window: the parts a user works with.
    DiffTextView* text_view() const { return view_; }
    QListWidget* file_list() const { return files_; }
    int file_count() const { return static_cast<int>(entries_.size()); }

public slots:
    void select_file(int index);
    void approve();
    void reject();
    void always_allow();

signals:
    void accepted(const QStringList& paths);
    void rejected(const QStringList& paths);
    void reviewFinished(const QString& decision, const QVariantList& edits);
    void undoRequested();

private:
    struct Entry {
        FileDiff diff;
        std::unique_ptr<ChangeReview> review;  // made when the file is first needed
        int decided = 0;                       // 1 accepted, -1 rejected, 0 open
    };

    ChangeReview* review_of(int index);
    void show_current();
    void refresh_item(int index);
    void decide_file(bool accept);
    void finish_review(const QString& decision);
    void show_verdict_buttons();

    std::vector<Entry> entries_;
    int current_ = -1;
    bool reviewing_ = false;
    bool applied_ = false;

    QLabel* title_ = nullptr;
    QListWidget* files_ = nullptr;
    DiffTextView* view_ = nullptr;
    QToolButton* split_button_ = nullptr;
    QToolButton* previous_button_ = nullptr;
    QToolButton* next_button_ = nullptr;
    QPushButton* accept_button_ = nullptr;
    QPushButton* reject_button_ = nullptr;
    QWidget* review_bar_ = nullptr;
    QLabel* review_label_ = nullptr;
    QPushButton* approve_button_ = nullptr;
    QPushButton* deny_button_ = nullptr;
    QPushButton* always_button_ = nullptr;
    QWidget* applied_bar_ = nullptr;
    QLabel* applied_label_ = nullptr;
    QPushButton* undo_button_ = nullptr;
};

}  // namespace brenvik
