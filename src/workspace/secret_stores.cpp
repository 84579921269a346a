/*
 * Decides from the text of a relative path alone whether it lies in a known credential store. The
 * path is cut into components, and each position is tried as the start of a store, so one nested
 * deep in the project is found too.
 */
#include "workspace/secret_stores.h"

#include <algorithm>
#include <vector>

namespace brenvik {

bool is_secret_store(std::string_view relative_path) {
    // Every store has a component starting with a dot; most paths have none.
    if (relative_path.empty() || (relative_path.front() != '.' && relative_path.find("/.") == std::string_view::npos)) {
        return false;
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= relative_path.size()) {
        const std::size_t slash = std::min(relative_path.find('/', start), relative_path.size());
        const std::string_view part = relative_path.substr(start, slash - start);
        // Empty and "." parts are dropped, so "./.ssh//id" compares as ".ssh/id".
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        const bool last = i + 1 == parts.size();
        const std::string_view next = last ? std::string_view() : parts[i + 1];
        // The folder itself does not count, only what lies below it: ".ssh/id" matches, ".ssh"
        // does not.
        if ((part == ".ssh" || part == ".gnupg" || part == ".aws") && !last) return true;
        if (part == ".config" && next == "gcloud" && i + 2 < parts.size()) return true;
        if (part == ".netrc" && last) return true;
        if (part == ".docker" && next == "config.json" && i + 2 == parts.size()) return true;
        if (part == ".kube" && next == "config" && i + 2 == parts.size()) return true;
    }
    return false;
}

}  // namespace brenvik
