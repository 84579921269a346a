#pragma once
// The user's own command lines, for the window: Run and Build (a prompt
// preset with the project type's default) and the lines typed into the
// terminal. A risky line is asked about unless an allow of the user's scope
// covers it, and the answer is kept by the approval policy: an allow given
// here covers the user's own lines, never the agent's commands.

#include <QObject>
#include <QString>

#include <optional>
#include <string>

class QDockWidget;

namespace brenvik {

class ApprovalFlow;
class MainWindow;

class UserCommands : public QObject {
    Q_OBJECT

public:
    // `console_dock` holds the terminal; it is shown when a command starts.
    UserCommands(MainWindow& window, ApprovalFlow& approvals, QDockWidget* console_dock);

    // The default Run and Build command lines of a project type ("" when
    // the type has none).
    static QString default_run_command(const std::string& project_type);
    static QString default_build_command(const std::string& project_type);

    // Whether this line of the user's may run, asking about a risky one.
    bool approve(const QString& command);

    // The toolbar's Run and Build: the line is asked for, then run in the terminal.
    void run();
    void build();

private:
    // The open project's type, or "unknown".
    std::string project_type() const;
    // A single-line command prompt; nullopt when cancelled or blank.
    std::optional<QString> prompt(const QString& title, const QString& preset);
    // Runs a command line in the terminal after the risk check.
    void run_in_terminal(const QString& command);

    MainWindow& window_;
    ApprovalFlow& approvals_;
    QDockWidget* console_dock_ = nullptr;
};

}  // namespace brenvik
