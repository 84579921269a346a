/*
 * Shows the hub's server states as a tree two levels deep, servers with their tools below, and
 * passes the user's check marks, restarts and trust on to ToolServers. A timer drives refresh,
 * which compares the new states with those last drawn and rebuilds the tree only on a difference.
 * The tree's signals are blocked during a rebuild, so apply_check hears the user's changes and not
 * the dialog's own. Rows are identified by the raw names in column 0's user data, never by their
 * shown text. A separate function asks the trust question in a box of its own, without this
 * dialog.
 */
#include "ui/tool_servers_dialog.h"

#include "agent/mcp/tool_servers.h"
#include "ui/widget_helpers.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <thread>

namespace brenvik {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

constexpr int REFRESH_MS = 500;

// "  repo: npx -y some-server" per waiting server.
QString waiting_list(const std::vector<mcp::McpServerConfig>& waiting) {
    // Each entry starts with its line break, so the result can be appended straight to a sentence;
    // no waiting servers give an empty string.
    QString text;
    for (const mcp::McpServerConfig& server : waiting) {
        text += QStringLiteral("\n  ") + visible_line(qs(server.name)) + QStringLiteral(": ") +
                visible_line(qs(server.launch_text()));
    }
    return text;
}

// Ends in a colon because both the dialog and the separate box append waiting_list to it.
const QString TRUST_QUESTION = QStringLiteral(
    "This project lists tool servers of its own. Trusting them starts these programs now and whenever the "
    "project opens:");

}  // namespace

ToolServersDialog::ToolServersDialog(std::shared_ptr<mcp::ToolServers> servers, QWidget* parent)
    : QDialog(parent), servers_(std::move(servers)) {
    setObjectName(QStringLiteral("ToolServersDialog"));
    setWindowTitle(QStringLiteral("MCP servers"));
    resize(720, 520);

    where_ = plain_label(QStringLiteral("Servers are listed in ") + visible_line(qs(servers_->user_config().string())) +
                             QStringLiteral(" and in a project's .brenvik/mcp.json."),
                         this);
    where_->setWordWrap(true);
    tree_ = new QTreeWidget(this);
    tree_->setAccessibleName(QStringLiteral("MCP servers and their tools"));
    tree_->setHeaderLabels({QStringLiteral("Server or tool"), QStringLiteral("State"), QStringLiteral("Command")});
    tree_->header()->setStretchLastSection(true);
    tree_->setColumnWidth(0, 220);
    tree_->setColumnWidth(1, 200);
    log_ = new QPlainTextEdit(this);
    log_->setAccessibleName(QStringLiteral("Server log"));
    log_->setReadOnly(true);
    log_->setMaximumBlockCount(200);
    log_->setPlaceholderText(QStringLiteral("The selected server's last messages appear here."));

    restart_ = new QPushButton(QStringLiteral("&Restart"), this);
    restart_->setAccessibleName(QStringLiteral("Restart server"));
    trust_ = new QPushButton(QStringLiteral("&Trust project servers\u2026"), this);
    trust_->setAccessibleName(QStringLiteral("Trust project servers"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->addButton(restart_, QDialogButtonBox::ActionRole);
    buttons->addButton(trust_, QDialogButtonBox::ActionRole);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(where_);
    layout->addWidget(tree_, 3);
    layout->addWidget(plain_label(QStringLiteral("Log:"), this));
    layout->addWidget(log_, 1);
    layout->addWidget(buttons);

    // Close has the reject role, so pressing it arrives as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(restart_, &QPushButton::clicked, this, &ToolServersDialog::restart_selected);
    connect(trust_, &QPushButton::clicked, this, &ToolServersDialog::trust_project);
    // Follows the user's moves through the tree. A rebuild blocks this signal, so refresh repeats
    // both steps at its end.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] {
        restart_->setEnabled(!selected_server().isEmpty());
        show_log();
    });
    // itemChanged fires for any change to an item's data, whether by code or by the user; refresh
    // therefore blocks signals while it fills the rows.
    connect(tree_, &QTreeWidget::itemChanged, this, &ToolServersDialog::apply_check);
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &ToolServersDialog::refresh);
    timer_->start(REFRESH_MS);
    // Fills the tree now, since the first tick is half a second away. It comes last because
    // refresh uses the tree, the log and both buttons.
    refresh();
}

// The raw name of the server the selection belongs to: a tool row answers with its parent, and one
// step up is enough in a tree of two levels. Empty when nothing is selected.
QString ToolServersDialog::selected_server() const {
    const QTreeWidgetItem* item = tree_->currentItem();
    if (item == nullptr) return {};
    if (item->parent() != nullptr) item = item->parent();
    return item->data(0, Qt::UserRole).toString();
}

void ToolServersDialog::refresh() {
    // Must be read before the tree is cleared, which deletes the current item.
    const QString selected = selected_server();
    const std::vector<mcp::McpServerStatus> list = servers_->hub()->status();
    // Rebuilt only when something changed, so that the selection and the scroll stay put.
    QStringList rows;
    for (const mcp::McpServerStatus& status : list) {
        // One string per server and one per tool make up the fingerprint of what was drawn. The
        // log's size is part of it although the tree does not show it: a server going from 3 log
        // lines to 4 gets past the comparison below, and so show_log runs.
        rows << qs(status.name + status.summary() + status.launch + std::to_string(status.log.size()));
        for (const mcp::McpTool& tool : status.tools) rows << qs(tool.name);
    }
    if (rows == tree_->property("rows").toStringList()) return;
    // The fingerprint is kept on the tree itself as a dynamic property; a tree that has never been
    // filled reads back as an empty list.
    tree_->setProperty("rows", rows);
    const QSignalBlocker quiet(tree_);  // check marks set here are no user's choice
    tree_->clear();
    bool any_waiting = false;
    for (const mcp::McpServerStatus& status : list) {
        auto* row = new QTreeWidgetItem(tree_);
        // The raw name is the key for selection, restart and check marks, because visible_line may
        // alter the text that is shown.
        row->setData(0, Qt::UserRole, qs(status.name));
        row->setText(0, visible_line(qs(status.name)));
        row->setText(1, visible_line(qs(status.summary())));
        row->setToolTip(1, plain_tooltip(visible(qs(status.summary()))));
        row->setText(2, (status.from_project ? QStringLiteral("project: ") : QString()) +
                            visible_line(qs(status.launch)));
        row->setToolTip(2, plain_tooltip(visible_line(qs(status.launch))));
        // The user's own servers can be turned on and off here; a project's are the project's.
        const bool own = !status.from_project;
        // Tree items are checkable by default, so the flag has to be taken away from a project's
        // rows. apply_check relies on it to ignore them.
        row->setFlags(own ? row->flags() | Qt::ItemIsUserCheckable : row->flags() & ~Qt::ItemIsUserCheckable);
        // Only a disabled server is unchecked; one that failed or is starting keeps its mark,
        // since the mark tells what the user chose and not how the server fares. A project's row
        // gets no check state and so shows no box.
        if (own) row->setCheckState(0, status.state == mcp::McpState::DISABLED ? Qt::Unchecked : Qt::Checked);
        any_waiting = any_waiting || status.state == mcp::McpState::UNTRUSTED;
        for (const mcp::McpTool& tool : status.tools) {
            auto* child = new QTreeWidgetItem(row);
            // The bare tool name, which set_tool_offered is given together with the parent's name;
            // the text below shows the name built from both.
            child->setData(0, Qt::UserRole, qs(tool.name));
            child->setText(0, visible_line(qs(mcp::model_tool_name(status.name, tool.name))));
            child->setFlags(own ? child->flags() | Qt::ItemIsUserCheckable
                                : child->flags() & ~Qt::ItemIsUserCheckable);
            if (own) child->setCheckState(0, tool.offered ? Qt::Checked : Qt::Unchecked);
            child->setText(1, tool.read_only ? QStringLiteral("read-only") : QString());
            child->setText(2, visible_line(qs(tool.description)));
            child->setToolTip(2, plain_tooltip(visible(qs(tool.description))));
        }
        // Selection is restored by server name, so a selected tool row gives way to the row of its
        // server after a rebuild.
        if (qs(status.name) == selected) tree_->setCurrentItem(row);
    }
    trust_->setEnabled(any_waiting);
    // Signals are still blocked here, so the handler for a changed selection has not run and its
    // work is done by hand.
    restart_->setEnabled(!selected_server().isEmpty());
    show_log();
}

void ToolServersDialog::apply_check(QTreeWidgetItem* item) {
    // Other edits also raise itemChanged, so only a row that may be checked and holds a check
    // state goes further.
    if (item == nullptr || !(item->flags() & Qt::ItemIsUserCheckable) || !item->data(0, Qt::CheckStateRole).isValid()) {
        return;
    }
    const bool on = item->checkState(0) == Qt::Checked;
    try {
        // A row without a parent is a server; any other is a tool, named together with the server
        // above it.
        if (item->parent() == nullptr) {
            servers_->set_server_enabled(item->data(0, Qt::UserRole).toString().toStdString(), on);
        } else {
            servers_->set_tool_offered(item->parent()->data(0, Qt::UserRole).toString().toStdString(),
                                       item->data(0, Qt::UserRole).toString().toStdString(), on);
        }
    } catch (const std::exception& e) {
        plain_message(this, QMessageBox::Warning, QStringLiteral("MCP servers"),
                      QStringLiteral("The change could not be saved: ") + qs(e.what()));
    }
    // Not now: the tree is still inside its handling of the click or key
    // that changed the item, and a rebuild would delete that item under it.
    QTimer::singleShot(0, this, &ToolServersDialog::refresh);
}

// Takes the states afresh from the hub and joins the selected server's lines. With no server
// selected nothing matches, and the view is emptied.
void ToolServersDialog::show_log() {
    const QString name = selected_server();
    QString text;
    for (const mcp::McpServerStatus& status : servers_->hub()->status()) {
        if (qs(status.name) != name) continue;
        for (const std::string& line : status.log) text += visible_line(qs(line)) + u'\n';
    }
    // Setting the text resets the cursor and the scroll position, so equal text is left alone.
    if (log_->toPlainText() != text) log_->setPlainText(text);
}

void ToolServersDialog::restart_selected() {
    // The worker thread captures the hub and a copy of the name, not the dialog, so it touches no
    // widget. The new state shows up through the timed refresh.
    const QString name = selected_server();
    if (name.isEmpty()) return;
    // Stopping waits for the server to go: that happens away from the window.
    std::thread([hub = servers_->hub(), name = name.toStdString()] { hub->restart(name); }).detach();
}

void ToolServersDialog::trust_project() {
    // Asked again at the click, because the button reflects the last rebuild and the waiting
    // servers may have changed since.
    const std::vector<mcp::McpServerConfig> waiting = servers_->untrusted();
    if (waiting.empty()) return;
    if (plain_message(this, QMessageBox::Question, QStringLiteral("Trust project servers"),
                      TRUST_QUESTION + waiting_list(waiting), QMessageBox::Yes | QMessageBox::No,
                      QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    try {
        servers_->trust_project();
    } catch (const std::exception& e) {
        plain_message(this, QMessageBox::Warning, QStringLiteral("Trust project servers"),
                      QStringLiteral("The trust could not be kept: ") + qs(e.what()));
    }
    // Shows the result without waiting for the next tick.
    refresh();
}

void offer_project_tool_servers(const std::shared_ptr<mcp::ToolServers>& servers, QWidget* parent) {
    if (!servers) return;
    const std::vector<mcp::McpServerConfig> waiting = servers->untrusted();
    if (waiting.empty()) return;
    // Made on the heap because open() returns before the user answers; WA_DeleteOnClose below
    // frees it.
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Trust project servers"),
                                TRUST_QUESTION + waiting_list(waiting), QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("TrustProjectServers"));
    // The names and commands come from the project, and a message box left to detect the format
    // could render markup in them.
    box->setTextFormat(Qt::PlainText);
    QPushButton* trust = box->addButton(QStringLiteral("&Trust and start"), QMessageBox::AcceptRole);
    trust->setAccessibleName(QStringLiteral("Trust and start"));
    QPushButton* later = box->addButton(QStringLiteral("&Not now"), QMessageBox::RejectRole);
    later->setAccessibleName(QStringLiteral("Not now"));
    // Enter pressed without thought then starts nothing.
    box->setDefaultButton(later);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Holding the shared pointer keeps the servers object alive until the box is gone, even if its
    // other owners let go first.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [servers, trust](QAbstractButton* clicked) {
        if (clicked != trust) return;
        try {
            servers->trust_project();
        } catch (const std::exception&) {
            // Not kept: the box comes again when the project next opens.
        }
    });
    box->open();
}

}  // namespace brenvik
