#pragma once
// What a project's folders looked like at one moment: for each folder walked
// (breadth first, ignored names left out, up to a cap) its identity and the
// times its entries last changed. When a later look finds every folder as it
// was, no entry was added, removed or renamed in that part of the tree.
// Files rewritten in place are not seen.

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <vector>

namespace brenvik {

class TreeStamp {
public:
    static constexpr std::size_t MAX_FOLDERS = 20000;
    // A folder changed less than this long before the stamp makes it
    // untrusted: a coarse file-system clock could hide a second change made
    // in the same tick.
    static constexpr int SETTLE_SECONDS = 2;

    // An empty stamp is never unchanged.
    TreeStamp() = default;

    static TreeStamp take(const std::filesystem::path& root, std::size_t max_folders = MAX_FOLDERS);

    bool unchanged() const;
    std::size_t folders() const { return folders_.size(); }

private:
    struct Folder {
        std::filesystem::path path;
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        timespec changed{};
    };
    static bool look(const std::filesystem::path& path, Folder& folder);

    std::vector<Folder> folders_;
    bool trusted_ = false;
};

}  // namespace brenvik
