#pragma once
// The agent's questions and proposals before the user, for the window.
//
// The engine has asked the approval policy already, so each request it sends
// needs the user: it goes to the modal ApprovalDialog (or the answerer),
// except a request to apply changes, which the diff view's review bar answers
// when the viewer can review, so that the change is read where it is shown.
// Proposed changes show in the diff view with a verdict per file; changes
// already written show as applied, with the undo of the turn that wrote them.
// The action and its category come with the request, never from its text.

#include "agent/approval_policy.h"
#include "core/records.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>

namespace brenvik {

class AppliedChanges;
class ApprovalReply;
class MainWindow;
class UndoController;

class ApprovalFlow : public QObject {
    Q_OBJECT

public:
    // Listens to the window's engine, when it has one. `undo` may be null:
    // applied changes then cannot be undone from the diff view.
    ApprovalFlow(MainWindow& window, UndoController* undo);
    ~ApprovalFlow() override;

    // Answers requests instead of the modal ApprovalDialog when set (tests,
    // scripted runs).
    using Answerer = std::function<ApprovalAnswer(const ApprovalRequest& request)>;
    void set_answerer(Answerer answerer) { answerer_ = std::move(answerer); }

    // Puts the request before the user and returns the answer. Storing it
    // is the asker's part.
    ApprovalAnswer request_approval(const ApprovalRequest& request);

    // Whether the review bar waits for the user's answer.
    bool is_reviewing() const { return pending_review_ != nullptr; }
    // Takes a waiting review back; nobody waits for it any more.
    void withdraw_review();

    // The engine's request, answered through `reply` exactly once.
    void on_approval_requested(const QString& text, const ApprovalReply& reply);
    // Changes as the engine sends them; `applied`: already on disk.
    void on_diff_proposed(const QVariantList& diffs, bool applied = false);

signals:
    // The user is done with the diff view: the chat, where the agent goes on.
    void backToChat();

private:
    struct PendingReview;

    // Hands an "edit" approval to the review bar; false when the viewer cannot review.
    bool begin_review(const ApprovalReply& reply);
    void on_review_finished(const QString& decision, const QVariantList& edits);
    void on_diffs_accepted(const QStringList& paths);
    void on_diffs_rejected(const QStringList& paths);
    void on_busy(bool busy);

    MainWindow& window_;
    AppliedChanges* applied_ = nullptr;
    Answerer answerer_;
    std::unique_ptr<PendingReview> pending_review_;
    // A review was approved: the changes it lets through come back applied
    // and stay off screen, so that the chat shows the agent going on.
    bool review_approved_ = false;
};

namespace detail {

// Proposed changes as the engine sends them: FileDiff values and maps with
// the FileDiff keys; anything else is dropped.
QList<FileDiff> _coerce_diffs(const QVariantList& diffs);

}  // namespace detail

}  // namespace brenvik
