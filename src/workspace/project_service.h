#pragma once
// The open project: the sandbox gate for every project-relative path, a small
// file API on top of it, and the entry points to project-type detection
// (project_type.h), the project overview (project_summary.h) and file
// snapshots (snapshot_store.h).

#include "core/json.h"
#include "core/records.h"
#include "workspace/fs_util.h"
#include "workspace/workspace_errors.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brenvik {

class Database;
class SnapshotStore;
struct ListingMemo;
namespace project_summary {
struct CountMemo;
}

class ProjectService : public QObject {
    Q_OBJECT

public:
    static constexpr std::int64_t DEFAULT_MAX_READ_BYTES = 1000000;

    // Folders that hold far more than one project (every secret of the
    // user's, the application's own files): opened as a project only when
    // the user says so in as many words.
    enum class BroadFolder { NONE, HOME, FILESYSTEM_ROOT };
    static BroadFolder broad_folder(const std::string& path);

    // `db` is optional and not owned. Snapshots go below `snapshots_dir`, or
    // the application's snapshots folder when none is given.
    explicit ProjectService(Database* db = nullptr,
                            std::optional<std::filesystem::path> snapshots_dir = std::nullopt,
                            QObject* parent = nullptr);

    void set_snapshots_dir(const std::filesystem::path& dir);
    const std::optional<std::filesystem::path>& snapshots_dir() const { return snapshots_dir_; }

    // Opens (or re-opens) a folder as the project. On failure the previously
    // open project stays open.
    Project open_project(const std::string& path);

    std::optional<std::filesystem::path> root() const;
    std::optional<Project> project() const;
    bool is_open() const;

    // The sandbox gate: the fully resolved absolute path for a project-relative
    // path (or an absolute one inside the root). Throws SandboxError or
    // ProjectNotOpenError. Paths in or through a ".git" folder are refused:
    // a written git config or hook would run commands at the next git call.
    // So are paths in the application's own folders (see private_folders).
    std::filesystem::path resolve(const std::string& rel_path) const;
    // The application's own folders (settings with the key, the history
    // database, checkpoints) that lie inside the open project, or hold it:
    // a project opened on a home folder contains them. The file API refuses
    // them and listings leave them out; nothing when none does.
    std::vector<std::filesystem::path> private_folders() const;
    // The "/"-separated path of `absolute` relative to the root ("." for the root).
    std::string relative(const std::filesystem::path& absolute) const;

    // Tree nodes {name, path, is_dir, size[, children]} as a JSON array. A
    // name or path that is not UTF-8 is shown with U+FFFD in `name` and
    // `path`, and its bytes are in `raw_name` or `raw_path` (a binary value).
    Json file_tree(const std::string& rel_dir = "") const;
    Json list_dir(const std::string& rel_dir = "") const;

    // The top levels of the project as file_tree("") shows them: the entries
    // of depths 0 to `depth` - 1, depth first in the tree's order, the first
    // `max_entries` of them kept, and how many there are in all. Cheaper
    // than the tree: no sizes, no JSON, every folder entered by descriptor.
    struct Outline {
        struct Entry {
            std::string name;  // as file_tree shows it (U+FFFD for bytes that are not UTF-8)
            int depth = 0;
            bool is_dir = false;
        };
        std::vector<Entry> entries;
        std::size_t total = 0;
    };
    // With a memo, a folder found as it was when it was last listed there is
    // not listed again (see ListingMemo).
    Outline outline(int depth, std::size_t max_entries, ListingMemo* memo = nullptr) const;

    // What listings show of a folder, in their order.
    struct Listed {
        std::string name;  // as stored
        std::string path;  // project-relative; a link's is its target's
        bool is_dir = false;
        bool is_link = false;
    };

    // The file as UTF-8 text (a byte that is not UTF-8 becomes U+FFFD), cut
    // after `max_bytes` bytes with a line that says so.
    std::string read_file(const std::string& rel_path, std::int64_t max_bytes = DEFAULT_MAX_READ_BYTES) const;
    struct FileHead {
        std::string bytes;  // as stored, undecoded
        std::int64_t size = 0;  // of the whole file
        bool truncated = false;  // the file holds more than `bytes`
    };
    // The first `max_bytes` bytes of the file. `on_progress` hears the bytes
    // read so far, a chunk at a time, and stops the read by returning false
    // (then `bytes` holds what was read and `truncated` is set).
    FileHead read_head(const std::string& rel_path, std::int64_t max_bytes,
                       const std::function<bool(std::int64_t)>& on_progress = {}) const;
    // What read_file makes of a head: the text and, when cut, the line that says so.
    static std::string text_of(const FileHead& head);
    // The file's bytes as stored, undecoded. Throws FileTooLargeError, before
    // reading anything, when it holds more than `max_bytes`.
    std::string read_bytes(const std::string& rel_path, std::int64_t max_bytes) const;
    void write_file(const std::string& rel_path, const std::string& content);
    void create_file(const std::string& rel_path, const std::string& content = "");
    void create_dir(const std::string& rel_path);
    void delete_file(const std::string& rel_path);
    void rename_file(const std::string& src_rel, const std::string& dst_rel);
    bool exists(const std::string& rel_path) const;

    // One of "brenvik", "rust", "go", "react", "node", "fastapi", "qt",
    // "python", "static", "unknown". Never throws.
    std::string detect_project_type(const std::optional<std::filesystem::path>& folder = std::nullopt) const;
    // With a memo, the folders it knows unchanged are not counted again
    // (see project_summary::CountMemo).
    std::string summarize_project(project_summary::CountMemo* memo = nullptr) const;

    // Saves the current content of the given files; returns the snapshot id.
    std::string snapshot(const std::vector<std::string>& paths);
    // Puts a snapshot of the open project back: saved files are restored and
    // files that did not exist at snapshot time are deleted.
    void restore_snapshot(const std::string& snapshot_id);

signals:
    void fileTreeChanged();
    void projectOpened(const QString& root);

private:
    struct State {
        std::filesystem::path root;
        Project project;
    };

    std::filesystem::path require_root() const;
    std::filesystem::path resolve_in(const std::filesystem::path& root, const std::string& rel_path) const;
    std::string relative_in(const std::filesystem::path& root, const std::filesystem::path& absolute) const;
    Json listing(const std::string& rel_dir, bool recursive) const;
    std::vector<std::filesystem::path> private_folders_of(const std::filesystem::path& root) const;
    Json list_nodes(const std::filesystem::path& root, int dir_fd, const std::filesystem::path& dir,
                    const std::string& dir_rel, bool recursive,
                    const std::vector<std::filesystem::path>& hidden) const;
    // What listings show of a folder open as `dir_fd`.
    static int listed_entries(const std::filesystem::path& root, int dir_fd, const std::filesystem::path& dir,
                              const std::string& dir_rel, const std::vector<std::filesystem::path>& hidden,
                              std::vector<Listed>& out);
    void outline_below(int dir_fd, const std::filesystem::path& root, const std::filesystem::path& dir,
                       const std::string& dir_rel, int level, int depth, const std::vector<std::filesystem::path>& hidden,
                       std::size_t max_entries, Outline& out, ListingMemo* memo, const timespec& now,
                       ListingMemo& seen) const;
    SnapshotStore snapshot_store(const std::filesystem::path& project_root) const;
    std::string snapshot_copy_name(const std::filesystem::path& root, const std::string& requested,
                                   const std::filesystem::path& resolved) const;

    Database* db_;
    std::optional<std::filesystem::path> snapshots_dir_;
    std::filesystem::path app_data_dir_;  // empty when it cannot be known
    // The service is shared by the GUI and the agent's worker thread; the
    // lock only guards the current root/project pair, never file operations.
    mutable std::mutex state_mutex_;
    std::optional<State> state_;
};

// What outline listed of each folder. A folder whose times are as they were
// then, and had settled, holds the same entries; a folder with a link in it
// is listed every time (the link's target may change unseen). Used by one
// outline at a time.
struct ListingMemo {
    struct Folder {
        fs_util::FolderTimes times;
        std::vector<ProjectService::Listed> entries;
    };
    using Map = std::unordered_map<std::string, Folder>;
    Map folders;  // by absolute path, as walked
};

}  // namespace brenvik
