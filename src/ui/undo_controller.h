#pragma once
// Undo of agent turns in the window: the toolbar action "Undo last agent
// turn" (Ctrl+Alt+Z), the chat's "Undo changes" under each turn that changed
// files, the preview in the diff view and the confirmation. The chat and the
// diff view are reached through their panel interfaces, so either may be absent.

#include "agent/checkpoints.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QAction;
class QWidget;

namespace brenvik {

class AgentEngine;

class UndoController : public QObject {
    Q_OBJECT

public:
    // None is owned; each may be null. `parent_widget` parents the dialogs
    // and the action's shortcut.
    UndoController(AgentEngine* engine, QWidget* chat_panel, QWidget* diff_viewer, QWidget* parent_widget);

    QAction* action() const { return action_; }

    // Asked before anything is written: the plan of every turn to undo
    // (newest first) -> go ahead, with the changed-after files the user
    // ticked in `overwrite`. The default is the confirmation dialog.
    using ConfirmFn = std::function<bool(const std::vector<UndoPlan>& plans, std::set<std::string>& overwrite)>;
    void set_confirm(ConfirmFn confirm) { confirm_ = std::move(confirm); }
    // Shows the outcome; the default is a message box.
    using ReportFn = std::function<void(const QString& text)>;
    void set_report(ReportFn report) { report_ = std::move(report); }

public slots:
    // Undo of one turn (with the later turns on the same files, newest first).
    void undo_turn(qint64 turn_id);
    void undo_last();
    // After a chat was loaded: offers undo again for its stored turns.
    void offer_stored_turns(const QString& session_id);

private slots:
    void on_turn_recorded(qint64 turn_id, qint64 message_id, const QStringList& files);

private:
    bool show_confirmation(const std::vector<UndoPlan>& plans, std::set<std::string>& overwrite);
    void show_preview(const std::vector<UndoPlan>& plans);
    void report(const QString& text);

    QPointer<AgentEngine> engine_;
    QPointer<QWidget> chat_;
    QPointer<QWidget> diff_viewer_;
    QPointer<QWidget> parent_widget_;
    QAction* action_ = nullptr;
    ConfirmFn confirm_;
    ReportFn report_;
};

}  // namespace brenvik
