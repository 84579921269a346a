/*
 * Takes a command line from the user and starts it in the console. For Run and Build, the
 * project's type picks a preset from a small table, a dialog lets the user change it, and the
 * result goes through approve() before it reaches the terminal panel, or the command runner when
 * that panel is not a terminal. approve() consults the approval policy first and puts the question
 * to the user only when the policy asks for it.
 */
#include "ui/user_commands.h"

#include "agent/approval_policy.h"
#include "ui/agent_panel.h"
#include "ui/approval_flow.h"
#include "ui/bottom_panel.h"
#include "ui/main_window.h"
#include "ui/panel_interfaces.h"
#include "workspace/command_runner.h"
#include "workspace/project_service.h"

#include <QDockWidget>
#include <QInputDialog>
#include <QLineEdit>

#include <exception>

namespace brenvik {

namespace {

struct DefaultCommands {
    const char* type;
    const char* run;
    const char* build;
};

// Types are compared whole and with case, so one without a row here, such as "react", gets an
// empty preset and the user types the line from scratch.
constexpr DefaultCommands DEFAULT_COMMANDS[] = {
    {"python", "python main.py", "python -m build"},
    {"node", "npm start", "npm run build"},
    {"rust", "cargo run", "cargo build"},
    {"go", "go run .", "go build ./..."},
};

const DefaultCommands* defaults_for(const std::string& type) {
    for (const DefaultCommands& entry : DEFAULT_COMMANDS) {
        if (type == entry.type) {
            return &entry;
        }
    }
    return nullptr;
}

// Empty while no project is open; approve() hands this to both the policy's check and its record.
std::optional<std::string> project_id(const MainWindow& window) {
    const auto& project = window.current_project();
    return project ? std::optional<std::string>(project->id) : std::nullopt;
}

}  // namespace

UserCommands::UserCommands(MainWindow& window, ApprovalFlow& approvals, QDockWidget* console_dock)
    : QObject(&window), window_(window), approvals_(approvals), console_dock_(console_dock) {
    setObjectName(QStringLiteral("UserCommands"));
}

QString UserCommands::default_run_command(const std::string& project_type) {
    const DefaultCommands* entry = defaults_for(project_type);
    return entry != nullptr ? QString::fromLatin1(entry->run) : QString();
}

QString UserCommands::default_build_command(const std::string& project_type) {
    const DefaultCommands* entry = defaults_for(project_type);
    return entry != nullptr ? QString::fromLatin1(entry->build) : QString();
}

bool UserCommands::approve(const QString& command) {
    // The same action goes to check(), the question and record(), so an answer is filed under
    // exactly what was looked up.
    const ApprovalAction action = command_action(USER_COMMAND_TOOL, command.toStdString(), ApprovalScope::USER);
    const ApprovalPolicy policy(window_.db());
    const ApprovalVerdict verdict = policy.check(action, project_id(window_));
    if (!verdict.ask) {
        // No question was needed. A risky line that gets through this way still leaves a trace in
        // the console, while an ordinary one passes silently.
        if (CommandRunner::is_risky(action.subject)) {
            window_.bottom_panel()->log(QStringLiteral("Auto-approved (") + QString::fromStdString(action.category) +
                                        QStringLiteral("): ") + command);
        }
        return true;
    }
    const ApprovalAnswer answer = approvals_.request_approval(ApprovalRequest{action, {}});
    // A refusal is recorded as well as an allow.
    policy.record(action, project_id(window_), answer);
    return answer.allowed();
}

void UserCommands::run() {
    if (const auto command = prompt(QStringLiteral("Run command"), default_run_command(project_type()))) {
        run_in_terminal(*command);
    }
}

void UserCommands::build() {
    const auto command = prompt(QStringLiteral("Build command"), default_build_command(project_type()));
    // Cancelled or blank: the build status keeps its old text.
    if (!command) {
        return;
    }
    window_.agent_panel()->set_build_status(QStringLiteral("Building: ") + *command, false);
    run_in_terminal(*command);
}

std::string UserCommands::project_type() const {
    ProjectService* service = window_.project_service();
    if (service == nullptr || !service->is_open()) {
        return "unknown";
    }
    try {
        return service->detect_project_type();
    } catch (const std::exception&) {
        return "unknown";  // the prompt then comes without a preset
    }
}

std::optional<QString> UserCommands::prompt(const QString& title, const QString& preset) {
    bool ok = false;
    const QString text =
        QInputDialog::getText(&window_, title, QStringLiteral("Command:"), QLineEdit::Normal, preset, &ok).trimmed();
    // The text is already trimmed, so a line of spaces counts as blank, and "  go run . " comes
    // back as "go run .".
    if (!ok || text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

void UserCommands::run_in_terminal(const QString& command) {
    CommandRunner* runner = window_.command_runner();
    BottomPanel* console = window_.bottom_panel();
    // Checked before approve(), so the user is not asked about a command that could not be
    // started.
    if (runner == nullptr) {
        console->log(QStringLiteral("No command runner available."));
        return;
    }
    if (!approve(command)) {
        console->log(QStringLiteral("Denied: ") + command);
        window_.set_status(QStringLiteral("Command denied"), QStringLiteral("error"));
        return;
    }
    // Only an approved command brings the dock up; a denied one leaves it as it was.
    console_dock_->show();
    console->setCurrentIndex(0);
    try {
        // The cast gives null when there is no terminal panel or it lacks the Terminal interface;
        // the runner then takes the line directly.
        if (auto* terminal = qobject_cast<panel::Terminal*>(window_.terminal_panel())) {
            terminal->run(command);
        } else {
            runner->run(command);
        }
    } catch (const std::exception& e) {
        window_.set_status(QStringLiteral("Run failed: ") + QString::fromUtf8(e.what()), QStringLiteral("error"));
        return;
    }
    window_.set_status(QStringLiteral("Running: ") + command, QStringLiteral("busy"));
}

}  // namespace brenvik
