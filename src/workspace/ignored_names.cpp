/*
 * Holds the two name lists, each built on first use and then shared by reference for the rest of
 * the program, and the exact-match search over them.
 */
#include "workspace/ignored_names.h"

#include <algorithm>

namespace brenvik {

const std::vector<std::string>& base_ignored_names() {
    static const std::vector<std::string> names{".git", "node_modules", ".venv", "venv", "dist", "build", "target",
                                                "__pycache__", ".mypy_cache", ".pytest_cache", ".tox", ".idea"};
    return names;
}

const std::vector<std::string>& listing_ignored_names() {
    static const std::vector<std::string> names = [] {
        // Starts from a copy, so a name added to the base list is also skipped here.
        std::vector<std::string> all = base_ignored_names();
        all.emplace_back(".DS_Store");
        return all;
    }();
    return names;
}

bool is_ignored_name(std::string_view name, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace brenvik
