/*
 * Keeps one folder open as the project and carries out the listings, reads, changes and snapshots
 * asked for by path inside it. An operation usually copies the root once, turns the caller's path
 * into a resolved one through resolve_in, then opens it again component by component from the root
 * and works on that descriptor, so a link swapped in after the check is not followed out. The open
 * project sits behind a mutex and is replaced as a whole by open_project, which has to run before
 * operations that need a root. Operations that change files emit fileTreeChanged once they have
 * succeeded.
 */
#include "workspace/project_service.h"

#include "core/atomic_file.h"
#include "core/home_folder.h"
#include "core/logging.h"
#include "core/read_file.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "db/database.h"
#include "workspace/fs_util.h"
#include "workspace/ignored_names.h"
#include "workspace/project_identity.h"
#include "workspace/project_summary.h"
#include "workspace/project_type.h"
#include "workspace/sandbox.h"
#include "workspace/snapshot_store.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik {

namespace fs = std::filesystem;
using fs_util::real_path;

namespace {

// Names left out of every listing and walk.
bool is_ignored(const std::string& name) { return is_ignored_name(name, listing_ignored_names()); }

const auto& log() {
    static const auto instance = logger("brenvik_studio.services.project_service");
    return instance;
}

// ELOOP counts as missing too: a chain of links that never ends names no file.
bool missing_errno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// File names may hold bytes that are not UTF-8; JSON text must not.
std::string json_safe(const std::string& text) { return utf8_replace_invalid(text); }
Json raw_bytes(const std::string& text) { return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end())); }

// Leaves errno as stat set it, which delete_file relies on to tell a missing path from other
// failures. A dangling link gives false.
bool stat_follow(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

bool is_regular(const fs::path& p) {
    struct stat st {};
    return stat_follow(p, st) && S_ISREG(st.st_mode);
}

// Any failure of stat counts as not existing, a folder without search permission included.
bool exists_follow(const fs::path& p) {
    struct stat st {};
    return stat_follow(p, st);
}

// The components of a resolved path below the root (none for the root).
std::vector<std::string> parts_below(const fs::path& root, const fs::path& resolved) {
    // The root comes back as ".", which must not be taken for a component of that name.
    const std::string rel = fs_util::relative_components(root, resolved);
    return rel == "." ? std::vector<std::string>() : fs_util::split_components(rel);
}

// A failed open below the root. EXDEV and ELOOP mean a folder on the way was
// swapped for a link after the check: the path no longer stays inside.
[[noreturn]] void throw_open_error(int err, const std::string& rel_path, const fs::path& shown,
                                   const char* missing_text) {
    if (err == EXDEV || err == ELOOP) {
        throw SandboxError("Path escapes project sandbox: " + rel_path);
    }
    // Callers for which a missing entry has no wording of its own pass null and get the plain
    // system error below.
    if (missing_text != nullptr && (err == ENOENT || err == ENOTDIR)) {
        throw NotFoundError(missing_text + rel_path);
    }
    fs_util::throw_errno(err, shown);
}

// Opens a resolved path below the root for reading (a FIFO never blocks)
// and fills `st`. Throws NotFoundError, IsADirectoryError, SandboxError or OsError.
UniqueFd open_for_reading(const fs::path& root, const fs::path& path, const std::string& rel_path, struct stat& st) {
    const UniqueFd root_fd = sandbox::open_root(root);
    // The components are walked from the root's descriptor instead of opening the path text, so
    // the check made by resolve_in still holds at the moment of opening.
    UniqueFd fd = sandbox::open_beneath(root_fd.get(), parts_below(root, path), O_RDONLY | O_NONBLOCK);
    if (!fd.valid()) {
        throw_open_error(errno, rel_path, path, "File not found: ");
    }
    // Asked of the descriptor, so the type and size belong to the very file that will be read,
    // whatever stands at the path by now.
    if (::fstat(fd.get(), &st) != 0) {
        fs_util::throw_errno(errno, path);
    }
    if (S_ISDIR(st.st_mode)) {
        throw IsADirectoryError("Is a directory: " + rel_path);
    }
    return fd;
}

// Opens the folder that holds `entry` (a resolved path below the root, never
// the root itself), creating missing folders when asked; `name` gets the
// entry's own name.
UniqueFd open_parent(const fs::path& root, const fs::path& entry, const std::string& rel_path, bool create,
                     const char* missing_text, std::string& name) {
    auto parts = parts_below(root, entry);
    // back() needs at least one component, which is why callers turn the root away before they
    // come here.
    name = parts.back();
    parts.pop_back();
    const UniqueFd root_fd = sandbox::open_root(root);
    // For "src/new/a.txt" this opens "src/new", making the folders that are missing if `create` is
    // set, and leaves "a.txt" in `name` for the caller's own *at call.
    UniqueFd dir = sandbox::open_dir(root_fd.get(), parts, create);
    if (!dir.valid()) {
        throw_open_error(errno, rel_path, entry.parent_path(), missing_text);
    }
    return dir;
}

// Case is ignored because on a case-insensitive file system ".GIT" is the same folder. Whole
// components are compared, so ".gitignore" is not affected.
bool is_git_folder_name(const std::string& name) { return fs_util::to_lower(name) == ".git"; }

bool names_git_folder(const std::vector<std::string>& parts) {
    return std::any_of(parts.begin(), parts.end(), is_git_folder_name);
}

// Joined components of a project-relative snapshot path ("" when none).
std::string join_components(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) {
            out += '/';
        }
        out += part;
    }
    return out;
}

}  // namespace

ProjectService::ProjectService(Database* db, std::optional<fs::path> snapshots_dir, QObject* parent)
    : QObject(parent), db_(db), snapshots_dir_(std::move(snapshots_dir)) {
    try {
        // On failure the path stays empty, and private_folders_of skips empty candidates.
        app_data_dir_ = Paths::resolve().app_data_dir;
    } catch (const std::exception& e) {
        log()->debug("No application data folder to keep out of projects: {}", e.what());
    }
}

void ProjectService::set_snapshots_dir(const fs::path& dir) { snapshots_dir_ = dir; }

// ------------------------------------------------------------------ state

std::optional<fs::path> ProjectService::root() const {
    // A copy is returned, so the caller can go on using it without the lock even when another
    // project is opened meanwhile.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!state_) {
        return std::nullopt;
    }
    return state_->root;
}

std::optional<Project> ProjectService::project() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!state_) {
        return std::nullopt;
    }
    return state_->project;
}

bool ProjectService::is_open() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_.has_value();
}

// Call it once per operation and pass the result on: a second call could return another project's
// root halfway through.
fs::path ProjectService::require_root() const {
    auto r = root();
    if (!r) {
        throw ProjectNotOpenError();
    }
    return *r;
}

Project ProjectService::open_project(const std::string& path) {
    const std::string expanded = expand_home(path);
    fs::path resolved;
    try {
        // The resolved path is what gets stored and compared, so opening a folder through a link
        // finds the same project as opening it directly.
        resolved = real_path(expanded, true);
    } catch (const OsError& e) {
        if (missing_errno(e.code())) {
            throw NotFoundError("Project path does not exist: " + path);
        }
        throw;
    }
    struct stat st {};
    // Asked again after resolving, since the folder may have gone in between, and to learn whether
    // it is a folder at all.
    if (!stat_follow(resolved, st)) {
        throw NotFoundError("Project path does not exist: " + path);
    }
    if (!S_ISDIR(st.st_mode)) {
        throw NotADirectoryError("Project path is not a directory: " + path);
    }

    const std::string root_text = resolved.string();
    const std::string folder_name = resolved.filename().string();
    std::optional<Project> existing;
    if (db_ != nullptr) {
        try {
            existing = db_->get_project_by_path(root_text);
            // Tried only when no project is recorded for this path, so a project already known
            // here wins over one that moved in.
            if (!existing) existing = project_identity::adopt_moved(*db_, resolved);
        } catch (const std::exception&) {
            // A database that cannot be read does not stop the folder from opening; it is then
            // treated as one not seen before.
            existing.reset();
        }
    }
    const double now = now_ts();
    Project record;
    if (existing) {
        record.id = existing->id;
        record.name = existing->name.empty() ? folder_name : existing->name;
        record.description = existing->description;
        // A stored time of 0.0 means none was recorded, so the present opening stands in for it.
        record.created_at = existing->created_at == 0.0 ? now : existing->created_at;
        record.metadata = existing->metadata;
    } else {
        record.name = folder_name;
        record.description.clear();
        record.created_at = now;
        record.metadata = Json::object();
    }
    record.root_path = root_text;
    if (const std::string identity = project_identity::of(resolved); !identity.empty()) {
        // Written at each opening, so projects stored without an identity get one. When none can
        // be read, the metadata keeps what it had.
        record.metadata[project_identity::METADATA_KEY] = identity;
    }
    record.project_type = detect_project_type(resolved);
    record.last_opened_at = now;

    if (db_ != nullptr) {
        try {
            // The record is replaced by what the database returns, and that version goes into the
            // state. If saving fails, the unsaved record is used instead.
            record = db_->upsert_project(record);
        } catch (const std::exception& e) {
            log()->warn("Failed to persist project: {}", e.what());
        }
    }
    {
        // The block releases the lock before the signals go out. A directly connected slot may
        // call root() or project(), which take the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(state_mutex_);
        state_ = State{resolved, record};
    }
    emit projectOpened(QString::fromStdString(root_text));
    emit fileTreeChanged();
    return record;
}

ProjectService::BroadFolder ProjectService::broad_folder(const std::string& path) {
    try {
        const fs::path folder = real_path(expand_home(path), true);
        if (folder == "/") return BroadFolder::FILESYSTEM_ROOT;
        const std::string home = home_folder();
        // The home folder is resolved as well, so a home reached through a link still equals the
        // resolved folder.
        if (!home.empty() && folder == real_path(home, true)) return BroadFolder::HOME;
    } catch (const OsError&) {
        // A folder that cannot be resolved is not opened either way.
    }
    return BroadFolder::NONE;
}

// --------------------------------------------------------------- the gate

namespace {

// Checked both as named and as resolved, so a link into ".git" is refused too.
void refuse_git_folder(const fs::path& root, const std::vector<std::string>& named, const fs::path& resolved,
                       const std::string& rel_path) {
    if (names_git_folder(named) || names_git_folder(parts_below(root, resolved))) {
        throw SandboxError("Refusing to touch '" + rel_path +
                           "': it is inside a .git folder; use the git tools for the repository");
    }
}

bool within_any(const std::vector<fs::path>& folders, const fs::path& path) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return fs_util::is_within(f, path); });
}

[[noreturn]] void refuse_private(const std::string& rel_path) {
    throw SandboxError("Refusing to touch '" + rel_path +
                       "': it is inside the application's own folder (its settings, chat history and checkpoints)");
}

}  // namespace

fs::path ProjectService::resolve(const std::string& rel_path) const { return resolve_in(require_root(), rel_path); }

// With no project open the list is empty instead of an error.
std::vector<fs::path> ProjectService::private_folders() const {
    const auto r = root();
    return r ? private_folders_of(*r) : std::vector<fs::path>();
}

std::vector<fs::path> ProjectService::private_folders_of(const fs::path& root) const {
    std::vector<fs::path> folders;
    for (const auto& candidate : {app_data_dir_, snapshots_dir_.value_or(fs::path()), SnapshotStore::fallback_dir(root)}) {
        // Empty when the application folder could not be found or no snapshot folder has been set.
        if (candidate.empty()) continue;
        fs::path folder;
        try {
            folder = real_path(candidate, false);
        } catch (const OsError&) {
            // A folder that cannot be resolved is still kept out, by its tidied spelling.
            folder = candidate.lexically_normal();
        }
        // Both directions matter. With the root /w/p, the folder /w/p/data has to be hidden inside
        // the project, while /w holds the project itself and makes resolve_in refuse each path in
        // it. A folder such as /x touches neither and is dropped.
        const bool overlaps = fs_util::is_within(root, folder) || fs_util::is_within(folder, root);
        if (overlaps && std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    return folders;
}

// The gate for caller-supplied paths. An absolute path is accepted when it resolves to a place
// inside the root, a relative one is joined to the root first. Both then pass the .git and
// private-folder checks, and the result has its links resolved.
fs::path ProjectService::resolve_in(const fs::path& root, const std::string& rel_path) const {
    // Only the surrounding white space is ignored; error messages quote the path as the caller
    // gave it.
    const std::string_view trimmed = trim_unicode(rel_path);
    if (!trimmed.empty() && trimmed.front() == '/') {
        fs::path resolved;
        try {
            resolved = real_path(fs::path(std::string(trimmed)), false);
        } catch (const OsError&) {
            throw SandboxError("Absolute path escapes project sandbox: " + rel_path);
        }
        // Compared after resolving, so neither ".." nor a link in an absolute path can hide where
        // it really leads.
        if (!fs_util::is_within(root, resolved)) {
            throw SandboxError("Absolute path escapes project sandbox: " + rel_path);
        }
        refuse_git_folder(root, fs_util::split_components(trimmed), resolved, rel_path);
        if (within_any(private_folders_of(root), resolved)) refuse_private(rel_path);
        return resolved;
    }
    const auto parts = fs_util::split_components(trimmed);
    // Refused by its spelling alone, even where it would end up inside: "a/../b" is an error
    // although "b" is not.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        throw SandboxError("Path traversal is not allowed: " + rel_path);
    }
    // A path without components leaves this at the root, so "" stands for the project folder.
    // Operations that must not act on the root check for that themselves.
    fs::path joined = root;
    for (const auto& part : parts) {
        joined /= part;
    }
    fs::path resolved;
    try {
        // The target need not exist yet, since write_file and create_file pass through here with
        // new names.
        resolved = real_path(joined, false);
    } catch (const OsError&) {
        throw SandboxError("Cannot resolve path: " + rel_path);
    }
    // Without ".." a relative path can still leave the project through a link, which shows only
    // once it is resolved.
    if (!fs_util::is_within(root, resolved)) {
        throw SandboxError("Path escapes project sandbox: " + rel_path);
    }
    refuse_git_folder(root, parts, resolved, rel_path);
    if (within_any(private_folders_of(root), resolved)) refuse_private(rel_path);
    return resolved;
}

std::string ProjectService::relative(const fs::path& absolute) const { return relative_in(require_root(), absolute); }

// The way back from resolve_in. Links are resolved first, so the result names the target's
// location, and the root itself gives ".".
std::string ProjectService::relative_in(const fs::path& root, const fs::path& absolute) const {
    fs::path resolved;
    try {
        resolved = real_path(absolute, false);
    } catch (const OsError&) {
        throw InvalidArgumentError("Path is outside the project: " + absolute.string());
    }
    if (!fs_util::is_within(root, resolved)) {
        throw InvalidArgumentError("Path is outside the project: " + absolute.string());
    }
    return fs_util::relative_components(root, resolved);
}

// -------------------------------------------------------------- listings

int ProjectService::listed_entries(const fs::path& root, int dir_fd, const fs::path& dir, const std::string& dir_rel,
                                   const std::vector<fs::path>& hidden, std::vector<Listed>& out) {
    out.clear();
    std::vector<fs_util::DirEntry> entries;
    const int err = fs_util::list_dir_fd(dir_fd, entries);
    if (err != 0 && entries.empty()) return err;

    // Directories first, then the rest, each by lower-cased name; ties keep
    // the listing's order.
    std::vector<std::string> keys;
    // Lower-cased once per entry up front, because the sort would otherwise do it again at each
    // comparison.
    keys.reserve(entries.size());
    for (const auto& e : entries) {
        keys.push_back(fs_util::to_lower(e.name));
    }
    std::vector<std::size_t> order(entries.size());
    // Positions are sorted instead of the entries, so `entries` and `keys` stay in step. From
    // "B.txt", the folder "src" and "a.txt" comes the order src, a.txt, B.txt.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) {
            return entries[a].is_dir;
        }
        return keys[a] < keys[b];
    });

    out.reserve(entries.size());
    for (const std::size_t i : order) {
        auto& e = entries[i];
        if (is_ignored(e.name)) {
            continue;
        }
        std::string path;
        if (e.is_link) {
            // A link is listed under the location of its target, and only
            // when that target lies inside the project.
            fs::path target;
            try {
                target = real_path(dir / e.name, false);
            } catch (const OsError&) {
                continue;
            }
            // A link to a private folder would otherwise reveal it under a harmless name, so the
            // target is checked and not the link's own place.
            if (!fs_util::is_within(root, target) || within_any(hidden, target)) continue;
            path = fs_util::relative_components(root, target);
        } else {
            // Comparing the exact path is enough here: a hidden folder is left out where it
            // stands, so the walk never gets to what lies below it.
            if (e.is_dir && !hidden.empty() && std::find(hidden.begin(), hidden.end(), dir / e.name) != hidden.end()) {
                continue;
            }
            // The root's own entries have no prefix, which keeps a leading slash out of their
            // paths.
            path = dir_rel.empty() ? e.name : dir_rel + "/" + e.name;
        }
        // The name is moved out last, after the path has been built from it.
        out.push_back(Listed{std::move(e.name), std::move(path), e.is_dir, e.is_link});
    }
    return 0;
}

Json ProjectService::list_nodes(const fs::path& root, int dir_fd, const fs::path& dir, const std::string& dir_rel,
                                bool recursive, const std::vector<fs::path>& hidden) const {
    Json nodes = Json::array();
    std::vector<Listed> entries;
    // An unreadable folder becomes an empty list and does not fail the tree around it.
    if (const int err = listed_entries(root, dir_fd, dir, dir_rel, hidden, entries); err != 0) {
        if (recursive) {
            log()->warn("Cannot scan {}: {}", dir.string(), os_error_text(err, dir.string()));
        }
        return nodes;
    }
    for (const Listed& e : entries) {
        std::int64_t size = 0;
        if (!e.is_dir) {
            struct stat st {};
            // The status is that of the entry itself: a link reports its own size and not its
            // target's. Folders, and entries whose status cannot be read, stay at 0.
            if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                size = static_cast<std::int64_t>(st.st_size);
            }
        }
        Json node = Json::object();
        node["name"] = json_safe(e.name);
        node["path"] = json_safe(e.path);
        node["is_dir"] = e.is_dir;
        node["size"] = size;
        // The bytes themselves where the text above had to replace some.
        if (!is_valid_utf8(e.name)) node["raw_name"] = raw_bytes(e.name);
        if (!is_valid_utf8(e.path)) node["raw_path"] = raw_bytes(e.path);
        if (recursive && e.is_dir) {
            // Entered by descriptor, never through a link put there meanwhile.
            const UniqueFd child(::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A folder that cannot be opened, one reached through a link included, still gets an
            // empty "children". Not following links also keeps the recursion from running in
            // circles.
            node["children"] =
                child.valid() ? list_nodes(root, child.get(), dir / e.name, e.path, true, hidden) : Json::array();
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// Walks one folder and its subfolders down to `depth`. Where a memo is given, a folder whose times
// have not changed takes its entries from there and is not read again; `seen` collects what the
// next outline may reuse.
void ProjectService::outline_below(int dir_fd, const fs::path& root, const fs::path& dir, const std::string& dir_rel,
                                   int level, int depth, const std::vector<fs::path>& hidden, std::size_t max_entries,
                                   Outline& out, ListingMemo* memo, const timespec& now, ListingMemo& seen) const {
    std::vector<Listed> fresh;
    const std::vector<Listed>* entries = &fresh;
    const std::optional<fs_util::FolderTimes> times = memo != nullptr ? fs_util::folder_times(dir_fd) : std::nullopt;
    // The default iterator is never compared: the test below looks at `times` first, and that is
    // empty without a memo.
    const auto before = memo != nullptr ? memo->folders.find(dir.string()) : ListingMemo::Map::iterator();
    if (times && before != memo->folders.end() && before->second.times.same(*times)) {
        // The listing moves from the old memo into `seen`. `entries` then points into the map
        // while the recursion below adds more folders, so the map type must keep references valid
        // across insertions.
        entries = &seen.folders.emplace(before->first, std::move(before->second)).first->second.entries;
    } else {
        // The error code is not looked at: a folder that cannot be read simply adds no entries.
        listed_entries(root, dir_fd, dir, dir_rel, hidden, fresh);
        // Looked at after the listing: a change from the outline's start on
        // leaves the folder unsettled, so it is not kept.
        const bool links = std::any_of(fresh.begin(), fresh.end(), [](const Listed& e) { return e.is_link; });
        // Whether a link is listed, and where, depends on its target, which can change without
        // touching this folder's times. A folder with links is therefore listed afresh each time.
        if (times && times->settled(now) && !links) {
            entries = &seen.folders.emplace(dir.string(), ListingMemo::Folder{*times, std::move(fresh)}).first->second.entries;
        }
    }
    for (const Listed& e : *entries) {
        // Counted past the limit too, so the caller can tell how much was left out: with
        // max_entries 2 and five entries, two are stored and total is 5.
        ++out.total;
        if (out.entries.size() < max_entries) out.entries.push_back(Outline::Entry{json_safe(e.name), level, e.is_dir});
        // The root's entries have level 0, so a depth of 1 stops at them and a depth of 2 goes one
        // folder further down.
        if (e.is_dir && level + 1 < depth) {
            const UniqueFd child(::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.valid()) {
                outline_below(child.get(), root, dir / e.name, e.path, level + 1, depth, hidden, max_entries, out, memo,
                              now, seen);
            }
        }
    }
}

ProjectService::Outline ProjectService::outline(int depth, std::size_t max_entries, ListingMemo* memo) const {
    const fs::path root = require_root();
    const UniqueFd root_fd = sandbox::open_root(root);
    Outline out;
    ListingMemo seen;  // the folders this outline walks: one gone since is not kept
    if (depth > 0) {
        // The clock is read once, before the walk starts, so each folder is judged against the
        // same starting moment.
        outline_below(root_fd.get(), root, root, "", 0, depth, private_folders_of(root), max_entries, out, memo,
                      fs_util::clock_now(), seen);
    }
    // Replaced as a whole, since reused listings were moved out of the old memo. A depth of 0 or
    // less leaves it empty.
    if (memo != nullptr) *memo = std::move(seen);
    return out;
}

Json ProjectService::listing(const std::string& rel_dir, bool recursive) const {
    const fs::path root = require_root();
    // An empty path skips resolve_in and its checks, so the private-folder test further down is
    // the one that covers the root.
    const fs::path base = rel_dir.empty() ? root : resolve_in(root, rel_dir);
    struct stat st {};
    // Checked ahead of the open so that a file or a missing folder gets this clear message. A
    // folder lost after that ends in throw_open_error.
    if (!stat_follow(base, st) || !S_ISDIR(st.st_mode)) {
        throw NotADirectoryError("Not a directory: " + rel_dir);
    }
    const UniqueFd root_fd = sandbox::open_root(root);
    const UniqueFd dir = sandbox::open_dir(root_fd.get(), parts_below(root, base), false);
    if (!dir.valid()) {
        throw_open_error(errno, rel_dir, base, nullptr);
    }
    const std::vector<fs::path> hidden = private_folders_of(root);
    if (within_any(hidden, base)) refuse_private(rel_dir);
    // "." becomes "" here, so the paths of the nodes start with a name and not with "./".
    const std::string base_rel = fs_util::relative_components(root, base);
    return list_nodes(root, dir.get(), base, base_rel == "." ? std::string() : base_rel, recursive, hidden);
}

Json ProjectService::file_tree(const std::string& rel_dir) const { return listing(rel_dir, true); }

Json ProjectService::list_dir(const std::string& rel_dir) const { return listing(rel_dir, false); }

// ---------------------------------------------------------- file access

std::string ProjectService::read_file(const std::string& rel_path, std::int64_t max_bytes) const {
    return text_of(read_head(rel_path, max_bytes));
}

std::string ProjectService::text_of(const FileHead& head) {
    // The cap counts bytes and can fall inside a multi-byte character; what remains of it is
    // replaced here like other invalid bytes.
    std::string text = utf8_replace_invalid(head.bytes);
    if (head.truncated) {
        text += "\n\n... [truncated: file is " + std::to_string(head.size) + " bytes, showing first " +
                std::to_string(head.bytes.size()) + "]";
    }
    return text;
}

ProjectService::FileHead ProjectService::read_head(const std::string& rel_path, std::int64_t max_bytes,
                                                   const std::function<bool(std::int64_t)>& on_progress) const {
    const fs::path root = require_root();
    const fs::path path = resolve_in(root, rel_path);
    struct stat st {};
    const UniqueFd fd = open_for_reading(root, path, rel_path, st);
    // A negative limit counts as 0, since converting it directly to an unsigned size would give a
    // huge one.
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(max_bytes, 0));
    FileHead head;
    // Taken when the file was opened. The bytes read may differ from it if the file is changing,
    // so truncation is decided by reading.
    head.size = static_cast<std::int64_t>(st.st_size);
    // One read when nobody listens; chunks of a few megabytes otherwise.
    const std::size_t chunk = on_progress ? std::size_t{4} << 20 : cap + 1;
    // Reads up to one byte more than the cap, which proves there is more without trusting the
    // size. With a cap of 10, a 10-byte file gives 10 of the 11 bytes wanted and is complete; a
    // 12-byte file gives 11, is cut back to 10 and marked truncated.
    while (head.bytes.size() <= cap) {
        std::string piece;
        const std::size_t want = std::min(chunk, cap + 1 - head.bytes.size());
        if (const int err = read_prefix_fd(fd.get(), want, piece); err != 0) {
            fs_util::throw_errno(err, path);
        }
        head.bytes += piece;
        // Fewer bytes than asked for means the end of the file.
        if (piece.size() < want) break;
        // The listener hears only of full pieces within the cap, not of the final short one.
        // Returning false ends the read and keeps what has arrived, marked as truncated.
        if (on_progress && head.bytes.size() <= cap && !on_progress(static_cast<std::int64_t>(head.bytes.size()))) {
            head.truncated = true;
            return head;
        }
    }
    if (head.bytes.size() > cap) {
        head.bytes.resize(cap);
        head.truncated = true;
    }
    return head;
}

std::string ProjectService::read_bytes(const std::string& rel_path, std::int64_t max_bytes) const {
    const fs::path root = require_root();
    const fs::path path = resolve_in(root, rel_path);
    struct stat st {};
    const UniqueFd fd = open_for_reading(root, path, rel_path, st);
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(max_bytes, 0));
    // Spares reading a large regular file just to refuse it. For other kinds of file the status
    // size says little, so they are judged by the read below.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > cap) {
        throw FileTooLargeError(rel_path, static_cast<std::int64_t>(st.st_size), max_bytes);
    }
    std::string data;
    // One byte above the limit, so that a file that grew after the check above is still noticed.
    if (const int err = read_prefix_fd(fd.get(), cap + 1, data); err != 0) {
        fs_util::throw_errno(err, path);
    }
    if (data.size() > cap) {
        // The size reported here is the number of bytes read, one above the limit, and not the
        // full length of the file.
        throw FileTooLargeError(rel_path, static_cast<std::int64_t>(data.size()), max_bytes);
    }
    return data;
}

void ProjectService::write_file(const std::string& rel_path, const std::string& content) {
    const fs::path root = require_root();
    const fs::path path = resolve_in(root, rel_path);
    if (path == root) {
        throw IsADirectoryError("Is a directory: " + rel_path);
    }
    std::string name;
    const UniqueFd dir = open_parent(root, path, rel_path, true, nullptr, name);
    struct stat st {};
    // Asked relative to the opened folder, so the answer is about the entry that would be
    // replaced.
    if (::fstatat(dir.get(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        throw IsADirectoryError("Is a directory: " + rel_path);
    }
    // `path` is already resolved, so writing to a link replaces the file it points to and the link
    // stays.
    atomic_file::replace_at(dir.get(), name, content, {}, path.string());
    emit fileTreeChanged();
}

void ProjectService::create_file(const std::string& rel_path, const std::string& content) {
    const fs::path root = require_root();
    const fs::path path = resolve_in(root, rel_path);
    // Checked before open_parent, so a refused call leaves no new folders behind.
    if (exists_follow(path) || path == root) {
        throw AlreadyExistsError("File already exists: " + rel_path);
    }
    std::string name;
    const UniqueFd dir = open_parent(root, path, rel_path, true, nullptr, name);
    atomic_file::Options options;
    // Covers a file that appears between the check above and this point: it is not overwritten but
    // raises AlreadyExistsError.
    options.no_replace = true;
    try {
        atomic_file::replace_at(dir.get(), name, content, options, path.string());
    } catch (const AlreadyExistsError&) {
        // Thrown again so that the message names the path as the caller gave it.
        throw AlreadyExistsError("File already exists: " + rel_path);
    }
    emit fileTreeChanged();
}

void ProjectService::create_dir(const std::string& rel_path) {
    const fs::path root = require_root();
    const fs::path path = resolve_in(root, rel_path);
    const UniqueFd root_fd = sandbox::open_root(root);
    const UniqueFd dir = sandbox::open_dir(root_fd.get(), parts_below(root, path), true);
    if (!dir.valid()) {
        // Saved at once, because the stat inside exists_follow may overwrite errno.
        const int err = errno;
        // If the path itself exists, a file stands at its end. If a file stands earlier on the
        // way, stat fails as well and ENOTDIR goes on to throw_open_error.
        if (err == ENOTDIR && exists_follow(path)) {
            fs_util::throw_errno(EEXIST, path);  // a file stands there
        }
        throw_open_error(err, rel_path, path, nullptr);
    }
    emit fileTreeChanged();
}

void ProjectService::delete_file(const std::string& rel_path) {
    const fs::path root = require_root();
    const fs::path resolved = resolve_in(root, rel_path);
    if (resolved == root) {
        throw SandboxError("Refusing to delete the project root.");
    }
    struct stat st {};
    if (!stat_follow(resolved, st)) {
        // Kept before anything else runs that could change errno.
        const int err = errno;
        if (missing_errno(err)) {
            throw NotFoundError("Path not found: " + rel_path);
        }
        fs_util::throw_errno(err, resolved);
    }

    // The path as named: when its last component is a link, the link itself
    // goes and its target stays.
    const std::string_view trimmed = trim_unicode(rel_path);
    const auto parts = fs_util::split_components(trimmed);
    // The components carry no leading slash, so an absolute request starts again from "/".
    fs::path named = !trimmed.empty() && trimmed.front() == '/' ? fs::path("/") : root;
    for (const auto& part : parts) {
        named /= part;
    }
    fs::path entry = resolved;
    struct stat lst {};
    // lstat looks at the last component itself. Deleting "docs", a link to "src/docs", therefore
    // removes the entry "docs", while `resolved` points at "src/docs".
    if (!parts.empty() && ::lstat(named.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // The link's own folder must lie inside the project too: a link
        // reached through an outside folder is not ours to remove.
        fs::path parent;
        try {
            parent = real_path(named.parent_path(), false);
        } catch (const OsError&) {
            throw SandboxError("Path escapes project sandbox: " + rel_path);
        }
        if (!fs_util::is_within(root, parent)) {
            throw SandboxError("Path escapes project sandbox: " + rel_path);
        }
        // Only the folder is resolved; the last name stays as requested, so the link is not
        // followed after all.
        entry = parent / parts.back();
    }
    // Checked again because `entry` may have been set anew, and open_parent needs a component
    // below the root.
    if (entry == root) {
        throw SandboxError("Refusing to delete the project root.");
    }
    std::string name;
    const UniqueFd dir = open_parent(root, entry, rel_path, false, "Path not found: ", name);
    if (const int err = sandbox::remove_tree_at(dir.get(), name); err != 0) {
        fs_util::throw_errno(err, entry);
    }
    emit fileTreeChanged();
}

void ProjectService::rename_file(const std::string& src_rel, const std::string& dst_rel) {
    const fs::path root = require_root();
    const fs::path src = resolve_in(root, src_rel);
    const fs::path dst = resolve_in(root, dst_rel);
    if (!exists_follow(src)) {
        throw NotFoundError("Source not found: " + src_rel);
    }
    // Comes before the folders of the destination are created, so a refused move leaves nothing
    // behind. Naming the root as destination ends here too, since the root exists.
    if (exists_follow(dst)) {
        throw AlreadyExistsError("Destination already exists: " + dst_rel);
    }
    if (src == root || dst == root) {
        throw SandboxError("Refusing to move the project root.");
    }
    std::string src_name;
    std::string dst_name;
    const UniqueFd src_dir = open_parent(root, src, src_rel, false, "Source not found: ", src_name);
    const UniqueFd dst_dir = open_parent(root, dst, dst_rel, true, nullptr, dst_name);
    // With RENAME_NOREPLACE the kernel checks and moves in one step, so a file that appears after
    // the check above is not overwritten.
    if (::renameat2(src_dir.get(), src_name.c_str(), dst_dir.get(), dst_name.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        // EINVAL also comes from moving a folder into itself. The plain rename then fails the same
        // way and that error is thrown below.
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the flag; the check above stands in for it.
            err = ::renameat(src_dir.get(), src_name.c_str(), dst_dir.get(), dst_name.c_str()) == 0 ? 0 : errno;
        }
        if (err == EEXIST) {
            throw AlreadyExistsError("Destination already exists: " + dst_rel);
        }
        if (err != 0) {
            fs_util::throw_errno(err, src);
        }
    }
    emit fileTreeChanged();
}

bool ProjectService::exists(const std::string& rel_path) const {
    // Outside the try block on purpose: having no project open is an error for the caller, not an
    // answer of false.
    const fs::path root = require_root();
    try {
        const fs::path path = resolve_in(root, rel_path);
        const UniqueFd root_fd = sandbox::open_root(root);
        // O_PATH only locates the entry, so a file without read permission still counts as
        // existing.
        return sandbox::open_beneath(root_fd.get(), parts_below(root, path), O_PATH).valid();
    } catch (const SandboxError&) {
        // Paths the gate refuses, such as those in .git or a private folder, are reported as
        // absent.
        return false;
    } catch (const OsError&) {
        return false;  // the root itself is gone
    }
}

// ------------------------------------------------------ type and overview

std::string ProjectService::detect_project_type(const std::optional<fs::path>& folder) const {
    // open_project passes the folder explicitly, because it asks before the new project has become
    // the open one.
    const std::optional<fs::path> dir = folder ? folder : root();
    return dir ? project_type::detect(*dir) : std::string("unknown");
}

std::string ProjectService::summarize_project(project_summary::CountMemo* memo) const {
    const auto r = root();
    return r ? project_summary::describe(*r, memo) : std::string("No project is open.");
}

// ----------------------------------------------------------- snapshots

SnapshotStore ProjectService::snapshot_store(const fs::path& project_root) const {
    if (snapshots_dir_) {
        // The store is made anew for each call, so a folder set through set_snapshots_dir applies
        // from the next snapshot on.
        fs_util::make_dirs(*snapshots_dir_);
        return SnapshotStore(*snapshots_dir_);
    }
    return SnapshotStore(SnapshotStore::default_dir(project_root));
}

// Where the saved copy of an entry lives: below "files" at the path as
// requested. An absolute request (inside the root) is placed at its
// project-relative location, so the copy can never land outside "files".
std::string ProjectService::snapshot_copy_name(const fs::path& root, const std::string& requested,
                                               const fs::path& resolved) const {
    const std::string_view trimmed = trim_unicode(requested);
    if (!trimmed.empty() && trimmed.front() == '/') {
        // With the root /w/p, a request for "/w/p/src/a.c" is kept as "src/a.c".
        const std::string rel = fs_util::relative_components(root, resolved);
        return rel == "." ? std::string() : rel;
    }
    // A relative request keeps its own spelling even where it goes through a link, so the name
    // found at restore does not depend on where that link points by then.
    return join_components(fs_util::split_components(trimmed));
}

std::string ProjectService::snapshot(const std::vector<std::string>& paths) {
    const fs::path root = require_root();
    const SnapshotStore store = snapshot_store(root);
    const std::string id = store.create();

    Json entries = Json::array();
    for (const auto& rel : paths) {
        // A refused path throws and ends the snapshot before its manifest has been written.
        const fs::path resolved = resolve_in(root, rel);
        const UniqueFd root_fd = sandbox::open_root(root);
        const UniqueFd source = sandbox::open_beneath(root_fd.get(), parts_below(root, resolved), O_RDONLY | O_NONBLOCK);
        struct stat st {};
        // True only for a regular file that could be opened. Folders, missing paths and unreadable
        // files are noted as not existing and get no copy.
        const bool existed = source.valid() && ::fstat(source.get(), &st) == 0 && S_ISREG(st.st_mode);
        if (existed) store.save_copy(id, snapshot_copy_name(root, rel, resolved), source.get());
        Json entry = Json::object();
        // Stored as requested and not resolved: restore_snapshot passes it through resolve_in and
        // snapshot_copy_name again and so arrives at the same copy.
        entry["path"] = rel;
        entry["existed"] = existed;
        entries.push_back(std::move(entry));
    }
    Json manifest = Json::object();
    manifest["id"] = id;
    manifest["root"] = root.string();
    manifest["created_at"] = now_ts();
    manifest["entries"] = std::move(entries);
    // Written last, so a manifest lists only entries whose copies have already been saved.
    store.write_manifest(id, manifest);
    return id;
}

void ProjectService::restore_snapshot(const std::string& snapshot_id) {
    const std::string not_found = "Snapshot not found: " + snapshot_id;
    // Checked before the id is used to find anything in the store, so a malformed one gets the
    // same answer as an unknown one.
    if (!SnapshotStore::valid_id(snapshot_id)) throw NotFoundError(not_found);
    const fs::path root = require_root();
    const SnapshotStore store = snapshot_store(root);
    const std::optional<Json> manifest = store.read_manifest(snapshot_id);
    if (!manifest) throw NotFoundError(not_found);
    // A snapshot only ever goes back into the project it was taken from.
    const auto root_it = manifest->find("root");
    // The recorded paths are mostly relative and would fit another project just as well, so the
    // root text has to be identical.
    if (root_it == manifest->end() || !root_it->is_string() || root_it->get<std::string>() != root.string()) {
        const std::string taken_from =
            root_it != manifest->end() && root_it->is_string() ? root_it->get<std::string>() : "an unknown folder";
        throw InvalidArgumentError("Snapshot " + snapshot_id + " was taken from " + taken_from +
                                   ", not from the open project " + root.string());
    }

    const auto entries_it = manifest->find("entries");
    if (entries_it != manifest->end() && entries_it->is_array()) {
        // Entries are put back one after another; if one throws, those before it have already been
        // restored.
        for (const auto& entry : *entries_it) {
            if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
                throw InvalidArgumentError("Snapshot entry without a path in " + snapshot_id);
            }
            const std::string rel = entry["path"].get<std::string>();
            // Resolved again now, since links may have changed after the snapshot was taken and
            // the path could lead elsewhere.
            const fs::path target = resolve_in(root, rel);
            const auto existed_it = entry.find("existed");
            // A missing or non-boolean flag counts as false.
            const bool existed = existed_it != entry.end() && existed_it->is_boolean() && existed_it->get<bool>();
            if (target == root) {
                continue;  // the root itself is never a saved file
            }
            std::string name;
            if (existed) {
                const UniqueFd source = store.open_copy(snapshot_id, snapshot_copy_name(root, rel, target));
                // Without a saved copy there is nothing to put back, so the present file stays as
                // it is.
                if (!source.valid()) continue;
                // Folders deleted since the snapshot are created again on the way.
                const UniqueFd dir = open_parent(root, target, rel, true, nullptr, name);
                fs_util::copy_file_into(source.get(), dir.get(), name, target);
            } else if (is_regular(target)) {
                // The path held no regular file when the snapshot was taken and holds one now, so
                // undoing means removing it. A folder standing there is left alone.
                const UniqueFd dir = open_parent(root, target, rel, false, nullptr, name);
                // ENOENT is accepted: the file went away by itself, which is the wanted result.
                if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                    fs_util::throw_errno(errno, target);
                }
            }
        }
    }
    emit fileTreeChanged();
}

}  // namespace brenvik
