#pragma once
// The tool servers the agent may use: each server's state (starting, ready
// with its tools, failed with the reason, waiting for trust), its command or
// address and its last log lines; turn one of the user's servers or tools
// on or off, restart a server, trust the open project's own. States are read from the hub every half second, never
// waited for.

#include <QDialog>

#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace brenvik {

namespace mcp {
class ToolServers;
}

class ToolServersDialog : public QDialog {
    Q_OBJECT

public:
    ToolServersDialog(std::shared_ptr<mcp::ToolServers> servers, QWidget* parent = nullptr);

    QTreeWidget* tree() const { return tree_; }
    QPlainTextEdit* log_view() const { return log_; }

public slots:
    // Reads the states again (also every half second while shown).
    void refresh();
    void restart_selected();
    // Names each waiting server's command and, once confirmed, lets them run.
    void trust_project();

private:
    QString selected_server() const;
    // A server or tool the user checked or unchecked: kept in mcp.json.
    void apply_check(QTreeWidgetItem* item);
    void show_log();

    std::shared_ptr<mcp::ToolServers> servers_;
    QTreeWidget* tree_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QLabel* where_ = nullptr;
    QPushButton* restart_ = nullptr;
    QPushButton* trust_ = nullptr;
    QTimer* timer_ = nullptr;
};

// Asks, without holding the window up, whether the open project's waiting
// tool servers may run, naming each command; does nothing when none waits.
void offer_project_tool_servers(const std::shared_ptr<mcp::ToolServers>& servers, QWidget* parent);

}  // namespace brenvik
