#pragma once
// The short overview of a project folder handed to the model and shown to
// the user: name, path, type, how many files of which kinds, and the
// configuration files at its top.

#include "workspace/fs_util.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brenvik::project_summary {

// What one count saw of each folder of a project. The next count takes the
// figures of a folder whose times are as they were, and had settled, without
// listing it or looking at its files. A file rewritten in place leaves its
// folder's times as they were: forget that folder. Used by one count at a time.
struct CountMemo {
    // `folder`: absolute, as the count walks it (the root and the names below it).
    void forget(const std::filesystem::path& folder) { folders.erase(folder.string()); }

    struct Folder {
        fs_util::FolderTimes times;
        std::int64_t files = 0;
        std::uint64_t bytes = 0;
        std::vector<std::pair<std::string, std::int64_t>> extensions;  // first-appearance order
        std::vector<fs_util::WalkEntry> dirs;  // counted and, but for links, entered
    };
    std::unordered_map<std::string, Folder> folders;
};

// The overview of the project rooted at `root` (a resolved folder); with a
// memo, unchanged folders are taken from it and it learns the others.
std::string describe(const std::filesystem::path& root, CountMemo* memo = nullptr);

}  // namespace brenvik::project_summary
