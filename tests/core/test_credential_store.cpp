#include "core/core_test_util.h"
#include "core/credential_store.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr const char* CHILD_MARKER = "BRENVIK_KEYRING_SESSION";


std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

void expect_unusable(CredentialStore& store) {
    EXPECT_FALSE(store.available());
    EXPECT_EQ(store.get_api_key(), std::nullopt);
    EXPECT_FALSE(store.set_api_key("sk-never"));
    EXPECT_FALSE(store.erase_api_key());
}

// No bus, a dead address, and a bus that accepts the connection and never
// says a word: each leaves the store unusable without hanging the caller (a
// silent bus's call is cancelled and the verdict remembered, so the next
// calls return at once).
TEST(SecretServiceStore, UnusableBusesLeaveItUnavailable) {
    const testing::TempDir temp;
    const fs::path& dir = temp.path();
    ASSERT_FALSE(dir.empty());
    const std::string socket_path = (dir / "bus").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    const std::optional<std::string> buses[] = {
        std::nullopt,
        "unix:path=/nonexistent/brenvik-bus",
        "unix:path=" + socket_path,
    };
    for (const auto& bus_address : buses) {
        SCOPED_TRACE(bus_address.value_or("(no bus)"));
        const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_address);
        auto store = make_secret_service_store();
        expect_unusable(*store);
    }
    ::close(listener);
}

// The real Secret Service: the test runs itself again inside a private D-Bus
// session with a freshly unlocked gnome-keyring whose files live in a
// temporary home, so that no user keyring is ever touched.
TEST(SecretServiceStore, RealKeyringRoundTrip) {
    if (std::getenv(CHILD_MARKER) == nullptr) {
        const auto dbus_run_session = find_program("dbus-run-session");
        const auto keyring_daemon = find_program("gnome-keyring-daemon");
        if (!dbus_run_session || !keyring_daemon) {
            GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed to test the real Secret Service";
        }
        const testing::TempDir temp;
        const fs::path& home = temp.path();
        ASSERT_FALSE(home.empty());
        const std::string script =
            "export HOME=\"$2\" XDG_DATA_HOME=\"$2/data\" XDG_RUNTIME_DIR=\"$2/run\" " + std::string(CHILD_MARKER) +
            "=1; mkdir -p \"$XDG_RUNTIME_DIR\" && chmod 700 \"$XDG_RUNTIME_DIR\" || exit 90; "
            "echo pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 91; "
            "exec \"$1\" --gtest_filter=SecretServiceStore.RealKeyringRoundTrip";
        const std::string command = shell_quote(dbus_run_session->string()) + " -- sh -c " + shell_quote(script) +
                                    " sh " + shell_quote(fs::read_symlink("/proc/self/exe").string()) + " " +
                                    shell_quote(home.string()) + " 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the keyring session failed (output above)";
        return;
    }

    // A daemon that has just started on a busy machine can take longer than
    // one call's bound to create its first collection: wait until it keeps a
    // first entry, then start from an empty keyring.
    auto store = make_secret_service_store();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(store->available() && store->set_api_key("sk-warm-up"))) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the keyring never kept an entry";
        store = make_secret_service_store();
    }
    ASSERT_TRUE(store->erase_api_key());
    EXPECT_EQ(store->get_api_key(), std::nullopt);
    ASSERT_TRUE(store->set_api_key("sk-first-111"));
    EXPECT_EQ(store->get_api_key(), "sk-first-111");
    ASSERT_TRUE(store->set_api_key("sk-second-222"));  // replaces the one entry
    EXPECT_EQ(store->get_api_key(), "sk-second-222");

    // Through the settings file: the key is kept out of the file.
    set_credential_store(store);
    const Paths paths{fs::path(std::getenv("HOME")) / "app"};
    Settings settings;
    settings.api_key = "sk-via-settings";
    settings.save(paths);
    std::ifstream in(paths.config_path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"api_key\": \"\""), std::string::npos) << text;
    EXPECT_EQ(Settings::load(paths).api_key, "sk-via-settings");
    EXPECT_EQ(make_secret_service_store()->get_api_key(), "sk-via-settings") << "a second store sees the entry";

    settings.api_key.clear();
    settings.save(paths);
    EXPECT_EQ(store->get_api_key(), std::nullopt);
    EXPECT_TRUE(store->erase_api_key()) << "erasing a missing entry is not an error";
    set_credential_store(nullptr);
}

}  // namespace
}  // namespace brenvik
