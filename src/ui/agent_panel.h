#pragma once
// Right dock of the main window: the agent's plan, its tool calls and the
// build status line.

#include "core/records.h"

#include <QVariant>
#include <QWidget>

#include <vector>

class QLabel;
class QListWidget;

namespace brenvik {

class AgentPanel : public QWidget {
    Q_OBJECT

public:
    explicit AgentPanel(QWidget* parent = nullptr);

    // Steps given as maps (title, else detail; done) or as PlanStep values.
    void set_plan(const QVariantList& steps);
    void set_plan(const std::vector<PlanStep>& steps);
    // Payload: the map form of a ToolCall (id, name, status); anything else
    // counts as a call named "tool" with no status. A finished call's row
    // replaces the row of its start (same id).
    void add_tool_call(const QVariant& payload);
    void finish_tool_call(const QVariant& payload);
    void set_build_status(const QString& text, bool ok = true, bool error = false);

    QListWidget* plan_list = nullptr;
    QListWidget* tool_list = nullptr;
    QLabel* build_status = nullptr;

private:
    void add_plan_item(const QString& title, bool done);
};

}  // namespace brenvik

Q_DECLARE_METATYPE(brenvik::PlanStep)
