#pragma once
// What a project's folders looked like at one moment: for each folder walked
// (breadth first, ignored names left out, up to a cap) its identity and the
// times its entries last changed. When a later look finds every folder as it
// was, no entry was added, removed or renamed in that part of the tree.
// Files rewritten in place are not seen.

#include "workspace/fs_util.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace brenvik {

class TreeStamp {
public:
    static constexpr std::size_t MAX_FOLDERS = 20000;
    // A folder changed less than this long before the stamp makes it untrusted.
    static constexpr int SETTLE_SECONDS = fs_util::SETTLE_SECONDS;

    // An empty stamp is never unchanged.
    TreeStamp() = default;

    // With `previous`, a folder found as it was there, settled, is not
    // listed again: its subfolders are the ones seen then.
    static TreeStamp take(const std::filesystem::path& root, std::size_t max_folders = MAX_FOLDERS,
                          const TreeStamp* previous = nullptr);

    bool unchanged() const;
    std::size_t folders() const { return folders_.size(); }
    // How many folders the take listed (the others were known from `previous`).
    std::size_t listed() const { return listed_; }

private:
    struct Folder {
        std::filesystem::path path;
        fs_util::FolderTimes times;
        bool settled = false;
        std::vector<std::string> subfolders;  // names, ignored ones left out
    };

    std::vector<Folder> folders_;
    bool trusted_ = false;
    std::size_t listed_ = 0;
};

}  // namespace brenvik
