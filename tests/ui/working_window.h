#pragma once
// The whole window on real services: a database, a project service, a
// command runner and an engine talking to a scripted model server, with
// every built-in panel and the application's theme, shown offscreen. Modal dialogs and popup menus are
// answered by steps that watch for them.

#include "agent/agent_engine.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "ui/main_window.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"
#include "workspace/command_runner.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace brenvik::testing {

// Calls `step` with the active modal dialog (or, for `popup`, the active
// popup menu) each tick until it returns true; gives up after the deadline.
inline void when_shown(std::function<bool(QWidget*)> step, bool popup = false, int deadline_ms = 20000) {
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, clock, step = std::move(step), popup, deadline_ms] {
        QWidget* shown = popup ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
        if ((shown != nullptr && shown->isVisible() && step(shown)) || clock->elapsed() > deadline_ms) {
            if (clock->elapsed() > deadline_ms) ADD_FAILURE() << "no dialog or menu to answer";
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

struct WorkingWindow {
    explicit WorkingWindow(AutonomyLevel level = AutonomyLevel::SUGGEST, const std::string& model = "bvk-test",
                           QSize size = QSize(1280, 800)) {
        std::ofstream(project.path() / "notes.txt") << "alpha\n";
        settings.endpoint = server.endpoint();
        settings.model = model;
        settings.context_window = 32768;
        settings.autonomy_level = level;
        AgentCollaborators with;
        with.db = &db;
        with.project_service = std::make_shared<ProjectService>(&db, data.path() / "snapshots");
        with.command_runner = std::make_shared<CommandRunner>();
        engine = std::make_unique<AgentEngine>(settings, std::move(with));
        window = std::make_unique<MainWindow>(&db, settings, engine.get());
        window->setStyleSheet(app_theme());
        window->resize(size);
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    ~WorkingWindow() {
        window.reset();
        engine->shutdown();
    }

    QAction* tool(const QString& text) const {
        for (QAction* action : window->findChild<QToolBar*>("TopToolBar")->actions()) {
            if (action->text() == text) return action;
        }
        ADD_FAILURE() << "no tool " << text.toStdString();
        return nullptr;
    }
    void click_tool(const QString& text) const {
        QTest::mouseClick(window->findChild<QToolBar*>("TopToolBar")->widgetForAction(tool(text)), Qt::LeftButton);
    }
    void open_project() const { window->open_project(QString::fromStdString(project.path().string())); }

    // Types the request into the chat as a user does and waits for the turn to end.
    bool ask(const QString& request) const {
        click_tool("Ask Brenvik");
        auto* input = qobject_cast<QPlainTextEdit*>(QApplication::focusWidget());
        if (input == nullptr) {
            ADD_FAILURE() << "Ask Brenvik left the focus elsewhere";
            return false;
        }
        const QStringList lines = request.split(u'\n');
        for (int i = 0; i < lines.size(); ++i) {
            if (i > 0) QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);  // a new line, not a send
            QTest::keyClicks(input, lines[i]);
        }
        QTest::keyClick(input, Qt::Key_Return);
        return wait_until([this] { return engine->is_busy(); }, 5000) &&
               wait_until([this] { return !engine->is_busy(); }, 30000) &&
               wait_until([this] { return find_named<QPushButton>(window->chat_panel(), "Send") != nullptr; });
    }

    TempDir data{"brenvik-window-data"};
    TempDir project{"brenvik-window-project"};
    Database db{data.path() / "studio.db"};
    ScriptedServer server;
    Settings settings;
    std::unique_ptr<AgentEngine> engine;
    std::unique_ptr<MainWindow> window;
};

}  // namespace brenvik::testing
