/*
 * Records the identity and times of a project's folders in one walk and compares them with a fresh
 * look later. The check revisits only the recorded paths and lists nothing, so it costs one lstat
 * per folder and stops at the first difference.
 */
#include "agent/tree_stamp.h"

#include "workspace/fs_util.h"
#include "workspace/ignored_names.h"

#include <sys/stat.h>

#include <deque>

namespace brenvik {

namespace {

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool TreeStamp::look(const std::filesystem::path& path, Folder& folder) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder is refused and the walk cannot loop
    // through one.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    folder.path = path;
    folder.device = st.st_dev;
    folder.inode = st.st_ino;
    folder.modified = st.st_mtim;
    folder.changed = st.st_ctim;
    return true;
}

TreeStamp TreeStamp::take(const std::filesystem::path& root, std::size_t max_folders) {
    TreeStamp stamp;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With the clock at 1000 this is 998: a folder modified at 997 passes, one at 998 or later
    // spoils the whole stamp.
    const time_t settled = now.tv_sec - SETTLE_SECONDS;
    bool settled_all = true;
    std::deque<std::filesystem::path> pending{root};
    std::vector<fs_util::DirEntry> entries;
    while (!pending.empty() && stamp.folders_.size() < max_folders) {
        Folder folder;
        const std::filesystem::path dir = std::move(pending.front());
        pending.pop_front();
        // Looked at before listing: a change while listing shows up later.
        if (!look(dir, folder)) {
            // Without its root the stamp stays empty; a subfolder that vanished meanwhile is
            // merely skipped.
            if (stamp.folders_.empty()) return stamp;
            continue;
        }
        // Every change of entries sets the modification time to the clock's
        // present; the change time alone may be recent after a time was set.
        if (folder.modified.tv_sec >= settled) settled_all = false;
        stamp.folders_.push_back(std::move(folder));
        entries.clear();
        fs_util::list_dir(dir, entries);
        for (const fs_util::DirEntry& entry : entries) {
            if (entry.is_dir && !is_ignored_name(entry.name, listing_ignored_names())) pending.push_back(dir / entry.name);
        }
    }
    // Set only after the walk, so the early return above leaves a stamp that never reports
    // unchanged.
    stamp.trusted_ = settled_all;
    return stamp;
}

bool TreeStamp::unchanged() const {
    if (!trusted_ || folders_.empty()) return false;
    for (const Folder& before : folders_) {
        Folder now;
        if (!look(before.path, now) || now.device != before.device || now.inode != before.inode ||
            !same(now.modified, before.modified) || !same(now.changed, before.changed)) {
            return false;
        }
    }
    return true;
}

}  // namespace brenvik
