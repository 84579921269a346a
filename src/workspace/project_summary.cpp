#include "workspace/project_summary.h"

#include "workspace/fs_util.h"
#include "workspace/ignored_names.h"
#include "workspace/project_type.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace brenvik::project_summary {

namespace fs = std::filesystem;

namespace {

// A walk stops counting past this many files.
constexpr std::int64_t MAX_FILES = 20000;
// File kinds named in the overview, most frequent first.
constexpr std::size_t SHOWN_EXTENSIONS = 6;

// What a walk of the project found.
struct Counts {
    // May end above MAX_FILES, because the limit is tested between folders and not between files.
    std::int64_t files = 0;
    std::int64_t dirs = 0;
    // Sum of apparent sizes (st_size), so a sparse file counts with its full length.
    std::uint64_t bytes = 0;
    std::vector<std::pair<std::string, std::int64_t>> extensions;  // first-appearance order
};

// The lower-cased extension with its dot, or "(none)" for a name without
// one (a leading dot alone, as in ".env", is no extension).
std::string extension_of(const std::string& name) {
    const auto dot = name.rfind('.');
    // "Makefile", ".env" and "notes." all give "(none)"; "archive.tar.GZ" gives ".gz", since only
    // the last dot matters.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return "(none)";
    }
    return fs_util::to_lower(std::string_view(name).substr(dot));
}

void add_extensions(Counts& counts, std::unordered_map<std::string, std::size_t>& ext_index,
                    const std::vector<std::pair<std::string, std::int64_t>>& extensions) {
    for (const auto& [ext, n] : extensions) {
        const auto [it, inserted] = ext_index.emplace(ext, counts.extensions.size());
        if (inserted) {
            counts.extensions.emplace_back(it->first, 0);
        }
        counts.extensions[it->second].second += n;
    }
}

// The walk stops once more than MAX_FILES files are counted, after the
// folder that went past it, with or without a memo.
Counts count_files(const fs::path& root, CountMemo* memo) {
    Counts counts;
    std::unordered_map<std::string, std::size_t> ext_index;
    const timespec now = fs_util::clock_now();
    // The folders this count walks: a folder gone since is not kept.
    std::unordered_map<std::string, CountMemo::Folder> seen;
    const auto add = [&](const CountMemo::Folder& folder) {
        counts.dirs += static_cast<std::int64_t>(folder.dirs.size());
        counts.files += folder.files;
        counts.bytes += folder.bytes;
        add_extensions(counts, ext_index, folder.extensions);
    };
    const auto reuse = [&](const fs::path& dir, int dir_fd, std::vector<fs_util::WalkEntry>& dirs) {
        if (memo == nullptr) return fs_util::Reuse::LIST;
        const auto before = memo->folders.find(dir.string());
        const std::optional<fs_util::FolderTimes> times = fs_util::folder_times(dir_fd);
        if (before == memo->folders.end() || !times || !times->same(before->second.times)) {
            return fs_util::Reuse::LIST;
        }
        add(before->second);
        dirs = before->second.dirs;
        seen.emplace(before->first, std::move(before->second));
        return counts.files <= MAX_FILES ? fs_util::Reuse::REUSED : fs_util::Reuse::STOP;
    };
    fs_util::walk_at(
        root,
        [&](const fs::path& dir, int dir_fd, std::vector<fs_util::WalkEntry>& files,
            std::vector<fs_util::WalkEntry>& dirs) {
            // Looked at after the listing: a change from the count's start on
            // leaves the folder unsettled, so it is not kept.
            const std::optional<fs_util::FolderTimes> times = fs_util::folder_times(dir_fd);
            drop_ignored(dirs, listing_ignored_names());
            drop_ignored(files, listing_ignored_names());
            CountMemo::Folder folder;
            folder.files = static_cast<std::int64_t>(files.size());
            std::unordered_map<std::string, std::size_t> own_index;
            for (const auto& f : files) {
                const auto [it, inserted] = own_index.emplace(extension_of(f.name), folder.extensions.size());
                if (inserted) {
                    folder.extensions.emplace_back(it->first, 0);
                }
                ++folder.extensions[it->second].second;
                struct stat st {};
                // By the folder's descriptor: a path would be resolved from the root again per file.
                if (::fstatat(dir_fd, f.name.c_str(), &st, 0) == 0) {
                    folder.bytes += static_cast<std::uint64_t>(st.st_size);
                }
            }
            folder.dirs = dirs;
            add(folder);
            if (memo != nullptr && times && times->settled(now)) {
                folder.times = *times;
                seen.emplace(dir.string(), std::move(folder));
            }
            return counts.files <= MAX_FILES;
        },
        reuse);
    if (memo != nullptr) memo->folders = std::move(seen);
    return counts;
}

// ".py (12), .md (3)": the most frequent kinds, ties in first-seen order.
std::string extension_list(std::vector<std::pair<std::string, std::int64_t>> extensions) {
    std::stable_sort(extensions.begin(), extensions.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (std::size_t i = 0; i < extensions.size() && i < SHOWN_EXTENSIONS; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += fs_util::printable(extensions[i].first) + " (" + std::to_string(extensions[i].second) + ")";
    }
    return text.empty() ? std::string("none") : text;
}

// The well-known configuration files present at the top of the project.
std::string config_files(const fs::path& root) {
    std::string text;
    for (const char* marker :
         {"pyproject.toml", "package.json", "Cargo.toml", "go.mod", "requirements.txt", "Dockerfile", "README.md"}) {
        struct stat st {};
        // An entry of any kind with this name is listed, even a folder; a link whose target is
        // gone is not.
        if (::stat((root / marker).c_str(), &st) == 0) {
            if (!text.empty()) {
                text += ", ";
            }
            text += marker;
        }
    }
    return text;
}

}  // namespace

std::string describe(const fs::path& root, CountMemo* memo) {
    const std::string ptype = project_type::detect(root);
    Counts counts = count_files(root, memo);
    char size_mb[64];
    std::snprintf(size_mb, sizeof size_mb, "%.2f", static_cast<double>(counts.bytes) / 1048576.0);
    std::string text = "Project: " + fs_util::printable(root.filename().string()) +
                       "\nPath: " + fs_util::printable(root.string()) + "\nType: " + ptype +
                       "\nFiles: " + std::to_string(counts.files) + " (in " + std::to_string(counts.dirs) +
                       " dirs), ~" + size_mb + " MB\nFile types: " + extension_list(std::move(counts.extensions));
    const std::string config = config_files(root);
    if (!config.empty()) {
        text += "\nConfig: " + config;
    }
    return text;
}

}  // namespace brenvik::project_summary
