#pragma once
// File-system and text helpers shared by the project service and the indexer:
// path resolution that follows symbolic links component by component, the
// containment test, directory walks, sparse copies, case
// folding and printable names (trimming lives in core/text.h).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::fs_util {

namespace stdfs = std::filesystem;

// Resolves `input` like realpath(3): every symbolic link is followed
// (relative and absolute targets, links inside links), "." and ".." are
// collapsed on the resolved components. With `strict` every component must
// exist; without it missing components are kept as named. A relative input is
// taken from the current directory. Throws OsError (ELOOP for a link loop,
// EINVAL for an embedded NUL, the lookup's errno when strict).
stdfs::path real_path(const stdfs::path& input, bool strict = false);

// True when `p` is `root` or lies below it, compared component by component
// (root /w/app does not contain /w/app2/x). Both must be normalised absolute paths.
bool is_within(const stdfs::path& root, const stdfs::path& p);

// The components of `p` after `root` joined with "/" ("." for the root itself).
// Precondition: is_within(root, p).
std::string relative_components(const stdfs::path& root, const stdfs::path& p);

// Splits a path text at "/" dropping empty and "." components.
std::vector<std::string> split_components(std::string_view text);
// The last of those components ("" when there is none).
std::string last_component(std::string_view text);

// Throws the OsError subclass for `err` with the usual "strerror: path" text.
[[noreturn]] void throw_errno(int err, const stdfs::path& p);

// ---- text ----

// Unicode-aware lower-casing (ASCII fast path).
std::string to_lower(std::string_view text);
// A file name or path as shown to the model or the user, on one line: the
// escapes of visible_text, and line feeds (which would let a name fake more
// lines), tabs and backslashes escaped as well.
std::string printable(std::string_view text);

// ---- files ----

// Copies the data of `in` into `out` (both at offset 0), leaving holes of a
// sparse file as holes, and sets the length. Returns 0 or errno.
int copy_data(int in, int out);

// Replaces `name` in the folder `dir_fd` with a copy of `source_fd`: its
// data (holes of a sparse file stay holes), permission bits and times.
// `shown` names the copy in errors; `unnamed_temp` as in atomic_file's
// options. Throws OsError.
void copy_file_into(int source_fd, int dir_fd, const std::string& name, const stdfs::path& shown,
                    bool unnamed_temp = false);

// Creates `dir` with its missing parents. Throws OsError.
void make_dirs(const stdfs::path& dir);

// ---- directory walks ----

struct DirEntry {
    std::string name;
    bool is_dir = false;   // a real directory, not a link to one
    bool is_link = false;  // the entry itself is a symbolic link
};

// Lists a directory in the order the system returns it ("." and ".." left
// out). Entries whose type cannot be read are dropped. Returns 0 or errno.
int list_dir(const stdfs::path& dir, std::vector<DirEntry>& out);
// The same for a folder open as `dir_fd` (the descriptor stays open).
int list_dir_fd(int dir_fd, std::vector<DirEntry>& out);

struct WalkEntry {
    std::string name;
    bool is_link = false;
};

// Top-down walk. For each directory `visit` gets its path, its non-directory
// entries and its subdirectories (links to directories included, judged by
// following the link), both in listing order. `visit` may remove entries from
// `dirs` to keep them from being entered and returns false to stop the walk.
// Links to directories are never entered; unreadable directories are passed
// over silently. Files of a directory come before those of its subdirectories.
using WalkVisitor = std::function<bool(const stdfs::path& dir, std::vector<WalkEntry>& files,
                                       std::vector<WalkEntry>& dirs)>;
void walk(const stdfs::path& top, const WalkVisitor& visit);
// The same walk; `visit` also gets the directory open as `dir_fd` (valid
// during the call), so that its entries can be looked at without resolving
// the folder's path again.
using WalkAtVisitor = std::function<bool(const stdfs::path& dir, int dir_fd, std::vector<WalkEntry>& files,
                                         std::vector<WalkEntry>& dirs)>;
// Asked before a directory is listed, with it open as `dir_fd`: LIST goes on
// as usual; REUSED skips its listing and its visit and enters the
// subdirectories the hook put in `dirs`; STOP ends the walk.
enum class Reuse { LIST, REUSED, STOP };
using WalkReuse = std::function<Reuse(const stdfs::path& dir, int dir_fd, std::vector<WalkEntry>& dirs)>;
void walk_at(const stdfs::path& top, const WalkAtVisitor& visit, const WalkReuse& reuse = {});

// ---- folder times ----

// A folder changed less than this long before it was looked at may change
// again unseen: a coarse file-system clock gives a second change in the same
// tick the same times.
inline constexpr int SETTLE_SECONDS = 2;

// A folder's identity and the times its entries last changed. The same
// values at a later look mean no entry was added, removed or renamed in it
// meanwhile, provided they had settled at the first look. Files rewritten in
// place change neither.
struct FolderTimes {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};

    bool same(const FolderTimes& other) const;
    // Whether the entries last changed at least SETTLE_SECONDS before `now`.
    bool settled(const timespec& now) const;
};
// The times of the folder at `path` (not followed when a link) or open as
// `fd`; nothing when it is not a folder or cannot be looked at.
std::optional<FolderTimes> folder_times(const stdfs::path& path);
std::optional<FolderTimes> folder_times(int fd);
timespec clock_now();

// What a folder holds, below it at any depth: files (anything that is not a
// folder, links included), folders, and the bytes of its regular files.
// Links are not followed.
struct FolderSize {
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::int64_t bytes = 0;
};
FolderSize folder_size(const stdfs::path& dir);

// Removes the temporaries that writers killed part-way left below `top`
// (atomic_file's remove_if_stale_temporary), not entering the folders a
// project walk skips; returns how many went. The walk ends early once
// `cancelled` answers true.
int remove_stale_temporaries_below(const stdfs::path& top, const std::function<bool()>& cancelled = {});

}  // namespace brenvik::fs_util
