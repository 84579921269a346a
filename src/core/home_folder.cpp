/*
 * Finds home folders through the environment and the password database, and uses them to expand a
 * leading tilde.
 */
#include "core/home_folder.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace brenvik {

std::string home_folder() {
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') return env;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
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
