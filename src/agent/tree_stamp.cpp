#include "agent/tree_stamp.h"

#include "workspace/fs_util.h"
#include "workspace/ignored_names.h"

#include <deque>

namespace brenvik {

TreeStamp TreeStamp::take(const std::filesystem::path& root, std::size_t max_folders) {
    TreeStamp stamp;
    const timespec now = fs_util::clock_now();
    bool settled_all = true;
    std::deque<std::filesystem::path> pending{root};
    std::vector<fs_util::DirEntry> entries;
    while (!pending.empty() && stamp.folders_.size() < max_folders) {
        std::filesystem::path dir = std::move(pending.front());
        pending.pop_front();
        // Looked at before listing: a change while listing shows up later.
        const std::optional<fs_util::FolderTimes> times = fs_util::folder_times(dir);
        if (!times) {
            if (stamp.folders_.empty()) return stamp;
            continue;
        }
        if (!times->settled(now)) settled_all = false;
        stamp.folders_.push_back(Folder{dir, *times});
        entries.clear();
        fs_util::list_dir(dir, entries);
        for (const fs_util::DirEntry& entry : entries) {
            if (entry.is_dir && !is_ignored_name(entry.name, listing_ignored_names())) pending.push_back(dir / entry.name);
        }
    }
    stamp.trusted_ = settled_all;
    return stamp;
}

bool TreeStamp::unchanged() const {
    if (!trusted_ || folders_.empty()) return false;
    for (const Folder& before : folders_) {
        const std::optional<fs_util::FolderTimes> now = fs_util::folder_times(before.path);
        if (!now || !now->same(before.times)) return false;
    }
    return true;
}

}  // namespace brenvik
