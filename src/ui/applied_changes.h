#pragma once
// Changes the agent has already written (at full autonomy, or once a review
// approved them), on show in the diff view as applied, with "Undo this
// change". The undo is the undo of the turn that wrote them, through its
// checkpoint, so it can be had once that turn has ended and its checkpoint
// is closed; until then the viewer says why it waits.

#include "core/records.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace brenvik {

class AgentEngine;
class UndoController;

class AppliedChanges : public QObject {
    Q_OBJECT

public:
    // None is owned; each may be null.
    AppliedChanges(AgentEngine* engine, QWidget* diff_viewer, UndoController* undo, QObject* parent);

    // Puts the changes in the viewer as applied; false when the viewer
    // cannot show changes that way.
    bool show(const QList<FileDiff>& diffs);

signals:
    // The user undid the shown changes from the viewer.
    void undone();

private:
    void on_turn_recorded(qint64 turn_id, qint64 message_id, const QStringList& files);
    void on_busy(bool busy);
    void on_undo_requested();

    void offer_undo(bool available, const QString& note);

    QPointer<AgentEngine> engine_;
    QPointer<QWidget> viewer_;
    QPointer<UndoController> undo_;
    QList<FileDiff> shown_;
    std::optional<qint64> turn_;  // the checkpoint of the turn that wrote them
    bool waiting_for_turn_ = false;
};

}  // namespace brenvik
