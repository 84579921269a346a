/*
 * Turns path components into descriptors while confining the lookup to the folder it starts from.
 * open_beneath() rejects odd components, then lets openat2 do the confinement, or falls back to
 * walk(), which enters each folder from the descriptor of the one before. open_dir() uses walk()
 * in either case, and remove_tree_at() also goes down by descriptor. Openers report failure
 * through errno and an invalid descriptor, except open_root(), which throws. Two process-wide
 * atomics hold the openat2 probe result and the switch that forces the walk.
 */
#include "workspace/sandbox.h"

#include "core/errors.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brenvik::sandbox {

namespace {

// 1 = openat2 works, 0 = not known yet, -1 = the kernel lacks it.
std::atomic<int> g_openat2{0};
// Overrides g_openat2 without changing it, so clearing the switch brings the probed answer back.
std::atomic<bool> g_force_walk{false};

// Retries after the first try: a lookup makes at most 17 calls before EAGAIN reaches the caller.
constexpr int MAX_RETRIES = 16;
constexpr int MAX_TREE_DEPTH = 4096;

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out.empty() ? std::string(".") : out;
}

// A component holding a slash, such as "a/b", would make the walk pass two folders in one open,
// and O_NOFOLLOW guards only the last of them.
bool bad_component(const std::string& c) { return c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos; }

// -1 with errno ENOSYS when the kernel has no openat2.
int try_openat2(int root_fd, const std::string& rel, int flags, mode_t mode) {
    open_how how;
    // Zeroed as a whole so that a field not set here asks the kernel for nothing.
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // A mode is allowed only with a create (O_TMPFILE includes O_DIRECTORY's bit).
    how.mode = ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    // Links that stay below the root are followed on this route, unlike in walk(); one that leads
    // out fails with EXDEV. Magic links, such as those in /proc/self/fd, are refused.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
        // EAGAIN: a rename elsewhere raced with the lookup; the kernel asks for a retry.
        if (fd >= 0 || errno != EAGAIN || attempt >= MAX_RETRIES) return static_cast<int>(fd);
    }
}

// After a failed no-follow open: O_DIRECTORY on a link answers ENOTDIR, but
// it is the link (standing where a folder was checked) that is refused.
void link_is_a_loop(int dir_fd, const char* name) {
    if (errno != ENOTDIR) return;
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
}

// Folders are entered one at a time and never through a link.
UniqueFd walk(int root_fd, const std::vector<std::string>& parts, std::size_t count, bool create) {
    // A duplicate, so the caller keeps ownership of root_fd. With a count of 0 it is also the
    // result.
    UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i < count && current.valid(); ++i) {
        const char* name = parts[i].c_str();
        int fd = ::openat(current.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST means someone else made the entry first. The second open decides whether it
            // really is a folder and not a link.
            if (::mkdirat(current.get(), name, 0777) != 0 && errno != EEXIST) return UniqueFd();
            fd = ::openat(current.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            link_is_a_loop(current.get(), name);
            return UniqueFd();
        }
        current.reset(fd);
    }
    return current;
}

}  // namespace

bool beneath_supported() {
    if (g_force_walk.load()) return false;
    int known = g_openat2.load();
    if (known == 0) {
        const int fd = try_openat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0);
        // Any answer but ENOSYS proves the call exists, even a failure. Threads probing at the
        // same time do no harm, as each stores its own finding.
        known = (fd < 0 && errno == ENOSYS) ? -1 : 1;
        if (fd >= 0) ::close(fd);
        g_openat2.store(known);
    }
    return known > 0;
}

void force_component_walk(bool on) { g_force_walk.store(on); }

UniqueFd open_root(const std::filesystem::path& root) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throw_os_error(errno, os_error_text(errno, root.string()));
    return fd;
}

UniqueFd open_beneath(int root_fd, const std::vector<std::string>& parts, int flags, mode_t mode) {
    for (const auto& c : parts) {
        if (bad_component(c)) {
            errno = EXDEV;
            return UniqueFd();
        }
    }
    if (beneath_supported()) {
        const int fd = try_openat2(root_fd, join(parts), flags, mode);
        // Other errors are final: retrying them by the walk could get round a refusal by the
        // kernel. A late ENOSYS corrects the cached answer, and this call goes on with the walk.
        if (fd >= 0 || errno != ENOSYS) return UniqueFd(fd);
        g_openat2.store(-1);
    }
    if (parts.empty()) return UniqueFd(::openat(root_fd, ".", flags | O_CLOEXEC, mode));
    // Only the parents are walked; the last component gets the caller's flags. For {"a", "b",
    // "c.txt"} the walk enters a and b, then c.txt is opened or created in b.
    const UniqueFd dir = walk(root_fd, parts, parts.size() - 1, false);
    if (!dir.valid()) return UniqueFd();
    const int fd = ::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) link_is_a_loop(dir.get(), parts.back().c_str());
    return UniqueFd(fd);
}

UniqueFd open_dir(int root_fd, const std::vector<std::string>& parts, bool create) {
    for (const auto& c : parts) {
        if (bad_component(c)) {
            errno = EXDEV;
            return UniqueFd();
        }
    }
    const UniqueFd path_fd = walk(root_fd, parts, parts.size(), create);
    if (!path_fd.valid()) return UniqueFd();
    // The walk holds O_PATH descriptors; syncing and listing need a real one.
    return UniqueFd(::openat(path_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

namespace {

int remove_tree(int dir_fd, const std::string& name, int depth) {
    struct stat st {};
    // Looks at the entry itself, so a link to a folder is unlinked below and its target stays
    // untouched.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
    // Each level holds a directory stream open and recurses, so the depth has to be bounded.
    if (depth > MAX_TREE_DEPTH) return ELOOP;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // On success the stream owns fd and closedir() closes it; only on failure must it be closed by
    // hand.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // Names are collected before any deletion, so that removing entries cannot disturb the running
    // listing.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        names.emplace_back(n);
    }
    int err = 0;
    for (const auto& n : names) {
        // An entry already gone is no error. Otherwise the first error is kept while the remaining
        // entries are still removed.
        if (const int e = remove_tree(::dirfd(d), n, depth + 1); e != 0 && e != ENOENT && err == 0) err = e;
    }
    ::closedir(d);
    // Returned before the folder's own removal, which would fail as not empty and hide the real
    // cause.
    if (err != 0) return err;
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

int remove_tree_at(int dir_fd, const std::string& name) { return remove_tree(dir_fd, name, 0); }

}  // namespace brenvik::sandbox
