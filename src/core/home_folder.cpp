#include "core/home_folder.h"

#include "core/errors.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace brenvik {

namespace {

std::string password_home() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : std::string();
}

}  // namespace

std::string home_folder() {
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') return env;
    return password_home();
}

void require_home_variable() {
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') return;
    const std::string home = password_home();
    if (home.empty()) {
        throw StateError("HOME is not set and the password database has no home folder for user " +
                         std::to_string(::getuid()) + "; set HOME to a folder of yours and start again.");
    }
    ::setenv("HOME", home.c_str(), 1);
}

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const auto slash = path.find('/');
    // For "~name/x" the slash is at 5, so 4 characters give "name"; for "~/x" the length is 0 and
    // the current user is meant.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_folder();
    } else if (const passwd* pw = ::getpwnam(user.c_str()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    if (home.empty()) return path;
    return slash == std::string::npos ? home : home + path.substr(slash);
}

}  // namespace brenvik
