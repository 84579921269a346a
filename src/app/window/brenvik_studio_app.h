#pragma once
// Start-up: brings the paths, the Qt application, the settings, the database
// and the main window together, runs the event loop and shuts down.

#include "app/agent_stack.h"
#include "app/data_paths.h"
#include "core/settings.h"

#include <QString>

#include <memory>
#include <optional>
#include <ostream>

class QApplication;

namespace brenvik {

class Database;
class MainWindow;

class BrenvikStudioApp {
public:
    // Creates the data directory (or makes an existing one private), then takes the process's QApplication (or
    // makes one from argc/argv, which must outlive this object), and sets the
    // identity, icon and style sheet and loads the settings. Throws when the
    // data directory cannot be created.
    BrenvikStudioApp(int& argc, char** argv);
    ~BrenvikStudioApp();

    BrenvikStudioApp(const BrenvikStudioApp&) = delete;
    BrenvikStudioApp& operator=(const BrenvikStudioApp&) = delete;

    // Opens the database, shows the window and runs the event loop; returns
    // its exit code. The database is closed when the loop ends, also when
    // something throws. A damaged database is kept aside and a new one
    // started; one that cannot be used at all (a full disk, a read-only
    // folder) leaves the window without history; either is said in a dialog
    // and the Problems tab. Throws when the window cannot be made.
    int run();

    Paths paths;
    // A folder given on the command line, opened as the project once the
    // window shows; empty for none.
    QString startup_project;

private:
    std::unique_ptr<QApplication> owned_qapp_;  // only when none existed

public:
    QApplication* qapp = nullptr;
    Settings settings;
    // What loading the settings found wrong (damaged file, withheld key),
    // for the window's Problems tab.
    SettingsLoadReport settings_report;
    std::unique_ptr<Database> db;
    // The engine and the services it shares with the window; empty until run.
    AgentStack agent;
    std::unique_ptr<MainWindow> window;

private:
    void stop_agent();  // before the database closes
    void show_history_problem(const QString& text);
    void close_database();
};

// What the command line asks for: `brenvik-studio [PATH]`, `--help` or
// `--version`. Prints usage and version itself; returns the exit status when
// the program is to stop there.
struct CommandLine {
    QString project;
    std::optional<int> exit_code;
};
CommandLine parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err);

// Process entry: runs the application and returns the exit status; any
// failure to start is printed to standard error and gives 1.
int app_main(int argc, char** argv);

}  // namespace brenvik
