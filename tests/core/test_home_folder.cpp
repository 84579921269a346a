#include "core/home_folder.h"

#include "common/scoped_env.h"
#include "core/errors.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>

#include <cstring>

#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik {
namespace {

TEST(HomeFolder, ExpandsALeadingTildeOnly) {
    const std::string home = home_folder();
    ASSERT_FALSE(home.empty());
    // The result points to static storage that a later lookup may overwrite, so the table below
    // copies pw_dir into strings before expand_home runs.
    const passwd* root = ::getpwnam("root");
    ASSERT_NE(root, nullptr);
    const struct {
        std::string in, out;
    } cases[] = {
        {"~", home},
        {"~/src/app", home + "/src/app"},
        {"~root", root->pw_dir},
        {"~root/x", std::string(root->pw_dir) + "/x"},
        {"~no-such-user-here/x", "~no-such-user-here/x"},
        {"/abs/~/x", "/abs/~/x"},
        {"rel/x", "rel/x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
}

// Without HOME the data folder lies in the home of the password entry, on
// Qt's route too (which alone would give "//.local/share/...").
TEST(HomeFolder, WithoutHomeThePasswordEntryGivesTheFolders) {
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    const testing::ScopedEnv no_home("HOME", std::nullopt);
    const testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    require_home_variable();
    EXPECT_EQ(std::string(std::getenv("HOME")), me->pw_dir);

    QCoreApplication::setOrganizationName(QString::fromStdString(ORG_NAME));
    QCoreApplication::setApplicationName(QString::fromStdString(APP_NAME));
    set_app_data_locator(
        [] { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString(); });
    const Paths paths = Paths::resolve();
    set_app_data_locator(nullptr);
    EXPECT_EQ(paths.app_data_dir, std::filesystem::path(me->pw_dir) / ".local/share" / ORG_NAME / APP_NAME);
}

// A user whom the password database does not know, started without HOME,
// is told why the program cannot start.
TEST(HomeFolder, WithoutEitherTheStartIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
    uid_t stranger = 64000;
    while (::getpwuid(stranger) != nullptr) ++stranger;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv("HOME");
        if (::setuid(stranger) != 0) ::_exit(2);
        try {
            require_home_variable();
        } catch (const StateError& e) {
            const ssize_t n = ::write(out[1], e.what(), std::strlen(e.what()));
            ::_exit(n > 0 ? 0 : 3);
        }
        ::_exit(1);
    }
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string message(512, '\0');
    const ssize_t n = ::read(out[0], message.data(), message.size());
    ::close(out[0]);
    message.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the start was not refused";
    EXPECT_EQ(message, "HOME is not set and the password database has no home folder for user " +
                           std::to_string(stranger) + "; set HOME to a folder of yours and start again.");
}

}  // namespace
}  // namespace brenvik
