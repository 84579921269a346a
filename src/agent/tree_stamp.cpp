#include "agent/tree_stamp.h"

#include "workspace/fs_util.h"
#include "workspace/ignored_names.h"

#include <deque>
#include <unordered_map>

namespace brenvik {

TreeStamp TreeStamp::take(const std::filesystem::path& root, std::size_t max_folders, const TreeStamp* previous) {
    TreeStamp stamp;
    const timespec now = fs_util::clock_now();
    std::unordered_map<std::string, const Folder*> known;
    if (previous != nullptr) {
        for (const Folder& folder : previous->folders_) {
            if (folder.settled) known.emplace(folder.path.string(), &folder);
        }
    }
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
        Folder folder{dir, *times, times->settled(now), {}};
        if (!folder.settled) settled_all = false;
        const auto before = known.find(dir.string());
        if (before != known.end() && before->second->times.same(*times)) {
            folder.subfolders = before->second->subfolders;
        } else {
            ++stamp.listed_;
            entries.clear();
            fs_util::list_dir(dir, entries);
            for (fs_util::DirEntry& entry : entries) {
                if (entry.is_dir && !is_ignored_name(entry.name, listing_ignored_names())) {
                    folder.subfolders.push_back(std::move(entry.name));
                }
            }
        }
        for (const std::string& name : folder.subfolders) pending.push_back(dir / name);
        stamp.folders_.push_back(std::move(folder));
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
