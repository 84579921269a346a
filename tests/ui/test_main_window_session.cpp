// What the window keeps for the user: unsaved edits are asked about before
// they would go, a chat stays with its project, and a restart brings back
// the project, its chat, the open files and the window's layout. The real
// editor on a real database and project folders; the chat is a stand-in
// that records what it was asked to show.

#include "agent/agent_engine.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "ui/bottom_panel.h"
#include "ui/main_window.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panel_registry.h"
#include "ui/panels/editor/editor_panel.h"
#include "ui/panels/editor/editor_tab.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"
#include "ui/window_memory.h"
#include "workspace/project_service.h"

#include <Qsci/qsciscintilla.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDockWidget>
#include <QListWidget>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace brenvik {

class RecordingChat : public QWidget, public panel::Chat {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Chat)
public:
    QStringList loaded;
    void load_session(const QString& id) override { loaded << id; }
    void focus_input() override {}
    void connect_requests(QObject*, Requests) override {}
};

namespace {

namespace fs = std::filesystem;
using testing::find_object;
using testing::TempDir;
using testing::wait_until;

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Clicks `button` of the next message box once it shows; its text goes to `text`.
void answer_next_box(QMessageBox::StandardButton button, QString* text = nullptr) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, button, text] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box->button(button) == nullptr) return;
        timer->stop();
        timer->deleteLater();
        if (text != nullptr) *text = box->text();
        QTest::mouseClick(box->button(button), Qt::LeftButton);
    });
    timer->start();
}

struct Fixture {
    Fixture() : db(data.path() / "studio.db") {
        fs::create_directories(alpha);
        fs::create_directories(beta);
        std::ofstream(alpha / "a.txt") << "alpha\n";
        std::ofstream(alpha / "b.txt") << "bravo\n";
        std::ofstream(beta / "c.txt") << "charlie\n";
        const auto editor = PanelRegistry::global().find(panel::EDITOR_COMPONENT, panel::EDITOR_CLASS);
        panels.add(panel::EDITOR_COMPONENT, panel::EDITOR_CLASS, editor->create);
        panels.add(panel::CHAT_COMPONENT, panel::CHAT_CLASS, [this](const PanelCollaborators&, QWidget* parent) {
            chat = new RecordingChat;
            chat->setParent(parent);
            return chat;
        });
        AgentCollaborators with;
        with.db = &db;
        with.project_service = std::make_shared<ProjectService>(&db, data.path() / "snapshots");
        engine = std::make_unique<AgentEngine>(settings, std::move(with));
    }
    ~Fixture() {
        if (window) window->hide();  // no close: that would ask about leftover edits
        window.reset();
        engine->shutdown();
    }

    // A shown window whose Open Project folder dialog answers `next_folder`.
    MainWindow& start(const std::optional<fs::path>& state_file = std::nullopt) {
        window = std::make_unique<MainWindow>(&db, settings, engine.get(), &panels);
        window->set_folder_chooser([this](const QString&) { return qpath(next_folder); });
        if (state_file) window->keep_state_in(*state_file, true);
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *window;
    }

    void click_tool(const QString& text) {
        for (QAction* action : find_object<QToolBar>(*window, "TopToolBar")->actions()) {
            if (action->text() == text) {
                QTest::mouseClick(find_object<QToolBar>(*window, "TopToolBar")->widgetForAction(action),
                                  Qt::LeftButton);
                return;
            }
        }
        ADD_FAILURE() << "no tool " << text.toStdString();
    }
    void open(const fs::path& folder) {
        next_folder = folder;
        click_tool("Open Project");
    }

    EditorPanel* editor() const { return qobject_cast<EditorPanel*>(window->editor_panel()); }
    void type_into(const QString& path, const QString& text) {
        window->open_file_in_editor(path);
        QsciScintilla* code = editor()->tab_for(path)->editor();
        code->setFocus();
        QTest::keyClicks(code, text);
    }
    QStringList listed_chats() const {
        QStringList ids;
        auto* list = find_object<QListWidget>(*window, "SessionsList");
        for (int i = 0; i < list->count(); ++i) ids << list->item(i)->data(Qt::UserRole).toString();
        return ids;
    }
    QString current_chat() const { return QString::fromStdString(window->current_session()->id); }
    std::string project_id(const fs::path& folder) { return db.get_project_by_path(folder.string())->id; }

    TempDir data;
    TempDir projects;
    fs::path alpha = projects.path() / "alpha";
    fs::path beta = projects.path() / "beta";
    fs::path next_folder;
    Database db;
    Settings settings;
    PanelRegistry panels;
    RecordingChat* chat = nullptr;
    std::unique_ptr<AgentEngine> engine;
    std::unique_ptr<MainWindow> window;
};

// ---------------------------------------------------------------- unsaved edits

TEST(MainWindowUnsavedEdits, ClosingOrOpeningAnotherProjectAsksFirst) {
    const struct {
        const char* name;
        bool close_window;  // else open another project
        QMessageBox::StandardButton answer;
        bool goes_on;
        const char* on_disk;
    } cases[] = {
        {"close, cancel", true, QMessageBox::Cancel, false, "alpha\n"},
        {"close, discard", true, QMessageBox::Discard, true, "alpha\n"},
        {"close, save", true, QMessageBox::Save, true, "Xalpha\n"},
        {"open, cancel", false, QMessageBox::Cancel, false, "alpha\n"},
        {"open, discard", false, QMessageBox::Discard, true, "alpha\n"},
        {"open, save", false, QMessageBox::Save, true, "Xalpha\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        MainWindow& window = f.start();
        f.open(f.alpha);
        f.type_into("a.txt", "X");
        QString question;
        answer_next_box(c.answer, &question);
        if (c.close_window) {
            window.close();
            EXPECT_EQ(window.isVisible(), !c.goes_on);
        } else {
            f.open(f.beta);
            EXPECT_EQ(window.current_project()->name, c.goes_on ? "beta" : "alpha");
            // The files of the project left behind close with it.
            EXPECT_EQ(f.editor()->open_paths(), c.goes_on ? QStringList{} : QStringList{"a.txt"});
        }
        EXPECT_EQ(question, "Save changes to a.txt before closing?");
        EXPECT_EQ(read(f.alpha / "a.txt"), c.on_disk);
        if (!c.goes_on) {
            EXPECT_TRUE(f.editor()->tab_for("a.txt")->is_modified()) << "the edit is still there";
        }
    }

    // Nothing unsaved: no question, and opening the same project again keeps its files.
    Fixture f;
    MainWindow& window = f.start();
    f.open(f.alpha);
    window.open_file_in_editor("a.txt");
    f.open(f.alpha);
    EXPECT_EQ(f.editor()->open_paths(), QStringList{"a.txt"});
    window.close();
    EXPECT_FALSE(window.isVisible());
}

// ---------------------------------------------------------------- chats and projects

TEST(MainWindowChats, AChatStaysWithTheProjectItWasHeldIn) {
    Fixture f;
    MainWindow& window = f.start();
    // The chat of the start, held before any project was open.
    const QString homeless = f.current_chat();
    Message said;
    said.session_id = homeless.toStdString();
    said.content = "hello before the project";
    f.db.add_message(said);

    // Taken over by the first project opened in it.
    f.open(f.alpha);
    EXPECT_EQ(f.current_chat(), homeless);
    EXPECT_EQ(f.db.get_session(homeless.toStdString())->project_id, f.project_id(f.alpha));
    EXPECT_EQ(f.listed_chats(), QStringList{homeless});
    // The project is announced once, though the engine is told of it too.
    auto* logs = window.bottom_panel()->findChild<QListWidget*>("LogsList");
    EXPECT_EQ(logs->findItems("Project opened:", Qt::MatchStartsWith).size(), 1);

    // Another project shows a chat of its own; the engine sends into it.
    f.open(f.beta);
    const QString beta_chat = f.current_chat();
    EXPECT_NE(beta_chat, homeless);
    EXPECT_EQ(window.current_session()->project_id, f.project_id(f.beta));
    EXPECT_EQ(f.engine->session_id(), beta_chat.toStdString());
    EXPECT_EQ(f.chat->loaded.back(), beta_chat);
    EXPECT_EQ(f.listed_chats(), QStringList{beta_chat});

    // Back in the first project, its chat comes back.
    f.open(f.alpha);
    EXPECT_EQ(f.current_chat(), homeless);
    EXPECT_EQ(f.chat->loaded.back(), homeless);
    EXPECT_EQ(f.engine->session_id(), homeless.toStdString());

    // With no project open every chat is listed; picking one of a project
    // opens that project.
    f.window.reset();
    MainWindow& again = f.start();
    EXPECT_FALSE(again.current_project().has_value());
    auto* list = find_object<QListWidget>(again, "SessionsList");
    QListWidgetItem* item = nullptr;
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->data(Qt::UserRole).toString() == beta_chat) item = list->item(i);
    }
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
    ASSERT_TRUE(wait_until([&] { return again.current_project().has_value(); }));
    EXPECT_EQ(again.current_project()->name, "beta");
    EXPECT_EQ(f.current_chat(), beta_chat);
}

// ---------------------------------------------------------------- restart

TEST(MainWindowRestart, TheProjectItsChatFilesAndLayoutComeBack) {
    Fixture f;
    const fs::path state = f.data.path() / WindowMemory::FILE_NAME;
    MainWindow& first = f.start(state);
    EXPECT_FALSE(first.current_project().has_value()) << "a first run opens nothing";
    f.open(f.alpha);
    f.click_tool("New Chat");
    const QString chat = f.current_chat();
    first.open_file_in_editor("a.txt");
    first.open_file_in_editor("b.txt");
    first.open_file_in_editor("a.txt");  // on show at the end
    first.resize(1100, 700);
    find_object<QDockWidget>(first, "RightDock")->close();
    // A later chat of the project does not displace the one on show.
    Session later;
    later.project_id = f.project_id(f.alpha);
    f.db.create_session(later);
    first.close();
    ASSERT_FALSE(first.isVisible());
    ASSERT_TRUE(fs::exists(state));

    f.window.reset();
    MainWindow& second = f.start(state);
    ASSERT_TRUE(second.current_project().has_value());
    EXPECT_EQ(second.current_project()->name, "alpha");
    EXPECT_EQ(f.current_chat(), chat);
    EXPECT_EQ(f.engine->session_id(), chat.toStdString());
    EXPECT_EQ(f.chat->loaded.back(), chat);
    EXPECT_EQ(f.editor()->open_paths(), (QStringList{"a.txt", "b.txt"}));
    EXPECT_EQ(f.editor()->current_path(), "a.txt");
    EXPECT_EQ(second.size(), QSize(1100, 700));
    EXPECT_FALSE(find_object<QDockWidget>(second, "RightDock")->isVisible());

    // A file deleted meanwhile is left out; a project folder that went away,
    // or a damaged memory, starts the window as on a first run, without a box.
    second.close();
    f.window.reset();
    fs::remove(f.alpha / "b.txt");
    f.start(state);
    EXPECT_EQ(f.editor()->open_paths(), QStringList{"a.txt"});
    f.window->close();
    f.window.reset();
    fs::remove_all(f.alpha);
    EXPECT_FALSE(f.start(state).current_project().has_value());
    f.window.reset();
    std::ofstream(state, std::ios::trunc) << "{\"projects\": [ damaged";
    EXPECT_FALSE(f.start(state).current_project().has_value());
}

}  // namespace
}  // namespace brenvik

#include "test_main_window_session.moc"
