#include "app/window/brenvik_studio_app.h"

#include "agent/agent_engine.h"
#include "app/data_paths.h"
#include "app/window/app_resources.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/shipped_files.h"
#include "db/database.h"
#include "db/history_open.h"
#include "ui/bottom_panel.h"
#include "ui/main_window.h"
#include "ui/window_memory.h"
#include "workspace/fs_util.h"

#include <QApplication>
#include <QMessageBox>

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace brenvik {

namespace {

std::shared_ptr<spdlog::logger> app_log() {
    static const auto log = logger("brenvik_studio.app");
    return log;
}

// The identity of the data directory, and the name the window system shows.
void set_identity() {
    set_app_identity();
    QGuiApplication::setApplicationDisplayName(QString::fromStdString(APP_NAME));
    // Names the installed desktop entry, so that a Wayland compositor shows
    // the window under its menu entry and icon (X11 matches StartupWMClass to
    // the program's name).
    QGuiApplication::setDesktopFileName(QStringLiteral("brenvik-studio"));
}

}  // namespace

BrenvikStudioApp::BrenvikStudioApp(int& argc, char** argv) : paths(resolve_data_paths()) {
    qapp = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (qapp == nullptr) {
        if (QCoreApplication::instance() != nullptr) {
            throw StateError("a non-widget Qt application object already exists");
        }
        owned_qapp_ = std::make_unique<QApplication>(argc, argv);
        qapp = owned_qapp_.get();
    }
    set_identity();

    const QString assets = find_resource_dir(QStringLiteral("assets"));
    QApplication::setWindowIcon(app_icon(assets));
    const QString style = load_stylesheet(assets);
    if (!style.isEmpty()) {
        qapp->setStyleSheet(style);
    }

    settings = Settings::load(paths, &settings_report);
}

BrenvikStudioApp::~BrenvikStudioApp() {
    window.reset();
    agent = AgentStack();
    close_database();
}

void BrenvikStudioApp::stop_agent() {
    if (agent.engine) {
        agent.engine->shutdown();
    }
}

void BrenvikStudioApp::close_database() {
    if (!db) {
        return;
    }
    try {
        db->close();
    } catch (const std::exception& e) {
        app_log()->warn("Closing the database failed: {}", e.what());
    }
}

int BrenvikStudioApp::run() {
    QString history_problem;
    if (!db) {
        // A history that cannot be used does not keep the window from starting.
        HistoryOpen opened = open_history(paths.db_path(), /*set_aside_damage=*/true);
        history_problem = QString::fromStdString(history_problem_text(opened, paths.db_path(), true));
        db = std::move(opened.db);
    }
    int code = 0;
    try {
        agent = build_agent_stack(settings, db.get(), paths);
        {
            // The window is built without the style sheet and styled once
            // when whole: under it, every widget would be polished again
            // each time it is put into its place while the window is built.
            const QString style = qapp->styleSheet();
            if (!style.isEmpty()) qapp->setStyleSheet(QString());
            window = std::make_unique<MainWindow>(db.get(), settings, agent.engine.get());
            if (!style.isEmpty()) qapp->setStyleSheet(style);
        }
        // From a build tree the starters lie in the source tree, as the assets do.
        window->set_templates_dir(find_resource_dir(QStringLiteral("templates")));
        // A folder named on the command line wins over the project of the last run.
        window->keep_state_in(paths.app_data_dir / WindowMemory::FILE_NAME, startup_project.isEmpty());
        window->show();
        window->show_settings_report(settings_report);
        if (!history_problem.isEmpty()) show_history_problem(history_problem);
        if (!startup_project.isEmpty()) {
            // The same path as the Open Project action: a bad folder shows its box.
            window->open_project(startup_project);
        }
        code = QApplication::exec();
    } catch (...) {
        stop_agent();
        close_database();
        throw;
    }
    stop_agent();
    close_database();
    return code;
}

void BrenvikStudioApp::show_history_problem(const QString& text) {
    window->bottom_panel()->add_problem(text);
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("History database"), text, QMessageBox::Ok,
                                window.get());
    box->setObjectName(QStringLiteral("HistoryProblem"));
    box->setAccessibleName(QStringLiteral("History database"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();  // the window is usable behind it; nothing waits for the answer
}

CommandLine parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err) {
    CommandLine line;
    std::vector<std::string> not_opened;
    const std::string usage =
        "Usage: brenvik-studio [PATH...]\n"
        "Opens the window. PATH, when given, is opened as the project; of several\n"
        "(a file manager hands over every folder selected) the first is opened.\n"
        "\n"
        "Options:\n"
        "  -h, --help  show this text\n"
        "  --version   show the version and where the shipped files are looked for\n"
        "\n"
        "Qt's own options, such as -platform or -style, are passed on to Qt.\n";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out << usage;
            line.exit_code = 0;
            return line;
        }
        if (arg == "--version") {
            // Where the shipped files are looked for: an installation that
            // misses them says so here.
            const std::filesystem::path root = shipped_root();
            std::error_code ec;
            out << APP_NAME << ' ' << APP_VERSION << '\n'
                << "Shipped files: " << fs_util::printable(root.string())
                << (std::filesystem::is_directory(root, ec) ? "" : " (missing)") << '\n';
            line.exit_code = 0;
            return line;
        }
        if (arg.rfind("-", 0) == 0 && arg != "-") {
            // Qt's own options (-platform, -style ...) are left to QApplication.
            continue;
        }
        if (!line.project.isEmpty()) {
            // A file manager hands over every folder selected (%F); one
            // window holds one project.
            not_opened.push_back(arg);
            continue;
        }
        line.project = QString::fromLocal8Bit(argv[i]);
    }
    for (const std::string& path : not_opened) {
        err << "brenvik-studio: one project at a time; not opening " << fs_util::printable(path) << '\n';
    }
    return line;
}

int app_main(int argc, char** argv) {
    // Help and version need no window, no data folder and no display.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            return parse_command_line(argc, argv, std::cout, std::cerr).exit_code.value_or(0);
        }
    }
    try {
        BrenvikStudioApp app(argc, argv);
        // QApplication has taken its own options out of argv by now.
        const CommandLine line = parse_command_line(argc, argv, std::cout, std::cerr);
        if (line.exit_code) {
            return *line.exit_code;
        }
        app.startup_project = line.project;
        return app.run();
    } catch (const std::exception& e) {
        std::cerr << "brenvik-studio: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "brenvik-studio: start-up failed" << std::endl;
    }
    return 1;
}

}  // namespace brenvik
