// The application as its users meet it: the real application object with its
// real services on a private home and data folder, a scripted model server,
// and the window driven through its widgets by key presses and clicks.
// Modal dialogs (approval, settings, wizard, prompts) are answered by a
// driver that watches for the active modal widget.

#include "agent/agent_engine.h"
#include "app/window/brenvik_studio_app.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "db/database.h"
#include "ui/approval_dialog.h"
#include "ui/main_window.h"
#include "ui/panels/diff/diff_text_view.h"
#include "ui/panels/settings/settings_dialog.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::find_named;
using testing::find_object;
using testing::ScriptedServer;
using testing::TempDir;
using testing::tool_call_text;
using testing::wait_until;

constexpr int kTurnMs = 30000;  // a whole scripted turn, sanitizers included

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Whether some widget under `root` names `text` (labels of the chat carry
// their text as accessible name).
bool shows(const QWidget* root, const QString& text) {
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        if (widget->isVisible() && widget->accessibleName().contains(text)) return true;
    }
    return false;
}

template <class T>
T* visible_named(const QWidget* root, const QString& name) {
    for (T* widget : root->findChildren<T*>()) {
        if (widget->isVisible() && widget->accessibleName() == name) return widget;
    }
    return nullptr;
}

// What the last tool result of a request body told the model ("" for none):
// a "tool" message, or the user message that carries the result of a fenced call.
std::string last_tool_result(const nlohmann::ordered_json& body) {
    std::string found;
    for (const auto& m : body.value("messages", nlohmann::ordered_json::array())) {
        const std::string content = m.value("content", "");
        const std::string role = m.value("role", "");
        if (role == "tool" || (role == "user" && content.rfind("Result of the tool call", 0) == 0)) found = content;
    }
    return found;
}

// The accessible names of the chat's visible widgets, for failure output.
std::string chat_outline(const MainWindow& window) {
    std::string out = "status: " + window.status_label()->text().toStdString() + "; chat:";
    for (const QWidget* widget : window.chat_panel()->findChildren<QWidget*>()) {
        if (widget->isVisible() && !widget->accessibleName().isEmpty()) {
            out += "\n  " + widget->accessibleName().left(80).toStdString();
        }
    }
    return out;
}

// The roles and starts of the messages of the last request, for failure output.
std::string last_request_outline(const ScriptedServer& server) {
    const auto requests = server.requests();
    if (requests.empty()) return "no request";
    std::string out = std::to_string(requests.size()) + " request(s); the last:";
    for (const auto& m : requests.back().value("messages", nlohmann::ordered_json::array())) {
        out += "\n  " + m.value("role", "?") + ": " + m.value("content", "").substr(0, 160);
    }
    return out;
}

// Whether something accepts connections on 127.0.0.1:port.
bool port_answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// Answers modal dialogs as they open, in order. A step sees the active modal
// widget each tick and returns true once it has answered it; a step that
// finds no dialog within the limit fails the test and closes what is open,
// so that a missing answer never hangs the run.
class ModalDriver : public QObject {
public:
    using Step = std::function<bool(QWidget* modal)>;

    ModalDriver() {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, &ModalDriver::tick);
    }
    ~ModalDriver() override { timer_.stop(); }

    void expect(const char* what, Step step) {
        steps_.push_back({what, std::move(step)});
        if (!timer_.isActive()) {
            clock_.start();
            timer_.start();
        }
    }
    bool done() const { return steps_.empty(); }
    std::size_t pending() const { return steps_.size(); }

private:
    void tick() {
        if (steps_.empty()) {
            timer_.stop();
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal->isVisible() && modal != answered_.data()) {
            if (steps_.front().step(modal)) {
                answered_ = modal;
                steps_.pop_front();
                clock_.start();
            }
            return;
        }
        if (clock_.elapsed() > kTurnMs) {
            ADD_FAILURE() << "no answer given to the dialog: " << steps_.front().what;
            if (modal != nullptr) modal->close();
            steps_.pop_front();
            clock_.start();
        }
    }

    struct Pending {
        const char* what;
        Step step;
    };
    std::deque<Pending> steps_;
    QTimer timer_;
    QElapsedTimer clock_;
    QPointer<QWidget> answered_;
};

// A click on the dialog's button with this accessible name; false when the
// dialog has none (yet).
bool click_named(QWidget* dialog, const QString& name) {
    auto* button = visible_named<QAbstractButton>(dialog, name);
    if (button == nullptr || !button->isEnabled()) return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}

class AppJourney : public ::testing::Test {
protected:
    void SetUp() override {
        saved_env_ = {qgetenv("HOME"), qgetenv("XDG_DATA_HOME"), qgetenv("XDG_CONFIG_HOME")};
        const std::string home_path = home_.path().string();
        ::setenv("HOME", home_path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_path + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_path + "/config").c_str(), 1);
        paths_ = resolve_data_paths();
    }
    void TearDown() override {
        app_.reset();
        ::setenv("HOME", saved_env_[0].constData(), 1);
        ::setenv("XDG_DATA_HOME", saved_env_[1].constData(), 1);
        ::setenv("XDG_CONFIG_HOME", saved_env_[2].constData(), 1);
    }

    // The settings a returning user has saved: the scripted server at `level`.
    void save_settings(AutonomyLevel level) {
        Settings settings;
        settings.endpoint = server_.endpoint();
        settings.model = "bvk-test";
        settings.context_window = 32768;
        settings.autonomy_level = level;
        settings.save(paths_);
    }

    // Starts the application on the folders of this test and runs `script`
    // inside its event loop; the window is closed afterwards as a user would,
    // which ends the loop. Returns the exit code.
    int run_app(const std::function<void(MainWindow&)>& script) {
        app_.reset();
        app_ = std::make_unique<BrenvikStudioApp>(argc_, argv_);
        QTimer::singleShot(0, [this, script] {
            MainWindow& window = *app_->window;
            // The folder dialog of Open Project answers with the test's project.
            window.set_folder_chooser([this](const QString&) { return QString::fromStdString(project_.path().string()); });
            if (wait_until([&] { return window.isVisible(); })) script(window);
            wait_until([&] { return modals_.done(); }, 1000);
            window.close();
            QCoreApplication::quit();  // also when a failed step left a window open
        });
        return app_->run();
    }

    void click_tool(MainWindow& window, const QString& text) {
        auto* toolbar = find_object<QToolBar>(window, "TopToolBar");
        for (QAction* action : toolbar->actions()) {
            if (action->text() == text) {
                QTest::mouseClick(toolbar->widgetForAction(action), Qt::LeftButton);
                return;
            }
        }
        ADD_FAILURE() << "no tool " << text.toStdString();
    }

    // Opens the project folder, then types the request into the chat.
    void ask(MainWindow& window, const QString& request, bool open_project = true) {
        if (open_project) {
            click_tool(window, "Open Project");
            ASSERT_TRUE(window.current_project().has_value());
        }
        click_tool(window, "Ask Brenvik");
        auto* input = qobject_cast<QPlainTextEdit*>(window.focusWidget());
        ASSERT_NE(input, nullptr) << "Ask Brenvik left the focus elsewhere";
        QTest::keyClicks(input, request);
        QTest::keyClick(input, Qt::Key_Return);
    }

    bool idle(MainWindow& window) const {
        return !window.agent_engine()->is_busy() && find_named<QPushButton>(window.chat_panel(), "Send") != nullptr;
    }

    // Waits for the turn to end, then goes back to the chat as a user would:
    // a turn that changed files leaves its changes on show in the diff view.
    bool back_to_chat_after_turn(MainWindow& window) {
        if (!wait_until([&] { return idle(window); }, kTurnMs)) return false;
        click_tool(window, "Ask Brenvik");
        return window.chat_panel()->isVisible();
    }

    bool reviewing(MainWindow& window) const {
        return window.is_diff_view_shown() && visible_named<QPushButton>(window.diff_viewer(), "Approve") != nullptr;
    }

    // An approval dialog: checks its category, then clicks `button`.
    // `confined`: how the box says the command will run.
    ModalDriver::Step answer_approval(const QString& category, const QString& button, QString* seen = nullptr,
                                      QString* confined = nullptr) {
        return [category, button, seen, confined](QWidget* modal) {
            auto* box = qobject_cast<ApprovalDialog*>(modal);
            if (box == nullptr) return false;
            if (seen != nullptr) *seen = box->action_view()->toPlainText();
            if (confined != nullptr && box->sandbox_label() != nullptr) *confined = box->sandbox_label()->text();
            EXPECT_EQ(box->category_label()->text(), "Category: " + category);
            return click_named(modal, button);
        };
    }

    TempDir home_{"brenvik-journey-home"};
    TempDir project_{"brenvik-journey-project"};
    ScriptedServer server_;
    ModalDriver modals_;
    Paths paths_;
    std::unique_ptr<BrenvikStudioApp> app_;

private:
    int argc_ = 1;
    char name_[16] = "brenvik-studio";
    char* argv_[2] = {name_, nullptr};
    std::array<QByteArray, 3> saved_env_;
};

// 1. First start with no model server: the chat says so with Settings and
// Test connection at hand, and a test of the Ollama preset reports the
// failure in the dialog without holding anything up.
TEST_F(AppJourney, FirstStartWithoutAServer) {
    constexpr int kOllamaPort = 11434;
    if (port_answers(kOllamaPort)) GTEST_SKIP() << "a server listens on the Ollama port of this machine";
    ASSERT_FALSE(fs::exists(paths_.config_path()));

    QString first_probe;
    QString second_probe;
    // The settings dialog: picks the Ollama preset and tests it (`pick`), or
    // waits for the test the chat's button started; then keeps the result
    // line and saves (`pick`) or cancels.
    const auto probe_fails = [](QString* message, bool pick) {
        return [message, pick, tested = std::make_shared<bool>(false)](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            if (dialog == nullptr || dialog->is_busy()) return false;
            if (pick && !*tested) {
                auto* preset = visible_named<QComboBox>(dialog, "Endpoint preset");
                if (preset == nullptr) return false;
                preset->setFocus();
                for (int i = 0; i < preset->count() && !preset->currentText().contains("11434"); ++i) {
                    QTest::keyClick(preset, Qt::Key_Down);
                }
                EXPECT_EQ(visible_named<QLineEdit>(dialog, "Endpoint URL")->text(), "http://localhost:11434/v1");
                *tested = click_named(dialog, "Test connection");
                return false;
            }
            if (dialog->probe_message().isEmpty()) return false;
            *message = dialog->probe_message();
            return click_named(dialog, pick ? "Save settings" : "Cancel");
        };
    };

    const int code = run_app([&](MainWindow& window) {
        // With every panel in, the window fits a 1366x768 laptop screen.
        EXPECT_LE(window.minimumSizeHint().width(), 1366 - 16);
        EXPECT_LE(window.minimumSizeHint().height(), 768 - 28 - 48);
        EXPECT_TRUE(shows(window.chat_panel(), "Example request"));

        modals_.expect("settings with the Ollama preset", probe_fails(&first_probe, true));
        click_tool(window, "Settings");
        ASSERT_TRUE(wait_until([&] { return modals_.done(); }, kTurnMs));
        EXPECT_TRUE(first_probe.startsWith("Cannot connect to http://localhost:11434")) << first_probe.toStdString();

        ask(window, "What does this project do?");
        ASSERT_TRUE(wait_until([&] { return idle(window) && shows(window.chat_panel(), "Test connection"); }, kTurnMs))
            << "status: " << window.status_label()->text().toStdString();
        const QString notice = "No model server answered. Check the endpoint in Settings or test the connection.";
        bool notice_shown = false;
        for (const QLabel* label : window.chat_panel()->findChildren<QLabel*>()) {
            notice_shown = notice_shown || label->text() == notice;
        }
        EXPECT_TRUE(notice_shown);
        EXPECT_NE(visible_named<QPushButton>(window.chat_panel(), "Open settings"), nullptr);

        // The chat's own button opens the dialog with the test under way.
        modals_.expect("settings opened by Test connection", probe_fails(&second_probe, false));
        QTest::mouseClick(visible_named<QPushButton>(window.chat_panel(), "Test connection"), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return modals_.done(); }, kTurnMs));
        EXPECT_TRUE(second_probe.startsWith("Cannot connect to http://localhost:11434")) << second_probe.toStdString();
    });
    EXPECT_EQ(code, 0);
    EXPECT_NE(read(paths_.config_path()).find("localhost:11434"), std::string::npos);
}

// 2. A question asked in a project streams its reply into the chat; after a
// restart on the same folders the chat and its messages are back, and the
// recent-chats list holds the session.
TEST_F(AppJourney, AskAndComeBack) {
    save_settings(AutonomyLevel::SUGGEST);
    auto gate = std::make_shared<inference_test::Gate>();
    testing::ScriptedReply answer = testing::reply("The project prints a greeting and exits with status zero.");
    answer.stall = gate;  // the reply stops after its first piece until the gate opens
    server_.push(answer);

    QString first_session;
    EXPECT_EQ(run_app([&](MainWindow& window) {
                  ask(window, "What does this project do?");
                  ASSERT_TRUE(wait_until([&] { return shows(window.chat_panel(), "The project prints"); }, kTurnMs))
                      << "no streamed text; status: " << window.status_label()->text().toStdString();
                  EXPECT_FALSE(shows(window.chat_panel(), "exits with status zero"));
                  EXPECT_TRUE(window.agent_engine()->is_busy());
                  gate->open();
                  ASSERT_TRUE(wait_until(
                      [&] { return idle(window) && shows(window.chat_panel(), "exits with status zero."); }, kTurnMs));
                  ASSERT_TRUE(window.current_session().has_value());
                  first_session = QString::fromStdString(window.current_session()->id);
              }),
              0);
    ASSERT_FALSE(first_session.isEmpty());
    EXPECT_TRUE(app_->db->is_closed());

    EXPECT_EQ(run_app([&](MainWindow& window) {
                  ASSERT_TRUE(window.current_session().has_value());
                  EXPECT_EQ(QString::fromStdString(window.current_session()->id), first_session);
                  EXPECT_TRUE(shows(window.chat_panel(), "What does this project do?"));
                  EXPECT_TRUE(shows(window.chat_panel(), "The project prints a greeting and exits with status zero."));
                  auto* sessions = find_object<QListWidget>(window, "SessionsList");
                  ASSERT_NE(sessions, nullptr);
                  QListWidgetItem* listed = nullptr;
                  for (int i = 0; i < sessions->count(); ++i) {
                      if (sessions->item(i)->data(Qt::UserRole).toString() == first_session) listed = sessions->item(i);
                  }
                  ASSERT_NE(listed, nullptr) << "the session is not among the recent chats";
                  // Picked from the list after a new chat, it comes back again.
                  click_tool(window, "New Chat");
                  EXPECT_FALSE(shows(window.chat_panel(), "What does this project do?"));
                  for (int i = 0; i < sessions->count(); ++i) {
                      if (sessions->item(i)->data(Qt::UserRole).toString() == first_session) listed = sessions->item(i);
                  }
                  sessions->scrollToItem(listed);
                  QTest::mouseClick(sessions->viewport(), Qt::LeftButton, {}, sessions->visualItemRect(listed).center());
                  EXPECT_TRUE(wait_until([&] { return shows(window.chat_panel(), "What does this project do?"); }));
              }),
              0);
    EXPECT_EQ(server_.request_count(), 1u);
}

// A server that accepts the request and then reports a failure inside its
// stream (a model it does not serve): the chat shows the server's words, and
// the next request goes through.
TEST_F(AppJourney, AFailureReportedInsideTheStreamShowsInTheChat) {
    save_settings(AutonomyLevel::SUGGEST);
    testing::ScriptedReply failing;
    failing.raw_stream = "data: {\"error\": {\"message\": \"The model bvk-test does not exist\"}}\n\n";
    server_.push(failing);
    server_.push("Now it works.");
    EXPECT_EQ(run_app([&](MainWindow& window) {
                  ask(window, "What does this project do?");
                  const QString error = "Model request failed: Error from inference endpoint: "
                                        "The model bvk-test does not exist";
                  ASSERT_TRUE(wait_until([&] { return idle(window) && shows(window.chat_panel(), error); }, kTurnMs))
                      << chat_outline(window);
                  EXPECT_FALSE(shows(window.chat_panel(), "Test connection")) << "a server that answered is reachable";
                  ask(window, "Try again", false);
                  EXPECT_TRUE(wait_until([&] { return idle(window) && shows(window.chat_panel(), "Now it works."); },
                                         kTurnMs));
              }),
              0);
}

// 3. At Suggest Changes the agent reads a file and proposes a patch; the
// user rejects one hunk in the diff view and approves. The file holds the
// other hunk only, and the model learns which hunk was rejected.
TEST_F(AppJourney, ReviewAnEdit) {
    save_settings(AutonomyLevel::SUGGEST);
    std::string before;
    for (int i = 1; i <= 20; ++i) before += "line " + std::to_string(i) + "\n";
    write(project_.path() / "notes.txt", before);
    const std::string patch = "--- a/notes.txt\n+++ b/notes.txt\n"
                              "@@ -1,3 +1,3 @@\n line 1\n-line 2\n+LINE TWO\n line 3\n"
                              "@@ -17,3 +17,3 @@\n line 17\n-line 18\n+LINE EIGHTEEN\n line 19\n";
    server_.push(tool_call_text("read_file", {{"path", "notes.txt"}}, "Reading notes.txt first."));
    server_.push(tool_call_text("patch_file", {{"path", "notes.txt"}, {"diff", patch}}, "Two lines to shout."));
    server_.push("Done as far as you allowed.");

    EXPECT_EQ(run_app([&](MainWindow& window) {
                  ask(window, "shout lines 2 and 18");
                  ASSERT_TRUE(wait_until([&] { return reviewing(window); }, kTurnMs))
                      << "the change was not put up for review; status: "
                      << window.status_label()->text().toStdString() << " requests: " << server_.request_count();
                  auto* files = find_object<QListWidget>(*window.diff_viewer(), "DiffFileList");
                  ASSERT_NE(files, nullptr);
                  ASSERT_EQ(files->count(), 1);
                  EXPECT_TRUE(files->item(0)->text().contains("notes.txt"));
                  EXPECT_EQ(read(project_.path() / "notes.txt"), before) << "written before approval";

                  auto* view = window.diff_viewer()->findChild<DiffTextView*>();
                  ASSERT_NE(view, nullptr);
                  QTest::keyClick(view, Qt::Key_Space);  // the first hunk is current: reject it
                  QTest::mouseClick(visible_named<QPushButton>(window.diff_viewer(), "Approve"), Qt::LeftButton);
                  // The answer goes back to the chat, where the agent goes on.
                  ASSERT_TRUE(wait_until([&] { return idle(window); }, kTurnMs));
                  EXPECT_FALSE(window.is_diff_view_shown());
                  ASSERT_TRUE(back_to_chat_after_turn(window));
                  EXPECT_TRUE(shows(window.chat_panel(), "Done as far as you allowed."))
                      << last_request_outline(server_) << "\n" << chat_outline(window);
              }),
              0);
    std::string expected = before;
    expected.replace(expected.find("line 18\n"), 8, "LINE EIGHTEEN\n");
    EXPECT_EQ(read(project_.path() / "notes.txt"), expected);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(last_tool_result(requests[1]).find("line 18"), std::string::npos) << "the read went unseen";
    const std::string told = last_tool_result(requests[2]);
    EXPECT_NE(told.find("hunk 1 of 2 rejected"), std::string::npos) << told;
}

// 4. A destructive command is asked about under "destructive" and denied, and
// the model hears of it; always allowing edits later does not let a deletion
// through without asking.
TEST_F(AppJourney, ARiskyCommandIsAskedAboutAndDenied) {
    save_settings(AutonomyLevel::SUGGEST);
    fs::create_directories(project_.path() / "build");
    write(project_.path() / "build" / "out.o", "object");
    write(project_.path() / "keep.txt", "keep me\n");
    write(project_.path() / "readme.txt", "old\n");
    server_.push(tool_call_text("run_command", {{"command", "rm -rf build"}}, "Cleaning the build folder."));
    server_.push(tool_call_text("write_file", {{"path", "readme.txt"}, {"content", "new\n"}}, "Then the readme."));
    server_.push(tool_call_text("delete_file", {{"path", "keep.txt"}}, "And keep.txt goes."));
    server_.push("I left everything else alone.");

    QString asked_delete;
    QString confined;
    EXPECT_EQ(run_app([&](MainWindow& window) {
                  modals_.expect("approval of rm -rf build", answer_approval("destructive", "Deny", nullptr, &confined));
                  ask(window, "clean up");
                  ASSERT_TRUE(wait_until([&] { return reviewing(window); }, kTurnMs))
                      << "status: " << window.status_label()->text().toStdString();
                  EXPECT_TRUE(modals_.done());
                  modals_.expect("approval of the deletion", answer_approval("destructive", "Deny", &asked_delete));
                  QTest::mouseClick(
                      visible_named<QPushButton>(window.diff_viewer(), "Always allow edits in this project"),
                      Qt::LeftButton);
                  ASSERT_TRUE(back_to_chat_after_turn(window));
                  EXPECT_TRUE(shows(window.chat_panel(), "I left everything else alone."))
                      << last_request_outline(server_) << "\n" << chat_outline(window);
              }),
              0);
    EXPECT_TRUE(modals_.done());
    EXPECT_TRUE(asked_delete.contains("keep.txt")) << asked_delete.toStdString();
    // Sandboxed where bubblewrap works, and never unconfined without saying why.
    EXPECT_TRUE(confined == "sandboxed: project writable, no network" ||
                confined.startsWith("not sandboxed: the command sandbox does not work here: "))
        << confined.toStdString();
    EXPECT_TRUE(fs::exists(project_.path() / "build" / "out.o"));
    EXPECT_EQ(read(project_.path() / "readme.txt"), "new\n");
    EXPECT_EQ(read(project_.path() / "keep.txt"), "keep me\n");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(last_tool_result(requests[1]).find("denied"), std::string::npos) << last_tool_result(requests[1]);
    EXPECT_NE(last_tool_result(requests[3]).find("denied"), std::string::npos) << last_tool_result(requests[3]);
}

// 5. A turn that wrote two files and deleted a third is undone from the chat,
// and all three are back as they were.
TEST_F(AppJourney, UndoATurnFromTheChat) {
    save_settings(AutonomyLevel::FULL_AGENT);
    write(project_.path() / "a.txt", "alpha\n");
    write(project_.path() / "b.txt", "beta\n");
    write(project_.path() / "c.txt", "gamma\n");
    server_.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "ALPHA\n"}}, "First a."));
    server_.push(tool_call_text("write_file", {{"path", "b.txt"}, {"content", "BETA\n"}}, "Then b."));
    server_.push(tool_call_text("delete_file", {{"path", "c.txt"}}, "And c goes."));
    server_.push("Three files changed.");

    QString report;
    EXPECT_EQ(run_app([&](MainWindow& window) {
                  modals_.expect("approval of the deletion", answer_approval("destructive", "Approve once"));
                  ask(window, "change the three files");
                  ASSERT_TRUE(back_to_chat_after_turn(window));
                  ASSERT_NE(visible_named<QPushButton>(window.chat_panel(), "Undo changes"), nullptr)
                      << last_request_outline(server_) << "\n" << chat_outline(window);
                  ASSERT_EQ(read(project_.path() / "a.txt"), "ALPHA\n");
                  ASSERT_FALSE(fs::exists(project_.path() / "c.txt"));

                  modals_.expect("confirmation of the undo", [](QWidget* modal) {
                      return modal->accessibleName() == "Undo agent turn" && click_named(modal, "Undo");
                  });
                  modals_.expect("outcome of the undo", [&report](QWidget* modal) {
                      auto* box = qobject_cast<QMessageBox*>(modal);
                      if (box == nullptr) return false;
                      report = box->text();
                      box->accept();
                      return true;
                  });
                  QTest::mouseClick(visible_named<QPushButton>(window.chat_panel(), "Undo changes"), Qt::LeftButton);
                  ASSERT_TRUE(wait_until([&] { return modals_.done(); }, kTurnMs));
                  EXPECT_NE(find_named<QPushButton>(window.chat_panel(), "Undone"), nullptr);
              }),
              0);
    EXPECT_EQ(read(project_.path() / "a.txt"), "alpha\n") << report.toStdString();
    EXPECT_EQ(read(project_.path() / "b.txt"), "beta\n");
    EXPECT_EQ(read(project_.path() / "c.txt"), "gamma\n");
}

// 5b. At full autonomy the change shows in the diff view as applied; once
// the turn has ended "Undo this change" puts the file back.
TEST_F(AppJourney, UndoAnAppliedChangeFromTheDiffView) {
    save_settings(AutonomyLevel::FULL_AGENT);
    write(project_.path() / "a.txt", "alpha\n");
    server_.push(tool_call_text("write_file", {{"path", "a.txt"}, {"content", "ALPHA\n"}}, "Shouting."));
    server_.push("Done.");

    EXPECT_EQ(run_app([&](MainWindow& window) {
                  ask(window, "shout a.txt");
                  ASSERT_TRUE(wait_until([&] { return idle(window); }, kTurnMs));
                  ASSERT_EQ(read(project_.path() / "a.txt"), "ALPHA\n");
                  ASSERT_TRUE(window.is_diff_view_shown());
                  EXPECT_EQ(visible_named<QPushButton>(window.diff_viewer(), "Reject file"), nullptr);
                  auto* undo = visible_named<QPushButton>(window.diff_viewer(), "Undo this change");
                  ASSERT_NE(undo, nullptr);
                  ASSERT_TRUE(wait_until([&] { return undo->isEnabled(); }));

                  modals_.expect("confirmation of the undo", [](QWidget* modal) {
                      return modal->accessibleName() == "Undo agent turn" && click_named(modal, "Undo");
                  });
                  modals_.expect("outcome of the undo", [](QWidget* modal) {
                      auto* box = qobject_cast<QMessageBox*>(modal);
                      if (box == nullptr) return false;
                      box->accept();
                      return true;
                  });
                  QTest::mouseClick(undo, Qt::LeftButton);
                  ASSERT_TRUE(wait_until([&] { return modals_.done(); }, kTurnMs));
                  EXPECT_FALSE(window.is_diff_view_shown());
                  EXPECT_EQ(window.status_label()->text(), "Change undone");
              }),
              0);
    EXPECT_EQ(read(project_.path() / "a.txt"), "alpha\n");
}

// 5c. Escape stops a reply as it streams: what came stays, marked as
// stopped, and a restart brings back the project with that chat.
TEST_F(AppJourney, StopKeepsWhatStreamedAcrossARestart) {
    save_settings(AutonomyLevel::SUGGEST);
    auto gate = std::make_shared<inference_test::Gate>();
    testing::ScriptedReply slow = testing::reply("The project prints a greeting, then it goes on at length.");
    slow.stall = gate;
    server_.push(slow);

    EXPECT_EQ(run_app([&](MainWindow& window) {
                  ask(window, "What does this project do?");
                  ASSERT_TRUE(wait_until([&] { return shows(window.chat_panel(), "The project prints"); }, kTurnMs));
                  // Escape anywhere in the window that does not want it for itself.
                  auto* projects = find_object<QListWidget>(window, "ProjectsList");
                  projects->setFocus();
                  QTest::keyClick(projects, Qt::Key_Escape);
                  ASSERT_TRUE(wait_until([&] { return idle(window); }, kTurnMs));
                  gate->open();
                  EXPECT_TRUE(shows(window.chat_panel(), "(stopped)")) << chat_outline(window);
                  EXPECT_TRUE(shows(window.chat_panel(), "The project prints"));
              }),
              0);

    EXPECT_EQ(run_app([&](MainWindow& window) {
                  ASSERT_TRUE(window.current_project().has_value()) << "the last project is open again";
                  EXPECT_EQ(window.current_project()->root_path, fs::canonical(project_.path()).string());
                  EXPECT_TRUE(shows(window.chat_panel(), "What does this project do?")) << chat_outline(window);
                  EXPECT_TRUE(shows(window.chat_panel(), "(stopped)"));
              }),
              0);
}

// 6. A project made from a template with the wizard runs its default command
// in the terminal, whose output shows.
TEST_F(AppJourney, NewProjectFromATemplateRunsInTheTerminal) {
    save_settings(AutonomyLevel::SUGGEST);
    // The template's run command calls `python`; a fresh machine may have
    // only python3, so a shim on PATH hands it over.
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    write(bin / "python", "#!/bin/sh\nexec python3 \"$@\"\n");
    fs::permissions(bin / "python", fs::perms::owner_all);
    const QByteArray saved_path = qgetenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + saved_path.toStdString()).c_str(), 1);

    QString preset;
    EXPECT_EQ(run_app([&](MainWindow& window) {
                  modals_.expect("the wizard", [](QWidget* modal) {
                      if (modal->objectName() != "ProjectWizard") return false;
                      auto* templates = visible_named<QListWidget>(modal, "Project templates");
                      for (int i = 0; templates != nullptr && i < templates->count(); ++i) {
                          QListWidgetItem* item = templates->item(i);
                          if (item->data(Qt::UserRole).toString() != "python_cli") continue;
                          templates->scrollToItem(item);
                          QTest::mouseClick(templates->viewport(), Qt::LeftButton, {},
                                            templates->visualItemRect(item).center());
                      }
                      auto* name = visible_named<QLineEdit>(modal, "Project name");
                      if (name == nullptr) return false;
                      QTest::keyClicks(name, "Hello Tool");
                      return click_named(modal, "Create project");
                  });
                  click_tool(window, "New Project");
                  ASSERT_TRUE(modals_.done());
                  ASSERT_TRUE(window.current_project().has_value());
                  const fs::path root = window.current_project()->root_path;
                  EXPECT_EQ(root.parent_path(), home_.path() / "BrenvikProjects");
                  EXPECT_TRUE(fs::exists(root / "main.py"));

                  modals_.expect("the run prompt", [&preset](QWidget* modal) {
                      auto* prompt = qobject_cast<QInputDialog*>(modal);
                      if (prompt == nullptr) return false;
                      preset = prompt->textValue();
                      auto* buttons = prompt->findChild<QDialogButtonBox*>();
                      QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
                      return true;
                  });
                  click_tool(window, "Run");
                  ASSERT_TRUE(modals_.done());
                  auto* output = find_named<QPlainTextEdit>(window.terminal_panel(), "Terminal output");
                  ASSERT_NE(output, nullptr);
                  EXPECT_TRUE(output->isVisible());
                  EXPECT_TRUE(wait_until([&] { return output->toPlainText().contains("Hello, world!"); }, kTurnMs))
                      << output->toPlainText().toStdString();
              }),
              0);
    ::setenv("PATH", saved_path.constData(), 1);
    EXPECT_EQ(preset, "python main.py");
}

}  // namespace
}  // namespace brenvik
