/*
 * Checks where the application data folder is found, how it is created and who may read it.
 * Paths::resolve is compared with Qt's own answer under several environments, with and without a
 * locator function. The locator and Qt's application identity are global to the process, so the
 * fixture resets them around each test. Everything is created below a temporary folder.
 */
#include "core/core_test_util.h"
#include "core/errors.h"
#include "core/settings.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;


std::string qt_app_data_location() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
}

void set_qt_identity(bool on) {
    QCoreApplication::setOrganizationName(on ? QString::fromStdString(ORG_NAME) : QString());
    QCoreApplication::setApplicationName(on ? QString::fromStdString(APP_NAME) : QString());
}

// The locator is cleared before each test as well as after it, so one left by other code in the
// process can't decide the result.
class PathsResolve : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        set_app_data_locator(nullptr);
    }
    void TearDown() override {
        set_app_data_locator(nullptr);
        set_qt_identity(false);
    }
    testing::TempDir temp_;
    // Must stay below temp_: members are initialised in declaration order, and this one copies its
    // path.
    const fs::path root_ = temp_.path();
};

// Whichever route resolve takes (its own rules, or Qt's answer before or
// after the application identity is set), the directory is Qt's
// AppDataLocation for the application.
TEST_F(PathsResolve, EqualsQtAppDataLocationOnEveryRoute) {
    // With XDG_DATA_HOME empty or unset the data folder is looked up below HOME, so HOME must
    // point into the temporary folder too.
    const ScopedEnv home("HOME", (root_ / "home").string());
    const struct {
        const char* name;
        std::optional<std::string> xdg;
    } environments[] = {
        {"XDG_DATA_HOME set", (root_ / "xdg data").string()},
        {"XDG_DATA_HOME empty", std::string()},
        {"XDG_DATA_HOME unset", std::nullopt},
    };
    for (const auto& env : environments) {
        SCOPED_TRACE(env.name);
        const ScopedEnv xdg("XDG_DATA_HOME", env.xdg);

        // The expected path is taken while the identity is set, since Qt builds it from the
        // organisation and application names.
        set_qt_identity(true);
        const std::string expected = qt_app_data_location();
        // Without this check, two equally wrong paths would compare as equal below.
        ASSERT_NE(expected.find("/Brenvik/Brenvik Studio Qt"), std::string::npos) << expected;

        set_app_data_locator(nullptr);
        EXPECT_EQ(Paths::resolve().app_data_dir.string(), expected) << "own rules";

        set_app_data_locator(qt_app_data_location);
        EXPECT_EQ(Paths::resolve().app_data_dir.string(), expected) << "Qt, identity set";
        // The same locator now returns a path without the organisation name, and resolve still has
        // to give the full one.
        set_qt_identity(false);
        EXPECT_EQ(Paths::resolve().app_data_dir.string(), expected) << "Qt, no identity yet";
    }
}

TEST_F(PathsResolve, UnusableLocatorFallsBackToOwnRules) {
    const ScopedEnv xdg("XDG_DATA_HOME", (root_ / "d").string());
    const fs::path expected = root_ / "d" / "Brenvik" / "Brenvik Studio Qt";
    // A locator can fail in two ways, by returning an empty string or by throwing, and neither may
    // reach the caller.
    set_app_data_locator([] { return std::string(); });
    EXPECT_EQ(Paths::resolve().app_data_dir, expected);
    set_app_data_locator([]() -> std::string { throw std::runtime_error("no platform"); });
    EXPECT_EQ(Paths::resolve().app_data_dir, expected);
    EXPECT_FALSE(fs::exists(expected)) << "resolve creates nothing";
}

TEST_F(PathsResolve, DerivedLocations) {
    const Paths paths{root_ / "app"};
    EXPECT_EQ(paths.config_path(), root_ / "app" / "settings.json");
    EXPECT_EQ(paths.db_path(), root_ / "app" / "studio.db");
    EXPECT_EQ(paths.snapshots_dir(), root_ / "app" / "snapshots");
    EXPECT_EQ(paths.logs_dir(), root_ / "app" / "logs");
}

TEST_F(PathsResolve, EnsureCreatesParentsOnceAndReportsFailure) {
    const Paths paths{root_ / "a" / "b" / "c"};
    // ensure returns the object itself, which lets calls be chained, as in
    // ensure().restrict_access() below.
    EXPECT_EQ(&paths.ensure(), &paths);
    EXPECT_TRUE(fs::is_directory(paths.app_data_dir));
    std::ofstream(paths.app_data_dir / "keep") << "x";
    paths.ensure();  // existing directory: nothing changes
    EXPECT_TRUE(fs::exists(paths.app_data_dir / "keep"));

    // A plain file stands where the folder should be, then where its parent should be; both must
    // be reported.
    std::ofstream(root_ / "plain") << "x";
    EXPECT_THROW(Paths{root_ / "plain"}.ensure(), OsError);
    EXPECT_THROW(Paths{root_ / "plain" / "below"}.ensure(), OsError);
}

// Gives 0 when stat fails, so a missing folder can't pass for a private one.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// The data folder holds every chat: a new one is private, and an older one
// that others could read is made private.
TEST_F(PathsResolve, DataFolderIsPrivate) {
    // Under this mask a plain mkdir would give 0755, so 0700 can't be a side effect of a stricter
    // mask in the caller's shell. The mask belongs to the whole process and is put back at the
    // end.
    const mode_t old_mask = ::umask(022);
    const Paths fresh{root_ / "x" / "fresh"};
    fresh.ensure();
    EXPECT_EQ(mode_of(fresh.app_data_dir), 0700u);

    const Paths older{root_ / "older"};
    fs::create_directories(older.app_data_dir);
    for (const unsigned mode : {0755u, 0777u, 0750u}) {
        // Setting permissions ignores the umask, so 0777 really is applied. Each round widens the
        // folder again before it is made private.
        fs::permissions(older.app_data_dir, fs::perms(mode));
        older.ensure().restrict_access();
        EXPECT_EQ(mode_of(older.app_data_dir), 0700u) << std::oct << mode;
    }
    ::umask(old_mask);
}

}  // namespace
}  // namespace brenvik
