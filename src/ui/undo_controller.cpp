/*
 * Carries an undo request from the toolbar action or the chat through planning, a diff preview and
 * a question to the actual restore by Checkpoints. undo_last only finds the newest turn of the
 * session; both ways meet in undo_turn, which plans everything before it asks and writes nothing
 * until the answer is yes. In the other direction the chat is told which turns can be undone, live
 * as they are recorded and again when a stored chat is loaded. The engine and the panels are held
 * by weak pointers, as they may go before this object does.
 */
#include "ui/undo_controller.h"

#include "agent/agent_engine.h"
#include "core/logging.h"
#include "db/database.h"
#include "ui/panel_interfaces.h"
#include "ui/widget_helpers.h"
#include "workspace/project_service.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <spdlog/spdlog.h>

namespace brenvik {

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.ui.undo");
    return instance;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Each file from its current content back to its content before the turn.
QList<FileDiff> preview_diffs(const std::vector<UndoPlan>& plans) {
    QList<FileDiff> diffs;
    for (const UndoPlan& plan : plans) {
        for (const UndoFile& f : plan.files) {
            // Files that need no change stay out of the preview. A file in two plans gives two
            // diffs here, whereas the confirmation lists it once.
            if (f.action == UndoAction::NONE) continue;
            FileDiff diff;
            diff.path = f.path;
            diff.old_text = f.current_text;
            // A file that cannot be restored gets the same text on both sides, so the preview
            // promises no change for it.
            diff.new_text = f.restorable ? f.before_text : f.current_text;
            // The flags describe the undo, not the turn: a file the turn deleted appears as new,
            // and one it created appears as deleted.
            diff.is_new = f.action == UndoAction::RECREATE;
            diff.is_delete = f.action == UndoAction::REMOVE;
            diffs.append(diff);
        }
    }
    return diffs;
}

}  // namespace

UndoController::UndoController(AgentEngine* engine, QWidget* chat_panel, QWidget* diff_viewer, QWidget* parent_widget)
    : QObject(parent_widget), engine_(engine), chat_(chat_panel), diff_viewer_(diff_viewer),
      parent_widget_(parent_widget) {
    action_ = new QAction(QStringLiteral("Undo last agent turn"), this);
    action_->setObjectName(QStringLiteral("undoLastAgentTurn"));
    action_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Z));
    // The shortcut works in whichever of the application's windows has the focus.
    action_->setShortcutContext(Qt::ApplicationShortcut);
    action_->setToolTip(QStringLiteral("Undo the file changes of the agent's last turn (Ctrl+Alt+Z)"));
    // Reflects the engine as it is at construction; undo_last tests again when the action is
    // triggered.
    action_->setEnabled(engine != nullptr && engine->checkpoints() != nullptr);
    connect(action_, &QAction::triggered, this, &UndoController::undo_last);
    if (engine != nullptr) {
        connect(engine, &AgentEngine::turnChangesRecorded, this, &UndoController::on_turn_recorded);
    }
    // The cast yields null for a null panel as well as for one without this interface, so a chat
    // that cannot show turns is simply not connected.
    if (auto* turns = qobject_cast<panel::ChatTurns*>(chat_panel)) {
        turns->connect_undo_requested(this, [this](qint64 turn_id) { undo_turn(turn_id); });
    }
}

void UndoController::on_turn_recorded(qint64 turn_id, qint64 /*message_id*/, const QStringList& files) {
    // Live, the turn's message is the chat's latest assistant message (0).
    if (auto* turns = qobject_cast<panel::ChatTurns*>(chat_.data())) turns->show_turn_changes(turn_id, 0, files);
}

// Walks the session's stored checkpoints and gives the chat back its undo offers, with the marks
// for interrupted and undone turns. Needs the chat to be loaded already, since each list is
// attached to a message by number.
void UndoController::offer_stored_turns(const QString& session_id) {
    auto* turns = qobject_cast<panel::ChatTurns*>(chat_.data());
    if (!engine_ || !engine_->checkpoints() || !engine_->db() || turns == nullptr) return;
    Database* db = engine_->db();
    try {
        const auto checkpoints = db->list_checkpoints(session_id.toStdString());
        for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {  // oldest first, as the chat reads
            // A turn that was never closed, or whose snapshot is no longer in the store, is not
            // offered.
            if (!it->closed_at || !engine_->checkpoints()->store().exists(it->snapshot_id)) continue;
            QStringList files;
            for (const CheckpointFile& f : db->list_checkpoint_files(it->id)) files << qs(f.path);
            // A checkpoint without a message, or with one the database cannot number, becomes 0.
            // That value must not reach show_turn_changes, where on_turn_recorded uses it to mean
            // the latest reply.
            const qint64 number = it->message_id ? db->message_number(*it->message_id).value_or(0) : 0;
            if (number <= 0) continue;  // without its message the list would land under the wrong reply
            if (it->interrupted) turns->mark_turn_interrupted(it->id);
            turns->show_turn_changes(it->id, number, files);
            if (it->undone_at) turns->mark_turn_undone(it->id);
        }
    } catch (const std::exception& e) {
        // The failure ends the walk; turns offered before it stay in the chat.
        log()->warn("stored turns not offered: {}", e.what());
    }
}

void UndoController::undo_last() {
    if (!engine_ || !engine_->checkpoints()) return;
    if (engine_->is_busy()) {
        report(QStringLiteral("The agent is working; stop it before undoing a turn."));
        return;
    }
    // Stays empty when the lookup throws, so a failed lookup ends in the same message as a chat
    // without turns.
    std::optional<std::int64_t> id;
    try {
        id = engine_->checkpoints()->last_turn(engine_->session_id());
    } catch (const std::exception& e) {
        log()->warn("last turn not found: {}", e.what());
    }
    if (!engine_->session_id() || !id) {
        report(QStringLiteral("There is no agent turn to undo in this chat."));
        return;
    }
    undo_turn(*id);
}

void UndoController::undo_turn(qint64 turn_id) {
    if (!engine_ || !engine_->checkpoints() || !engine_->project_service()) return;
    // Tested here as well as in undo_last because the chat calls this method directly.
    if (engine_->is_busy()) {
        report(QStringLiteral("The agent is working; stop it before undoing a turn."));
        return;
    }
    Checkpoints& checkpoints = *engine_->checkpoints();
    const ProjectService& project = *engine_->project_service();
    std::vector<UndoPlan> plans;
    try {
        // The turn's own plan names the later turns that have to go first. It is added last:
        // undoing turn 5 with later turns 9 and 7 gives the plans 9, 7, 5. All previews are made
        // before anything is written, so an exception here leaves the files as they are.
        const UndoPlan plan = checkpoints.preview(turn_id, project);
        for (const std::int64_t later : plan.later_turns) plans.push_back(checkpoints.preview(later, project));
        plans.push_back(plan);
    } catch (const std::exception& e) {
        report(QStringLiteral("This turn cannot be undone: ") + qs(e.what()));
        return;
    }
    // Comes before the question, so that the diffs are in place when the user decides.
    show_preview(plans);
    std::set<std::string> overwrite;
    // A function set through set_confirm replaces the dialog entirely and then has to fill
    // `overwrite` itself.
    const bool go = confirm_ ? confirm_(plans, overwrite) : show_confirmation(plans, overwrite);
    if (!go) return;

    QStringList lines;
    for (const UndoPlan& plan : plans) {  // newest first
        for (const std::string& note : undo_plan_notes(plan)) lines << qs(note);
        try {
            // One file kept because it had changed, or one that failed, is enough to leave the
            // turn unmarked in the chat. With outcomes for three files of which one is
            // KEPT_CHANGED, the other two do not make the turn count as undone.
            bool complete = true;
            // The same set of ticked paths serves every plan, so one tick covers a file in all the
            // turns being undone.
            for (const UndoOutcome& o : checkpoints.undo(plan.checkpoint.id, project, overwrite)) {
                lines << qs(undo_outcome_text(o));
                complete = complete && o.status != UndoStatus::KEPT_CHANGED && o.status != UndoStatus::FAILED;
            }
            auto* turns = qobject_cast<panel::ChatTurns*>(chat_.data());
            if (complete && turns != nullptr) turns->mark_turn_undone(plan.checkpoint.id);
        } catch (const std::exception& e) {
            // The failure becomes a line of the report, and the loop goes on to the next older
            // turn.
            lines << QStringLiteral("failed: ") + qs(e.what());
        }
    }
    // Sent once after all plans, also when some failed, because other files may have been written
    // by then.
    emit engine_->project_service()->fileTreeChanged();
    lines << qs(Checkpoints::COMMANDS_NOTE);
    report(lines.join('\n'));
}

void UndoController::show_preview(const std::vector<UndoPlan>& plans) {
    auto* view = qobject_cast<panel::DiffView*>(diff_viewer_.data());
    if (view == nullptr) return;
    try {
        view->set_diffs(preview_diffs(plans));
    } catch (const std::exception& e) {
        // The preview is only a help: if it fails, that is logged and the question is still asked.
        log()->warn("undo preview not shown: {}", e.what());
    }
}

// Builds the dialog from the plans and waits for the answer. `overwrite` is added to only after
// Undo was pressed; on cancel it is left as it came.
bool UndoController::show_confirmation(const std::vector<UndoPlan>& plans, std::set<std::string>& overwrite) {
    QDialog dialog(parent_widget_);
    dialog.setWindowTitle(QStringLiteral("Undo agent turn"));
    dialog.setAccessibleName(QStringLiteral("Undo agent turn"));
    auto* layout = new QVBoxLayout(&dialog);
    // The last plan is the requested turn and is not counted: three plans are announced as 2
    // turns.
    if (plans.size() > 1) {
        layout->addWidget(new QLabel(
            QStringLiteral("Later turns changed the same files; they are undone first, newest first (%1 turns).")
                .arg(plans.size() - 1),
            &dialog));
    }
    for (const UndoPlan& plan : plans) {
        for (const std::string& note : undo_plan_notes(plan)) {
            auto* label = new QLabel(qs(note), &dialog);
            // Fixed as plain text, so that a note containing markup is shown literally.
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            layout->addWidget(label);
        }
    }
    layout->addWidget(new QLabel(QStringLiteral("These files go back to their state before the turn:"), &dialog));
    std::vector<std::pair<QCheckBox*, std::string>> ticks;
    std::set<std::string> listed;
    for (const UndoPlan& plan : plans) {
        for (const UndoFile& f : plan.files) {
            // Plans run newest first, so a file found in several is listed once, as the newest
            // plan describes it. NONE is tested before the insert; otherwise an entry with nothing
            // to do would hide the same file in an older plan.
            if (f.action == UndoAction::NONE || !listed.insert(f.path).second) continue;
            QString text = visible_line(qs(f.path));
            if (f.action == UndoAction::REMOVE) text += QStringLiteral("  (created by the turn: removed)");
            if (f.action == UndoAction::RECREATE) text += QStringLiteral("  (deleted by the turn: returned)");
            // The order of cases matters: a file that cannot be restored never gets a box, even if
            // it also changed after the turn.
            if (!f.restorable) {
                layout->addWidget(plain_label(text + QStringLiteral("  - cannot be restored: ") + qs(f.note), &dialog));
            } else if (f.changed_after) {
                auto* box = new QCheckBox(text + QStringLiteral("  - changed after the turn; tick to overwrite"),
                                          &dialog);
                box->setAccessibleName(QStringLiteral("Overwrite ") + visible_line(qs(f.path)));
                layout->addWidget(box);
                // The path is kept beside the box because the box's text has been made visible and
                // extended, and Checkpoints needs the path as it stands in the plan.
                ticks.emplace_back(box, f.path);
            } else {
                layout->addWidget(plain_label(text, &dialog));
            }
        }
    }
    // Reached when every entry was NONE; the dialog can still be confirmed.
    if (listed.empty()) layout->addWidget(new QLabel(QStringLiteral("Every file is already as before."), &dialog));
    layout->addWidget(new QLabel(qs(Checkpoints::COMMANDS_NOTE), &dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    // Only the caption changes; the button keeps its accept role and so still ends in accept().
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Undo"));
    buttons->button(QDialogButtonBox::Ok)->setAccessibleName(QStringLiteral("Undo"));
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName(QStringLiteral("Cancel"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted) return false;
    // The boxes belong to the dialog, which lives until this function returns, so they can still
    // be read after exec().
    for (const auto& [box, path] : ticks) {
        if (box->isChecked()) overwrite.insert(path);
    }
    return true;
}

// Refusals and results both come through here, so a function set with set_report receives them all
// and no message box opens.
void UndoController::report(const QString& text) {
    if (report_) {
        report_(text);
        return;
    }
    plain_message(parent_widget_, QMessageBox::Information, QStringLiteral("Undo agent turn"), text);
}

}  // namespace brenvik
