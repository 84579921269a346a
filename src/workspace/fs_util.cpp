/*
 * Resolves and compares paths, copies files and lists or walks folders, mostly through POSIX calls
 * on descriptors. The walks all go through walk_dir(), which hands each folder to a visitor and
 * then descends into the folders the visitor left in the list. Sizing a tree and clearing stale
 * temporaries are visitors of that walk. Listing and raw copying return 0 or an errno value, while
 * path resolution, whole-file copies and folder creation throw. A folder that a walk cannot open
 * is passed over without a report.
 */
#include "workspace/fs_util.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/unique_fd.h"
#include "core/visible_text.h"
#include "workspace/ignored_names.h"

#include <QString>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik::fs_util {

namespace {

// Same bound as the kernel's ELOOP limit.
constexpr int MAX_LINK_EXPANSIONS = 40;

// An empty list stands for the root itself, which the loop alone would turn into an empty string.
std::string join_parts(const std::vector<std::string>& parts) {
    if (parts.empty()) {
        return "/";
    }
    std::string out;
    for (const auto& part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

}  // namespace

// Takes the error as an argument because errno may change while the message is built.
[[noreturn]] void throw_errno(int err, const stdfs::path& p) {
    throw_os_error(err, os_error_text(err, p.string()));
}

// Empty parts and "." are dropped but ".." is kept for the caller: "/a//./b/../" gives a, b, "..".
// The loop runs while i <= size, so empty text makes one pass, adds nothing and ends.
std::vector<std::string> split_components(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('/', i);
        if (j == std::string_view::npos) {
            j = text.size();
        }
        const std::string_view part = text.substr(i, j - i);
        if (!part.empty() && part != ".") {
            out.emplace_back(part);
        }
        i = j + 1;
    }
    return out;
}

std::string last_component(std::string_view text) {
    // Most paths end in a name: no need to split all of them.
    const auto slash = text.rfind('/');
    // "a/b" is answered here with "b". "a/b/" and "a/." have no name at the end and go on to the
    // split, which gives "b" and "a"; "/" gives an empty string.
    const std::string_view tail = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (!tail.empty() && tail != ".") {
        return std::string(tail);
    }
    const auto parts = split_components(text);
    return parts.empty() ? std::string() : parts.back();
}

stdfs::path real_path(const stdfs::path& input, bool strict) {
    const std::string& text = input.native();
    // c_str() would end at the NUL, and a different, shorter path would be examined.
    if (text.find('\0') != std::string::npos) {
        throw OsError("embedded NUL character in path", EINVAL);
    }
    std::deque<std::string> todo;
    std::vector<std::string> parts;
    if (!input.is_absolute()) {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf) == nullptr) {
            throw_errno(errno, ".");
        }
        for (auto& c : split_components(buf)) {
            parts.push_back(std::move(c));
        }
    }
    for (auto& c : split_components(text)) {
        todo.push_back(std::move(c));
    }

    int expansions = 0;
    std::string current;
    while (!todo.empty()) {
        std::string comp = std::move(todo.front());
        todo.pop_front();
        // Links before this point are already replaced, so ".." leads to the parent of a link's
        // target, as it does in the kernel. At the root it has no effect.
        if (comp == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(std::move(comp));
        current = join_parts(parts);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (strict) {
                throw_errno(errno, current);
            }
            continue;  // missing: kept as named
        }
        if (!S_ISLNK(st.st_mode)) {
            continue;
        }
        // Ends link cycles. The 41st link fails with ELOOP even when `strict` is false.
        if (++expansions > MAX_LINK_EXPANSIONS) {
            throw_errno(ELOOP, input);
        }
        // Links in /proc report a size of 0, hence the PATH_MAX fallback.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) {
            if (strict) {
                throw_errno(errno, current);
            }
            continue;
        }
        target.resize(static_cast<std::size_t>(n));
        parts.pop_back();
        if (!target.empty() && target[0] == '/') {
            parts.clear();
        }
        auto link_parts = split_components(target);
        todo.insert(todo.begin(), std::make_move_iterator(link_parts.begin()),
                    std::make_move_iterator(link_parts.end()));
    }
    return stdfs::path(join_parts(parts));
}

// Compares whole components, so /a/b holds /a/b/c and itself but not /a/bc. The file system is not
// consulted: links and ".." must be resolved beforehand by the caller.
bool is_within(const stdfs::path& root, const stdfs::path& p) {
    auto q = p.begin();
    const auto qe = p.end();
    for (auto r = root.begin(); r != root.end(); ++r, ++q) {
        if (r->empty() && std::next(r) == root.end()) {
            break;  // trailing separator of the root
        }
        if (q == qe || *r != *q) {
            return false;
        }
    }
    return true;
}

// Skips as many components as the root has without comparing them, so it is only meaningful when
// is_within() holds. Root /a and path /a/b/c give "b/c"; equal paths give ".".
std::string relative_components(const stdfs::path& root, const stdfs::path& p) {
    auto q = p.begin();
    for (auto r = root.begin(); r != root.end() && q != p.end(); ++r, ++q) {
        if (r->empty()) {
            break;
        }
    }
    std::string out;
    for (; q != p.end(); ++q) {
        if (q->empty()) {
            continue;
        }
        if (!out.empty()) {
            out += '/';
        }
        out += q->native();
    }
    return out.empty() ? std::string(".") : out;
}

std::string to_lower(std::string_view text) {
    bool ascii = true;
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // One non-ASCII byte sends the whole of `text` through Qt's Unicode rules; the partly
            // lowered copy is dropped.
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (ascii) {
        return out;
    }
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

std::string printable(std::string_view text) {
    VisibleTextOptions one_line;
    one_line.keep_newlines = false;
    one_line.keep_tabs = false;
    one_line.escape_backslash = true;
    return visible_text(text, one_line);
}

// Returns 0 or an errno value. Reads and writes name their positions, so neither descriptor's
// offset matters to them. `out` must start empty: holes are skipped and not overwritten, so old
// bytes there would survive.
int copy_data(int in, int out) {
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        return errno;
    }
    const off_t size = st.st_size;
    std::string buf(1 << 16, '\0');
    off_t pos = 0;
    while (pos < size) {
        // Only the data regions are copied; the holes between stay holes.
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break;  // only a hole is left
            }
            data = pos;  // no hole support: everything is data
        }
        off_t end = ::lseek(in, data, SEEK_HOLE);
        if (end < 0) {
            end = size;
        }
        for (off_t at = data; at < end;) {
            // Written as "up to 64 KiB": a region of 100000 bytes is read as 65536 and then 34464,
            // if no read comes up short.
            const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(buf.size())));
            const ssize_t n = ::pread(in, buf.data(), want, at);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (n == 0) {
                end = at;  // the file shrank meanwhile
                break;
            }
            // pwrite() may take fewer bytes than asked, so the rest is offered again at the
            // matching position.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
                if (w < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return errno;
                }
                done += w;
            }
            at += n;
        }
        // Moves on by at least one byte, so the loop ends even when a shrinking file left `end` at
        // `pos`.
        pos = std::max(end, pos + 1);
    }
    // Sets the length that skipped holes did not. A 1 MiB file with data only in its first 4 KiB
    // gets 4096 bytes written and is then extended to 1048576. It also cuts off what was copied
    // beyond the size read at the start.
    return ::ftruncate(out, size) == 0 ? 0 : errno;
}

void copy_file_into(int source_fd, int dir_fd, const std::string& name, const stdfs::path& shown, bool unnamed_temp) {
    struct stat st {};
    if (::fstat(source_fd, &st) != 0) {
        throw_errno(errno, shown);
    }
    atomic_file::Options options;
    // Keeps the permission bits together with setuid, setgid and sticky, and leaves out the file
    // type.
    options.mode = st.st_mode & 07777;
    options.exact_mode = true;
    options.unnamed_temp = unnamed_temp;
    atomic_file::replace_at(
        dir_fd, name,
        [&](int out) {
            if (const int err = copy_data(source_fd, out); err != 0) {
                throw_errno(err, shown);
            }
            // Must follow the copy, since each write would set the modification time to the
            // present again.
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (::futimens(out, times) != 0) {
                throw_errno(errno, shown);
            }
        },
        options, shown.string());
}

// A folder that already exists is no error. The error_code overload lets failures be thrown
// through throw_errno() like the others here.
void make_dirs(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) {
        throw_errno(ec.value(), dir);
    }
}

namespace {

constexpr std::size_t DIR_BUFFER_BYTES = 32768;

// Lists the open folder `fd` from its current offset with getdents64, into
// `buffer` (DIR_BUFFER_BYTES): a walk keeps one buffer for all its folders
// where a directory stream would allocate one per folder.
int read_entries(int fd, char* buffer, std::vector<DirEntry>& out) {
    // Appends to `out`, which still holds the entries read so far when an error is returned;
    // walk_dir() makes use of such a partial listing.
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, DIR_BUFFER_BYTES);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return 0;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
            // Records vary in length, and the step comes before the `continue`s below so that a
            // skipped entry cannot stall the loop.
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            unsigned char type = e->d_type;
            // Some file systems do not report a type, so it is looked up without following links.
            // An entry that has vanished meanwhile is left out. Sockets, pipes and devices may
            // pass as DT_REG, as only folders and links are told apart.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    continue;
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            out.push_back(DirEntry{name, type == DT_DIR, type == DT_LNK});
        }
    }
}

int list_open_dir(const UniqueFd& fd, std::vector<DirEntry>& out) {
    // errno is still that of the caller's failed open, so nothing that could change it may come
    // before this return.
    if (!fd.valid()) {
        return errno;
    }
    const std::unique_ptr<char[]> buffer(new char[DIR_BUFFER_BYTES]);
    return read_entries(fd.get(), buffer.get(), out);
}

}  // namespace

int list_dir(const stdfs::path& dir, std::vector<DirEntry>& out) {
    out.clear();
    return list_open_dir(UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), out);
}

int list_dir_fd(int dir_fd, std::vector<DirEntry>& out) {
    out.clear();
    // A descriptor of its own: reading must not move the caller's offset.
    return list_open_dir(UniqueFd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), out);
}

namespace {

// One for a whole walk. Every level of the recursion can use it because a folder's entries are
// moved into its own lists before any subfolder is entered.
struct WalkScratch {
    std::vector<DirEntry> entries;
    std::unique_ptr<char[]> buffer{new char[DIR_BUFFER_BYTES]};
};

// Folders nearer the top than this stay open while their subfolders are
// walked, so that a subfolder is opened from its parent rather than by
// resolving its whole path again; deeper, the walk holds one descriptor at a
// time, whatever the depth.
constexpr int MAX_OPEN_DEPTH = 32;

// `fd` is `dir` opened by the caller, or invalid: then it is opened by path.
bool walk_dir(const stdfs::path& dir, UniqueFd fd, int depth, const WalkAtVisitor& visit, const WalkReuse& reuse,
              WalkScratch& scratch) {
    // Returns false only when the whole walk is to stop. A folder that cannot be opened gives
    // true, so its siblings are still walked.
    if (!fd.valid()) {
        fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) {
            return true;
        }
    }
    std::vector<WalkEntry> files;
    std::vector<WalkEntry> dirs;
    // An answer other than STOP and LIST means that `reuse` has filled `dirs` itself: the folder
    // is neither listed nor visited, but the walk still descends into those subfolders.
    const Reuse reused = reuse ? reuse(dir, fd.get(), dirs) : Reuse::LIST;
    if (reused == Reuse::STOP) {
        return false;
    }
    if (reused == Reuse::LIST) {
        // `reuse` may have added names before it answered LIST.
        dirs.clear();
        scratch.entries.clear();
        if (read_entries(fd.get(), scratch.buffer.get(), scratch.entries) != 0 && scratch.entries.empty()) {
            return true;
        }
        for (auto& e : scratch.entries) {
            bool as_dir = e.is_dir;
            if (e.is_link) {
                struct stat st {};
                // Follows the link, so a link to a folder is shown among `dirs`, while a dangling
                // one lands among `files`. Links in `dirs` are not descended into.
                as_dir = ::fstatat(fd.get(), e.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            (as_dir ? dirs : files).push_back(WalkEntry{std::move(e.name), e.is_link});
        }
        // The visitor may change `dirs`, and only what is left there is descended into. Returning
        // false ends the whole walk, not just this branch.
        if (!visit(dir, fd.get(), files, dirs)) {
            return false;
        }
    }
    // Depths 0 to 31 keep their descriptor, so at most 32 folders wait open above the one being
    // read. Below that, the invalid `child` tells the next call to open by path.
    const bool keep_open = depth < MAX_OPEN_DEPTH;
    if (!keep_open) {
        fd.reset();
    }
    for (const auto& d : dirs) {
        if (d.is_link) {
            continue;
        }
        UniqueFd child;
        if (keep_open) {
            // Not followed: a folder replaced by a link since it was listed
            // is passed over like any link.
            child.reset(::openat(fd.get(), d.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) {
                continue;
            }
        }
        if (!walk_dir(dir / d.name, std::move(child), depth + 1, visit, reuse, scratch)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// `top` is opened by path, so unlike the folders below it, it may itself be a link to a folder.
void walk_at(const stdfs::path& top, const WalkAtVisitor& visit, const WalkReuse& reuse) {
    WalkScratch scratch;
    walk_dir(top, UniqueFd(), 0, visit, reuse, scratch);
}

void walk(const stdfs::path& top, const WalkVisitor& visit) {
    walk_at(top, [&visit](const stdfs::path& dir, int, std::vector<WalkEntry>& files, std::vector<WalkEntry>& dirs) {
        return visit(dir, files, dirs);
    });
}

// Adds up the lengths of regular files, not the disk blocks they use, and counts a hard-linked
// file once for each name. A folder with a 10-byte file, a link and an empty subfolder gives 2
// files, 1 folder and 10 bytes; `dir` itself is not counted.
FolderSize folder_size(const stdfs::path& dir) {
    FolderSize size;
    walk_at(dir, [&](const stdfs::path&, int dir_fd, std::vector<WalkEntry>& files, std::vector<WalkEntry>& dirs) {
        for (const WalkEntry& file : files) {
            ++size.files;
            struct stat st {};
            if (!file.is_link && ::fstatat(dir_fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                size.bytes += static_cast<std::int64_t>(st.st_size);
            }
        }
        // Links to folders count as files, in line with the walk not entering them.
        for (const WalkEntry& sub : dirs) ++(sub.is_link ? size.files : size.folders);
        return true;
    });
    return size;
}

int remove_stale_temporaries_below(const stdfs::path& top, const std::function<bool()>& cancelled) {
    int removed = 0;
    walk_at(top, [&](const stdfs::path&, int dir_fd, std::vector<WalkEntry>& files, std::vector<WalkEntry>& dirs) {
        // Asked once for each folder, so a cancelled run stops before the next folder and still
        // returns the number removed so far.
        if (cancelled && cancelled()) return false;
        // Trimming `dirs` here keeps the walk out of the ignored folders altogether.
        drop_ignored(dirs, base_ignored_names());
        for (const WalkEntry& file : files) {
            if (!file.is_link && atomic_file::remove_if_stale_temporary(dir_fd, file.name)) ++removed;
        }
        return true;
    });
    return removed;
}

// ---- folder times

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Anything but a folder gives nullopt. As the overload by path uses lstat(), that includes a link
// to a folder.
std::optional<FolderTimes> times_of(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderTimes{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

}  // namespace

// Device and inode tell a folder from another one put in its place under the same name, even if
// the times were set alike.
bool FolderTimes::same(const FolderTimes& other) const {
    return device == other.device && inode == other.inode && same_time(modified, other.modified) &&
           same_time(changed, other.changed);
}

// Every change of entries sets the modification time to the clock's present;
// the change time alone may be recent after a time was set.
bool FolderTimes::settled(const timespec& now) const { return modified.tv_sec < now.tv_sec - SETTLE_SECONDS; }

std::optional<FolderTimes> folder_times(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return times_of(st);
}

std::optional<FolderTimes> folder_times(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return times_of(st);
}

// The wall clock, because settled() compares it with file modification times; a monotonic clock
// counts from another origin.
timespec clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace brenvik::fs_util
