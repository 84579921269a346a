/*
 * Routes the engine's approval requests and file changes to the right part of the window and
 * carries the user's answers back. A change set goes to the diff viewer's review bar if it has
 * one, and any other request to the answerer or the modal dialog. A waiting review lives in
 * pending_review_ until it is finished or withdrawn, and whoever takes it out sends the reply.
 * review_approved_ links an approved review to the applied changes that follow, so that they do
 * not pull the user away from the chat.
 */
#include "ui/approval_flow.h"

#include "agent/agent_engine.h"
#include "core/logging.h"
#include "ui/applied_changes.h"
#include "ui/approval_dialog.h"
#include "ui/bottom_panel.h"
#include "ui/main_window.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"

#include <QVariantMap>

#include <spdlog/spdlog.h>

#include <exception>

namespace brenvik {

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.ui.approval_flow");
    return instance;
}

// ['a.py', 'b.py']
QString quoted_list(const QStringList& paths) {
    QStringList quoted;
    for (const QString& path : paths) {
        quoted << QLatin1Char('\'') + path + QLatin1Char('\'');
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

// The "edit" approval the review bar is answering.
struct ApprovalFlow::PendingReview {
    // A copy of the reply, kept because the review is answered long after on_approval_requested()
    // has returned. The existence of this object is what marks a review as waiting.
    ApprovalReply reply;
};

ApprovalFlow::ApprovalFlow(MainWindow& window, UndoController* undo) : QObject(&window), window_(window) {
    setObjectName(QStringLiteral("ApprovalFlow"));
    if (AgentEngine* engine = window.agent_engine()) {
        connect(engine, &AgentEngine::approvalRequested, this, &ApprovalFlow::on_approval_requested);
        connect(engine, &AgentEngine::diffProposed, this,
                [this](const QVariantList& diffs, bool applied) { on_diff_proposed(diffs, applied); });
        connect(engine, &AgentEngine::busyChanged, this, &ApprovalFlow::on_busy);
    }
    QWidget* viewer = window.diff_viewer();
    // The viewer is asked for each interface separately: one that can show diffs but not review
    // them still reports its verdicts per file, and its change sets are approved in the dialog.
    if (auto* view = qobject_cast<panel::DiffView*>(viewer)) {
        view->connect_verdicts(
            this, [this](const QStringList& paths) { on_diffs_accepted(paths); },
            [this](const QStringList& paths) { on_diffs_rejected(paths); });
    }
    if (auto* review = qobject_cast<panel::DiffReview*>(viewer)) {
        review->connect_review_finished(
            this, [this](const QString& decision, const QVariantList& edits) { on_review_finished(decision, edits); });
    }
    // Changes the agent already wrote show as applied, undone through the turn's checkpoint.
    applied_ = new AppliedChanges(window.agent_engine(), viewer, undo, this);
    connect(applied_, &AppliedChanges::undone, this, [this] {
        emit backToChat();
        window_.set_status(QStringLiteral("Change undone"), QStringLiteral("ok"));
    });
}

// Defined here, where PendingReview is complete; the unique_ptr could not delete it from the
// header, which only declares it.
ApprovalFlow::~ApprovalFlow() = default;

// ---------------------------------------------------------------------------
// Approvals

void ApprovalFlow::on_approval_requested(const QString& text, const ApprovalReply& reply) {
    ApprovalRequest request = reply.request();
    if (request.action.tool.empty()) {
        request.action.text = text.toStdString();  // an untyped request: shown, answered once
        request.action.category = "general";
    }
    // The order matters, as begin_review() takes over the viewer and must run for change sets
    // only. When it returns false the request is still unanswered and falls through to the dialog.
    if (request.action.tool == CHANGE_SET_TOOL && begin_review(reply)) {
        return;  // answered from the diff view, where the change can be read
    }
    // This blocks in a nested event loop while the dialog is open, so other signals, such as the
    // end of the turn, can be handled before it returns.
    const ApprovalAnswer answer = request_approval(request);
    try {
        reply.answer(answer);
    } catch (const std::exception& e) {
        log()->warn("approval callback failed: {}", e.what());
    }
}

ApprovalAnswer ApprovalFlow::request_approval(const ApprovalRequest& request) {
    if (answerer_) {
        return answerer_(request);
    }
    ApprovalDialog dialog(request, &window_);
    dialog.exec();
    // The result of exec() is not needed: the answer also tells approving once from always
    // allowing, and carries the chosen prefix.
    return dialog.answer();
}

bool ApprovalFlow::begin_review(const ApprovalReply& reply) {
    auto* review = qobject_cast<panel::DiffReview*>(window_.diff_viewer());
    if (review == nullptr) {
        return false;
    }
    try {
        // Only one review can wait at a time. An older one is declined first, so that its asker is
        // not left without a reply.
        withdraw_review();
        // Stored before the viewer starts, so that a verdict sent straight away finds its review.
        pending_review_ = std::make_unique<PendingReview>(PendingReview{reply});
        review->begin_review();
        window_.show_diff_view();
        return true;
    } catch (const std::exception& e) {
        log()->warn("diff viewer begin_review failed: {}", e.what());
        // Dropped without a reply on purpose: the caller goes on to the dialog, and that answer
        // has to be the only one.
        pending_review_.reset();
        return false;
    }
}

void ApprovalFlow::withdraw_review() {
    if (!pending_review_) {
        return;
    }
    // The reply is copied out and the review cleared before the viewer is told. If end_review()
    // reports a finish, on_review_finished() then finds nothing waiting and cannot answer a second
    // time.
    const ApprovalReply reply = pending_review_->reply;
    pending_review_.reset();
    if (auto* review = qobject_cast<panel::DiffReview*>(window_.diff_viewer())) {
        try {
            review->end_review();
        } catch (const std::exception& e) {
            log()->debug("diff viewer end_review failed: {}", e.what());
        }
    }
    reply(false);  // nobody waits any more; a late answer is ignored anyway
}

void ApprovalFlow::on_review_finished(const QString& decision, const QVariantList& edits) {
    if (!pending_review_) {
        return;
    }
    // Moved out first, so that the member is already empty when the signal and the answer below
    // run other code. A new review begun from there is kept, and a repeated finish is ignored.
    const std::unique_ptr<PendingReview> pending = std::move(pending_review_);
    // Set before the answer goes out, because the answer may lead straight to on_diff_proposed(),
    // which reads it. Any decision other than these two counts as not approved.
    review_approved_ = decision == QLatin1String("approve_once") || decision == QLatin1String("always_allow");
    emit backToChat();  // the turn goes on in the chat
    try {
        // The verdict carries the hunks taken and any edited text, so that
        // exactly what the reviewer settled on is written; the engine keeps
        // the answer.
        pending->reply.answer(verdict_from_review(decision, edits), decision == QLatin1String("always_allow"));
    } catch (const std::exception& e) {
        log()->warn("approval callback failed: {}", e.what());
    }
}

void ApprovalFlow::on_busy(bool busy) {
    if (busy) return;
    withdraw_review();  // a turn that ended no longer waits for an answer
    // An approval that led to no applied changes must not linger, or the first changes of the next
    // turn would stay off screen.
    review_approved_ = false;
}

// ---------------------------------------------------------------------------
// Diffs

namespace detail {

// Keeps the order of the input. In a map, a missing key gives an empty text or false, so an entry
// without a path still yields a FileDiff.
QList<FileDiff> _coerce_diffs(const QVariantList& diffs) {
    QList<FileDiff> out;
    for (const QVariant& item : diffs) {
        if (item.metaType() == QMetaType::fromType<FileDiff>()) {
            out << item.value<FileDiff>();
        } else if (item.metaType() == QMetaType::fromType<QVariantMap>()) {
            const QVariantMap map = item.toMap();
            FileDiff diff;
            diff.path = map.value(QStringLiteral("path")).toString().toStdString();
            diff.old_text = map.value(QStringLiteral("old_text")).toString().toStdString();
            diff.new_text = map.value(QStringLiteral("new_text")).toString().toStdString();
            diff.is_new = map.value(QStringLiteral("is_new")).toBool();
            diff.is_delete = map.value(QStringLiteral("is_delete")).toBool();
            diff.is_rename = map.value(QStringLiteral("is_rename")).toBool();
            const QVariant new_path = map.value(QStringLiteral("new_path"));
            // new_path is set only when the map really has a value, which keeps "no new path"
            // apart from an empty one.
            if (new_path.isValid() && !new_path.isNull()) {
                diff.new_path = new_path.toString().toStdString();
            }
            out << diff;
        }
    }
    return out;
}

}  // namespace detail

// Tries the displays in turn: the applied view, then the view with verdicts per file, then a line
// in the bottom panel. A viewer that lacks an interface or throws only moves the changes on to the
// next.
void ApprovalFlow::on_diff_proposed(const QVariantList& diffs, bool applied) {
    const QList<FileDiff> changes = detail::_coerce_diffs(diffs);
    if (applied && applied_->show(changes)) {
        // After an approved review the chat stays, where the agent goes on.
        if (!review_approved_) window_.show_diff_view();
        // Used up by one batch, so that later changes in the same turn open the diff view again.
        review_approved_ = false;
        window_.set_status(QStringLiteral("%1 change(s) applied").arg(changes.size()), QStringLiteral("busy"));
        return;
    }
    if (auto* view = qobject_cast<panel::DiffView*>(window_.diff_viewer())) {
        try {
            view->set_diffs(changes);
            window_.show_diff_view();
            window_.set_status(QStringLiteral("%1 change(s) proposed").arg(changes.size()), QStringLiteral("busy"));
            return;
        } catch (const std::exception& e) {
            log()->warn("diff viewer set_diffs failed: {}", e.what());
        }
    }
    window_.bottom_panel()->log(QStringLiteral("%1 diff(s) proposed (no viewer).").arg(changes.size()));
}

void ApprovalFlow::on_diffs_accepted(const QStringList& paths) {
    window_.bottom_panel()->log(QStringLiteral("Accepted: ") + quoted_list(paths));
    // During a review a verdict on one file is only noted. The view stays where it is, and
    // pending_review_ is left for on_review_finished() to answer.
    if (pending_review_) {
        // One file of a review: the review's answer writes, or not.
        window_.set_status(QStringLiteral("Accepted ") + paths.join(QStringLiteral(", ")) +
                               QStringLiteral(": approve the review to apply"),
                           QStringLiteral("busy"));
        return;
    }
    window_.show_work_view();
    // Accepted changes can add or remove files, so the tree is read again. A failure there is only
    // logged and does not hold back the status below.
    if (auto* tree = qobject_cast<panel::FileTree*>(window_.file_tree_panel())) {
        try {
            tree->refresh();
        } catch (const std::exception& e) {
            log()->debug("file tree refresh failed: {}", e.what());
        }
    }
    window_.set_status(QStringLiteral("Changes applied"), QStringLiteral("ok"));
}

void ApprovalFlow::on_diffs_rejected(const QStringList& paths) {
    window_.bottom_panel()->log(QStringLiteral("Rejected: ") + quoted_list(paths));
    // As with an accepted file, the review stays open; leaving the diff view here would take away
    // the bar that still has to be answered.
    if (pending_review_) {
        window_.set_status(QStringLiteral("Rejected ") + paths.join(QStringLiteral(", ")) +
                               QStringLiteral(": the review's answer decides the rest"),
                           QStringLiteral("busy"));
        return;
    }
    window_.show_work_view();
    window_.set_status(QStringLiteral("Changes rejected"), QStringLiteral("ok"));
}

}  // namespace brenvik
