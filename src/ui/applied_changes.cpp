/*
 * Keeps changes the agent has written on show in the diff viewer and tracks whether they can be
 * undone. show() displays them and starts waiting; after that either on_turn_recorded() supplies
 * the turn id and turns undo on, or on_busy(false) comes first and the viewer says that no copy
 * exists. waiting_for_turn_ lets only the first of the two count. on_undo_requested() hands the
 * turn to the undo controller and reads the outcome from the database.
 */
#include "ui/applied_changes.h"

#include "agent/agent_engine.h"
#include "core/logging.h"
#include "db/database.h"
#include "ui/panel_interfaces.h"
#include "ui/undo_controller.h"

#include <QWidget>

#include <spdlog/spdlog.h>

namespace brenvik {

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.ui.applied_changes");
    return instance;
}

constexpr const char* UNDO_NOTE =
    "These changes are on disk. Undo puts back the files as they were before this turn of the agent.";

}  // namespace

AppliedChanges::AppliedChanges(AgentEngine* engine, QWidget* diff_viewer, UndoController* undo, QObject* parent)
    : QObject(parent), engine_(engine), viewer_(diff_viewer), undo_(undo) {
    if (engine != nullptr) {
        connect(engine, &AgentEngine::turnChangesRecorded, this, &AppliedChanges::on_turn_recorded);
        connect(engine, &AgentEngine::busyChanged, this, &AppliedChanges::on_busy);
    }
    if (auto* applied = qobject_cast<panel::AppliedDiffs*>(diff_viewer)) {
        applied->connect_undo_requested(this, [this] { on_undo_requested(); });
    }
}

bool AppliedChanges::show(const QList<FileDiff>& diffs) {
    auto* applied = qobject_cast<panel::AppliedDiffs*>(viewer_.data());
    if (applied == nullptr) return false;
    try {
        applied->show_applied(diffs);
    } catch (const std::exception& e) {
        log()->warn("diff viewer show_applied failed: {}", e.what());
        return false;
    }
    shown_ = diffs;
    // Forgets the turn of whatever was shown before, so that an undo request cannot reach those
    // older changes while the new turn's id is still unknown.
    turn_.reset();
    // The changes come from a turn still at work; its checkpoint closes when it ends.
    waiting_for_turn_ = true;
    offer_undo(false, QStringLiteral("These changes are on disk. Undo is possible once the agent's turn ends."));
    return true;
}

void AppliedChanges::on_turn_recorded(qint64 turn_id, qint64 /*message_id*/, const QStringList& /*files*/) {
    if (!waiting_for_turn_) return;
    // Cleared here so that the busyChanged(false) that follows does not replace this offer with
    // the note that no copy was kept.
    waiting_for_turn_ = false;
    turn_ = turn_id;
    offer_undo(true, QString::fromLatin1(UNDO_NOTE));
}

void AppliedChanges::on_busy(bool busy) {
    // A turn that ends without a checkpoint (no database, nothing saved) has
    // nothing to undo from; turnChangesRecorded comes before the end.
    if (busy || !waiting_for_turn_) return;
    waiting_for_turn_ = false;
    offer_undo(false, QStringLiteral("These changes are on disk. No copy of the files was kept, so they cannot be "
                                     "undone here."));
}

void AppliedChanges::on_undo_requested() {
    if (!turn_ || !undo_) return;
    // Copied because show() below resets turn_.
    const qint64 turn = *turn_;
    undo_->undo_turn(turn);  // previews, confirms and reports
    bool done = false;
    if (engine_ && engine_->db() != nullptr) {
        try {
            const auto checkpoint = engine_->db()->get_checkpoint(turn);
            // A missing checkpoint, a failed lookup or no database all leave done false, so the
            // changes come back with undo still on offer.
            done = checkpoint && checkpoint->undone_at.has_value();
        } catch (const std::exception& e) {
            log()->warn("checkpoint lookup failed: {}", e.what());
        }
    }
    if (done) {
        turn_.reset();
        emit undone();
        return;
    }
    // Cancelled, or not every file could go back: the preview gives way to
    // the changes again, still undoable.
    show(shown_);
    // show() has just started waiting again, but this turn is already recorded. Left set, the flag
    // would let the next turn's end or record replace the offer made below.
    waiting_for_turn_ = false;
    turn_ = turn;
    offer_undo(true, QString::fromLatin1(UNDO_NOTE));
}

void AppliedChanges::offer_undo(bool available, const QString& note) {
    auto* applied = qobject_cast<panel::AppliedDiffs*>(viewer_.data());
    if (applied == nullptr) return;
    try {
        applied->set_undo_available(available, note);
    } catch (const std::exception& e) {
        log()->debug("diff viewer set_undo_available failed: {}", e.what());
    }
}

}  // namespace brenvik
