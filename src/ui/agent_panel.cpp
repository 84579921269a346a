/*
 * Builds a panel of three stacked sections and fills them from loosely typed payloads. A new plan
 * replaces the old list, while tool calls pile up: add_tool_call appends a row that carries the
 * call's id, and finish_tool_call searches for that id to rewrite the row in place. The build line
 * shows its state through its object name, which has to be followed by a repolish. The lists and
 * the label have the panel as parent, so Qt deletes them with it.
 */
#include "ui/agent_panel.h"

#include "ui/elided_label.h"
#include "ui/widget_helpers.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include <utility>

namespace brenvik {

namespace {

// Name and status of a tool-call payload, as they are shown.
std::pair<QString, QString> tool_call_fields(const QVariant& payload) {
    if (payload.typeId() != QMetaType::QVariantMap) {
        return {QStringLiteral("tool"), QString()};
    }
    const QVariantMap map = payload.toMap();
    const QVariant name = map.value(QStringLiteral("name"));
    // Only a missing or null name becomes "tool"; a name that is present but empty stays empty.
    return {name.isNull() ? QStringLiteral("tool") : visible_line(name.toString()),
            visible_line(map.value(QStringLiteral("status")).toString())};
}

// The id is kept as it came, since it is compared and not shown. Empty means that the call cannot
// be matched to a row.
QString call_id(const QVariant& payload) {
    return payload.typeId() == QMetaType::QVariantMap ? payload.toMap().value(QStringLiteral("id")).toString() : QString();
}

}  // namespace

AgentPanel::AgentPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("RightPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    layout->addWidget(section_header(QStringLiteral("Agent Plan"), this));
    plan_list = new QListWidget(this);
    plan_list->setObjectName(QStringLiteral("PlanList"));
    plan_list->setAccessibleName(QStringLiteral("Agent plan"));
    // Both lists have the same stretch factor, so they share the spare height evenly.
    layout->addWidget(plan_list, 2);

    layout->addWidget(section_header(QStringLiteral("Tool Calls"), this));
    tool_list = new QListWidget(this);
    tool_list->setObjectName(QStringLiteral("ToolCallList"));
    tool_list->setAccessibleName(QStringLiteral("Tool calls"));
    layout->addWidget(tool_list, 2);

    layout->addWidget(section_header(QStringLiteral("Build Status"), this));
    // One line with the whole text in its tooltip: a long build command
    // must not push the lists above it around.
    build_status = new ElidedLabel(QStringLiteral("Idle"), this);
    build_status->setObjectName(QStringLiteral("StatusOk"));
    layout->addWidget(build_status);
}

void AgentPanel::add_plan_item(const QString& title, bool done) {
    plan_list->addItem((done ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + visible_line(title));
}

void AgentPanel::set_plan(const QVariantList& steps) {
    plan_list->clear();
    for (const QVariant& step : steps) {
        // PlanStep has no built-in type id, so it is told apart by its meta type. Whatever is
        // neither a PlanStep nor a map is shown as its string form, not done.
        if (step.metaType() == QMetaType::fromType<PlanStep>()) {
            const auto record = step.value<PlanStep>();
            add_plan_item(QString::fromStdString(record.title), record.done);
        } else if (step.typeId() == QMetaType::QVariantMap) {
            const QVariantMap map = step.toMap();
            QString title = map.value(QStringLiteral("title")).toString();
            // Covers a missing title as well as an empty one: an empty title with detail "Run
            // tests" and done true gives "[x] Run tests".
            if (title.isEmpty()) {
                title = map.value(QStringLiteral("detail")).toString();
            }
            add_plan_item(title, map.value(QStringLiteral("done")).toBool());
        } else {
            add_plan_item(step.toString(), false);
        }
    }
}

void AgentPanel::set_plan(const std::vector<PlanStep>& steps) {
    plan_list->clear();
    for (const PlanStep& step : steps) {
        add_plan_item(QString::fromStdString(step.title), step.done);
    }
}

void AgentPanel::add_tool_call(const QVariant& payload) {
    const auto [name, status] = tool_call_fields(payload);
    auto* row = new QListWidgetItem(QStringLiteral("-> ") + name + QStringLiteral(" (") + status + QStringLiteral(")"));
    // Stored beside the text and not displayed; finish_tool_call finds the row by it. The list
    // takes ownership of the row when it is added.
    row->setData(Qt::UserRole, call_id(payload));
    tool_list->addItem(row);
    tool_list->scrollToBottom();
}

void AgentPanel::finish_tool_call(const QVariant& payload) {
    const auto [name, status] = tool_call_fields(payload);
    // No status counts as success; any other text than these is shown as the result itself.
    const bool ok = status.isEmpty() || status == QLatin1String("ok") || status == QLatin1String("OK");
    const QString mark = ok ? QStringLiteral("OK") : status;
    // The row of the call's start says how it ended, rather than staying "running".
    const QString id = call_id(payload);
    // Searches from the newest row, so a repeated id updates its latest call. Without an id the
    // loop is skipped, as rows lacking one would all match each other.
    for (int i = tool_list->count() - 1; !id.isEmpty() && i >= 0; --i) {
        QListWidgetItem* row = tool_list->item(i);
        if (row->data(Qt::UserRole).toString() == id) {
            row->setText(QStringLiteral("-> ") + name + QStringLiteral(": ") + mark);
            return;
        }
    }
    // No start row was found, so the result gets its own row, indented in place of the arrow. It
    // carries no id and is not rewritten later.
    tool_list->addItem(QStringLiteral("   ") + name + QStringLiteral(": ") + mark);
    tool_list->scrollToBottom();
}

void AgentPanel::set_build_status(const QString& text, bool ok, bool error) {
    build_status->setText(visible(text));
    // `error` wins over `ok`, and with both false the line counts as busy.
    build_status->setObjectName(error ? QStringLiteral("StatusError")
                                      : (ok ? QStringLiteral("StatusOk") : QStringLiteral("StatusBusy")));
    // Qt does not reapply style sheet rules by itself when an object name changes.
    repolish(build_status);
}

}  // namespace brenvik
