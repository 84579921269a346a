// Start-up: data directory, identity, icon, style sheet, the database's life
// around the event loop and the exit codes.

#include "agent/agent_engine.h"
#include "app/window/app_resources.h"
#include "common/faulty_vfs.h"
#include "core/settings.h"
#include "app/window/brenvik_studio_app.h"
#include "db/database.h"
#include "ui/bottom_panel.h"
#include "ui/main_window.h"
#include "workspace/templates_service.h"
#include "ui/qt_app_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>
#include <string>

namespace brenvik {
namespace {

// Points the application-data location at a fresh, not yet existing
// directory for one test.
class StartUp : public ::testing::Test {
protected:
    // The data home is only a path here: none of deep, er or data exists yet, so the application
    // has to create the whole chain. The variable is set before a test builds its application,
    // since that is when the location is looked up.
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        saved_data_home_ = qgetenv("XDG_DATA_HOME");
        data_home_ = root_.filePath("deep/er/data");
        ::setenv("XDG_DATA_HOME", data_home_.toUtf8().constData(), 1);
    }
    // A variable that was unset before the test comes back as an empty one, which the XDG rules
    // treat the same way.
    void TearDown() override { ::setenv("XDG_DATA_HOME", saved_data_home_.constData(), 1); }

    // Qt builds this path from the data home, the organization name and the application name, so
    // changing either name moves the folder and breaks the tests that look in it.
    QString app_data_dir() const { return data_home_ + "/Brenvik/Brenvik Studio Qt"; }

    // The arguments are members so that they outlive the application a test builds from them. The
    // name is a writable array because argv takes non-const pointers.
    int argc_ = 1;
    char name_[16] = "brenvik-studio";
    char* argv_[2] = {name_, nullptr};
    QTemporaryDir root_;
    QString data_home_;
    QByteArray saved_data_home_;
};

// Qt allows one application object per process, so with one already running the constructor has to
// adopt it instead of making another. The pointer comparison below checks that.
TEST_F(StartUp, ConstructionPreparesTheReusedApplication) {
    ASSERT_FALSE(QFileInfo::exists(data_home_));
    QApplication* existing = qApp;
    BrenvikStudioApp app(argc_, argv_);

    EXPECT_EQ(app.qapp, existing);
    EXPECT_TRUE(QFileInfo(app_data_dir()).isDir());
    EXPECT_EQ(QString::fromStdString(app.paths.app_data_dir.string()), app_data_dir());
    // A missing settings file means defaults, and reading them must not create the file. The model
    // is compared with a default-constructed Settings, so a changed default needs no edit here.
    EXPECT_FALSE(QFileInfo::exists(app_data_dir() + "/settings.json"));
    EXPECT_EQ(app.settings.model, Settings().model);

    EXPECT_EQ(QCoreApplication::applicationName(), "Brenvik Studio Qt");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Brenvik Studio Qt");
    EXPECT_EQ(QCoreApplication::applicationVersion(), "0.1.0");
    EXPECT_EQ(QCoreApplication::organizationName(), "Brenvik");
    EXPECT_EQ(QCoreApplication::organizationDomain(), "brenvik.example");
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_TRUE(app.qapp->styleSheet().contains("#StatusError"));

    // Construction stops short of the database and the window; both stay null until run().
    EXPECT_EQ(app.db, nullptr);
    EXPECT_EQ(app.window, nullptr);
}

TEST_F(StartUp, RunShowsTheWindowAndClosesTheDatabaseAfterQuit) {
    BrenvikStudioApp app(argc_, argv_);
    bool shown = false;
    std::vector<TemplateEntry> starters;
    // run() blocks until the event loop ends, so the window is inspected from a zero timer that
    // fires once events are processed. Without the quit() at its end, run() would not return.
    QTimer::singleShot(0, [&] {
        shown = app.window != nullptr && app.window->isVisible();
        // Run from the build tree, New Project still finds the shipped starters.
        starters = TemplatesService(app.window->templates_dir().toStdString()).list_templates();
        QCoreApplication::quit();
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_TRUE(shown);
    // The count is exact, so adding or removing a shipped starter means changing it here.
    EXPECT_EQ(starters.size(), 9u);
    EXPECT_TRUE(std::all_of(starters.begin(), starters.end(), [](const TemplateEntry& t) { return t.available; }));
    // After run() the database object still exists but is closed, and the window can still be
    // asked for its status text. The assertion stops the test before a null pointer is followed.
    ASSERT_NE(app.db, nullptr);
    EXPECT_TRUE(app.db->is_closed());
    EXPECT_TRUE(QFileInfo::exists(app_data_dir() + "/studio.db"));
    // Where bubblewrap cannot start a sandbox, start-up says so instead.
    const QString status = app.window->status_label()->text();
    if (!status.startsWith("The command sandbox does not work here")) {
        EXPECT_EQ(status, "Ready");
    }
    // Start-up itself never writes the settings.
    EXPECT_FALSE(QFileInfo::exists(app_data_dir() + "/settings.json"));
}

// A data folder left readable by others (by an earlier version, say) is
// made private at start-up; a damaged settings file is reported for the window.
TEST_F(StartUp, DataFolderIsMadePrivateAndSettingsProblemsKept) {
    // The folder is made first and opened to group and others, so the constructor meets an
    // existing folder with loose permissions and not one it creates itself.
    ASSERT_TRUE(QDir().mkpath(app_data_dir()));
    QFile::setPermissions(app_data_dir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                              QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther);
    QFile file(app_data_dir() + "/settings.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The text breaks off after the colon, so it cannot be parsed as JSON.
    file.write("{\"model\": ");
    file.close();

    BrenvikStudioApp app(argc_, argv_);
    // The mask keeps just the read and execute bits of group and others; an empty set means that
    // none of the four is left.
    EXPECT_EQ(QFile::permissions(app_data_dir()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                     QFileDevice::ExeGroup | QFileDevice::ExeOther),
              QFileDevice::Permissions());
    EXPECT_EQ(app.settings_report.problems.size(), 1u);
    ASSERT_TRUE(app.settings_report.damaged_copy.has_value());
    // The window says so once it shows.
    QString notice;
    // The notice text is taken only if the bar is visible. A missing or hidden bar leaves the
    // string empty, and the comparison after run() fails.
    QTimer::singleShot(0, [&] {
        const auto* bar = app.window->findChild<QWidget*>("SettingsNotice");
        if (bar != nullptr && bar->isVisible()) notice = app.window->findChild<QLabel*>("SettingsNoticeText")->text();
        QCoreApplication::quit();
    });
    EXPECT_EQ(app.run(), 0);
    // The message names the copy by file name alone, without its folder.
    EXPECT_EQ(notice, QString("Your settings file was damaged and was kept as %1; defaults are in use.")
                          .arg(QString::fromStdString(app.settings_report.damaged_copy->filename().string())));
}

TEST_F(StartUp, TheWindowAndTheEngineShareOneProjectServiceAndRunner) {
    BrenvikStudioApp app(argc_, argv_);
    bool shared = false;
    QTimer::singleShot(0, [&] {
        AgentEngine* engine = app.agent.engine.get();
        // Objects are compared by address, so two separate services with equal contents would
        // fail. The null check comes first because the later terms follow the engine pointer.
        shared = engine != nullptr && app.window->agent_engine() == engine &&
                 app.window->project_service() == engine->project_service().get() &&
                 app.window->project_service() == app.agent.project_service.get() &&
                 app.window->command_runner() == engine->command_runner().get() &&
                 engine->indexer() == app.agent.indexer && engine->db() == app.db.get();
        QCoreApplication::quit();
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_TRUE(shared);
}

// A history that cannot be used does not keep the window from starting: it
// says what happened in a dialog and the Problems tab. A damaged file is
// kept aside and a new history started; a disk that takes no writes, or a
// folder in the file's place, leaves the window without history.
TEST_F(StartUp, AnUnusableHistoryIsReportedAndTheWindowStartsAnyway) {
    // Each case gives a step that prepares the folder, the write fault in force, whether a
    // database should remain after run(), and a piece of text the dialog must contain.
    const struct {
        const char* name;
        std::function<void()> prepare;
        testing::FaultyVfs::Fault fault;
        bool history;
        const char* says;
    } cases[] = {
        {"damaged",
         [&] {
             QFile file(app_data_dir() + "/studio.db");
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             // These bytes lack the header a SQLite database starts with, so SQLite does not
             // accept the file as one.
             file.write(QByteArray(5000, 'Z'));
         },
         testing::FaultyVfs::Fault::NONE, true, ", and a new, empty history was started."},
        {"full disk", [] {}, testing::FaultyVfs::Fault::FULL, false, "cannot be used: the disk is full."},
        {"folder in its place", [&] { ASSERT_TRUE(QDir().mkpath(app_data_dir() + "/studio.db")); },
         testing::FaultyVfs::Fault::NONE, false, "cannot be used: the history database cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty folder; a database or a kept copy from the case before
        // would otherwise spoil the count of damaged files below.
        QDir(app_data_dir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(app_data_dir()));
        c.prepare();
        // Declared before the application, so it is in place when the history is opened and is
        // destroyed after the application at the end of the pass.
        testing::FaultyVfs vfs;
        vfs.set(c.fault);
        BrenvikStudioApp app(argc_, argv_);
        QString dialog;
        QStringList problems;
        QTimer::singleShot(0, [&] {
            // A box that exists but is hidden yields an empty text, which fails the check below.
            // Accepting it closes it as a user would.
            if (auto* box = app.window->findChild<QMessageBox*>("HistoryProblem")) {
                dialog = box->isVisible() ? box->text() : QString();
                box->accept();
            }
            for (int i = 0; i < app.window->bottom_panel()->problems->count(); ++i) {
                problems << app.window->bottom_panel()->problems->item(i)->text();
            }
            QCoreApplication::quit();
        });
        EXPECT_EQ(app.run(), 0);
        EXPECT_TRUE(dialog.contains(QString::fromUtf8(c.says))) << dialog.toStdString();
        // On a string list, contains() matches whole entries, so the Problems tab must repeat the
        // dialog text word for word. The check before it looks for a part of the text.
        EXPECT_TRUE(problems.contains(dialog)) << problems.join('|').toStdString();
        EXPECT_EQ(app.db != nullptr, c.history);
        // This checks both directions: the sentence must appear when there is no history and must
        // be absent when a new one was started.
        EXPECT_EQ(dialog.contains("The window runs without history"), !c.history) << dialog.toStdString();
        if (c.history) {
            EXPECT_EQ(QDir(app_data_dir()).entryList({"studio.db.damaged-*"}).size(), 1);
        }
    }
}

TEST_F(StartUp, FailuresToStartGiveExitCodeOneAndADiagnostic) {
    // The data directory cannot be created below a regular file.
    QFile blocker(root_.filePath("file"));
    // Creating a folder below a regular file fails even for root, which a folder with its
    // permissions removed would not guarantee.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ::setenv("XDG_DATA_HOME", root_.filePath("file/data").toUtf8().constData(), 1);
    ::testing::internal::CaptureStderr();
    // app_main is called in place of the class because the exit code and the line on stderr are
    // what is checked here.
    EXPECT_EQ(app_main(argc_, argv_), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("brenvik-studio: "), std::string::npos);
}

TEST(AppIcon, DrawnIconWhenNoFile) {
    const QImage image = draw_app_icon();
    ASSERT_EQ(image.size(), QSize(64, 64));
    // Opposite corners, with 63 as the last index of 64, must show the plain background.
    EXPECT_EQ(image.pixelColor(0, 0), QColor("#050811"));
    EXPECT_EQ(image.pixelColor(63, 63), QColor("#050811"));
    int accent = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Only pixels of exactly the accent colour count. Blended edge pixels do not, so the
            // test asks for a minimum and not for an exact number.
            accent += image.pixelColor(x, y) == QColor("#16d9c3") ? 1 : 0;
        }
    }
    EXPECT_GT(accent, 20);

    QTemporaryDir empty;
    const QIcon fallback = app_icon(empty.path());
    // The size tells the source apart: the drawn icon is 64 by 64, while the file saved below is
    // 16 by 16.
    EXPECT_EQ(fallback.availableSizes(), QList<QSize>{QSize(64, 64)});

    QImage file_icon(16, 16, QImage::Format_ARGB32);
    file_icon.fill(Qt::red);
    ASSERT_TRUE(file_icon.save(empty.filePath("icon.png")));
    EXPECT_EQ(app_icon(empty.path()).availableSizes(), QList<QSize>{QSize(16, 16)});
}

TEST(Stylesheet, ReadOnlyValidUtf8) {
    QTemporaryDir dir;
    // A folder without the file and an empty folder name both give an empty sheet, not an error.
    EXPECT_EQ(load_stylesheet(dir.path()), "");
    EXPECT_EQ(load_stylesheet(""), "");

    // Opening with WriteOnly truncates the file, so each call replaces the earlier contents.
    const auto write = [&](const QByteArray& bytes) {
        QFile file(dir.filePath("styles.qss"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    // The two bytes c3 a9 are one character in UTF-8; reading them as Latin-1 would give two and
    // fail the comparison.
    write("QLabel#BrandTitle { color: #16d9c3; } /* \xc3\xa9 */");
    EXPECT_EQ(load_stylesheet(dir.path()), QString::fromUtf8("QLabel#BrandTitle { color: #16d9c3; } /* \xc3\xa9 */"));
    // The bytes ff and fe cannot occur in UTF-8. The whole sheet is refused, although the rule
    // before them is well formed.
    write("QLabel { color: red; } \xff\xfe");
    EXPECT_EQ(load_stylesheet(dir.path()), "");
}

TEST(Resources, AssetsAreFoundBesideTheProgram) {
    const QString assets = find_resource_dir("assets");
    ASSERT_FALSE(assets.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(assets + "/styles.qss"));
    EXPECT_TRUE(QFileInfo::exists(assets + "/icon.png"));
    EXPECT_EQ(find_resource_dir("no-such-dir"), "");
}


TEST_F(StartUp, AFolderGivenAtStartIsOpenedAsTheProject) {
    QTemporaryDir project;
    ASSERT_TRUE(project.isValid());
    BrenvikStudioApp app(argc_, argv_);
    // The folder is set between construction and run(), so it has to be picked up no earlier than
    // run().
    app.startup_project = project.path();
    std::optional<std::string> opened;
    QTimer::singleShot(0, [&] {
        if (app.window->current_project()) opened = app.window->current_project()->root_path;
        QCoreApplication::quit();
    });
    EXPECT_EQ(app.run(), 0);
    ASSERT_TRUE(opened.has_value());
    // Canonical paths resolve symbolic links, so a temporary folder reached through a link still
    // compares equal.
    EXPECT_EQ(QFileInfo(QString::fromStdString(*opened)).canonicalFilePath(),
              QFileInfo(project.path()).canonicalFilePath());
}

TEST(CommandLineArguments, PathHelpVersionAndMisuse) {
    const std::string version = APP_NAME + " " + APP_VERSION + "\nShipped files: ";
    const struct {
        std::vector<std::string> args;
        const char* project;
        // No value means that start-up goes on; a value means the program ends with that code.
        std::optional<int> exit_code;
        std::string out_starts;
        bool err = false;
    } cases[] = {
        {{}, "", std::nullopt, ""},
        {{"."}, ".", std::nullopt, ""},
        {{"/tmp/p", "-reverse"}, "/tmp/p", std::nullopt, ""},
        {{"--help"}, "", 0, "Usage: brenvik-studio [PATH...]"},
        {{"--version"}, "", 0, version},
        // A file manager passes every folder selected: the first is opened.
        {{"a", "b"}, "a", std::nullopt, "", true},
        {{"a", "b", "--help"}, "", 0, "Usage: brenvik-studio [PATH...]"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> storage{"brenvik-studio"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers refer into storage, which must not grow or change once they are taken.
        for (std::string& arg : storage) argv.push_back(arg.data());
        std::ostringstream out;
        std::ostringstream err;
        const CommandLine line = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
        SCOPED_TRACE(storage.size());
        EXPECT_EQ(line.exit_code, c.exit_code);
        if (!c.exit_code) {
            EXPECT_EQ(line.project, c.project);
        }
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. An empty prefix accepts whatever was printed.
        EXPECT_EQ(out.str().rfind(c.out_starts, 0), 0u) << out.str();
        EXPECT_EQ(err.str().empty(), !c.err) << err.str();
    }
}

}  // namespace
}  // namespace brenvik
