/*
 * Replaces a file by completing a temporary in the same folder and then giving it the final name
 * in one step, so a reader finds the old content or the new. write follows symbolic links and
 * opens the folder; the replace_at overloads work relative to that folder's descriptor, with the
 * text overload wrapping its content in a filler for the other. Left-over temporaries are
 * recognised by name and age, so temp_name and is_temporary_name must change together.
 */
#include "core/atomic_file.h"

#include "core/errors.h"
#include "core/unique_fd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <dirent.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik::atomic_file {

namespace {

constexpr int MAX_LINK_HOPS = 40;
constexpr int MAX_NAME_ATTEMPTS = 32;
// Must stay twice the byte count in random_suffix: 6 bytes give 12 hexadecimal digits.
constexpr std::size_t SUFFIX_DIGITS = 12;
constexpr std::string_view TEMP_SUFFIX = ".tmp";

[[noreturn]] void fail(int err, const std::string& shown) { throw_os_error(err, os_error_text(err, shown)); }

std::string random_suffix() {
    unsigned char bytes[6];
    // GRND_NONBLOCK makes the call fail instead of waiting when the system has no entropy yet. The
    // fallback is good enough because the name only has to be unused, and O_EXCL or linkat catches
    // a clash.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static thread_local std::mt19937_64 fallback{std::random_device{}()};
        for (auto& b : bytes) b = static_cast<unsigned char>(fallback());
    }
    char out[2 * sizeof bytes + 1];
    for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    return out;
}

// ".NAME.<random>.tmp", shortened so that it stays a valid file name.
std::string temp_name(const std::string& name) {
    // Two dots, 12 digits and ".tmp" make 18 characters, so with a NAME_MAX of 255 the name is cut
    // to 237.
    constexpr std::size_t extra = 1 + 1 + SUFFIX_DIGITS + TEMP_SUFFIX.size();
    const std::string stem = name.size() + extra > NAME_MAX ? name.substr(0, NAME_MAX - extra) : name;
    return "." + stem + "." + random_suffix() + std::string(TEMP_SUFFIX);
}

// An unnamed file is named through its /proc/self/fd entry (linkat with
// AT_EMPTY_PATH would need a capability); without /proc it cannot be.
bool can_name_unnamed_files() {
    static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
    return usable;
}

// When this process started, in seconds since the epoch: its start in clock
// ticks after boot (/proc/self/stat) plus the boot time (/proc/stat). Without
// /proc, the first time this is asked.
double process_start_time() {
    static const double started = [] {
        const double asked = static_cast<double>(std::time(nullptr));
        std::ifstream stat_file("/proc/self/stat");
        std::string line;
        if (!std::getline(stat_file, line)) return asked;
        // The command name in parentheses may hold spaces: fields count from its end.
        const auto close = line.rfind(')');
        if (close == std::string::npos) return asked;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        // After the name: state is field 3, starttime field 22.
        for (int i = 3; i < 22 && fields >> field; ++i) {
        }
        // The loop has consumed fields 3 to 21, so the next one read is the start time.
        unsigned long long ticks = 0;
        if (!(fields >> ticks)) return asked;
        std::ifstream boot_file("/proc/stat");
        unsigned long long boot = 0;
        for (std::string key; boot_file >> key;) {
            if (key == "btime") {
                boot_file >> boot;
                break;
            }
        }
        const long hz = ::sysconf(_SC_CLK_TCK);
        if (boot == 0 || hz <= 0) return asked;
        // With a boot time of 1000, 250 ticks and 100 ticks a second, the start is 1002.5.
        return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
    }();
    return started;
}

// Closes and removes the temporary on every way out, exceptions included, until keep says that the
// name is gone.
struct TempFile {
    int dir_fd;
    std::string name;
    int fd = -1;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep) ::unlinkat(dir_fd, name.c_str(), 0);
    }
};

}  // namespace

// Returns 0 or the errno value. A write may take only part of the data, so the loop goes on from
// where it stopped, and an interrupted call is repeated.
int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

void replace_at(int dir_fd, const std::string& name, const Filler& fill, const Options& options,
                const std::string& shown) {
    // The name must be a single component, so that the file cannot land outside the folder behind
    // dir_fd.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) fail(EINVAL, shown);
    struct stat old {};
    // A symbolic link at this name does not count as an old file: its mode is not taken over, and
    // the rename replaces the link itself.
    const bool had_target = ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

    mode_t mode = 0;
    bool set_mode = false;
    // exact_mode wins over keep_mode. Without either, options.mode is only passed to openat, where
    // the umask still applies; fchmod is not subject to it.
    if (options.exact_mode) {
        mode = options.mode;
        set_mode = true;
    } else if (options.keep_mode && had_target) {
        mode = old.st_mode & 07777;
        set_mode = true;
    }
    // The content and mode are on disk before the file gets its final name, or a crash could leave
    // that name on an incomplete file.
    const auto complete = [&](int fd) {
        fill(fd);
        if (set_mode && ::fchmod(fd, mode) != 0) fail(errno, shown);
        if (::fsync(fd) != 0) fail(errno, shown);
    };

    int fd = -1;
    std::string tmp;
    if (options.unnamed_temp && can_name_unnamed_files()) {
        // The data is written into a file without a name and given one only
        // once it is complete: a process killed while writing leaves nothing.
        const UniqueFd unnamed(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, options.mode));
        if (unnamed.valid()) {
            complete(unnamed.get());
            const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
            if (options.no_replace) {
                // A link refuses an existing name: the file appears whole, or not at all.
                if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) fail(errno, shown);
                if (::fsync(dir_fd) != 0 && errno != EINVAL) fail(errno, shown);
                return;
            }
            // linkat cannot replace an existing file, so the finished file first gets a temporary
            // name and is then renamed over the target.
            bool linked = false;
            for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && !linked; ++attempt) {
                tmp = temp_name(name);
                linked = ::linkat(AT_FDCWD, self.c_str(), dir_fd, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
                if (!linked && errno != EEXIST) fail(errno, shown);
            }
            // These errors mean that the file system or kernel has no O_TMPFILE. tmp stays empty
            // and the named temporary below is used.
            if (!linked) fail(EEXIST, shown);
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            fail(errno, shown);
        }
    }
    if (tmp.empty()) {
        for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && fd < 0; ++attempt) {
            tmp = temp_name(name);
            // O_EXCL | O_NOFOLLOW: never reuse, never follow, whatever stands there.
            fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
            if (fd < 0 && errno != EEXIST) fail(errno, shown);
        }
        if (fd < 0) fail(EEXIST, shown);
    }
    // After the unnamed way fd is still -1 and the file is already complete, so the guard only has
    // a name to remove.
    TempFile guard{dir_fd, tmp, fd};
    if (fd >= 0) {
        complete(fd);
        // Cleared before close, so that the guard does not close the same descriptor number a
        // second time if close reports an error.
        guard.fd = -1;
        if (::close(fd) != 0) fail(errno, shown);
    }
    if (options.no_replace) {
        if (::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) fail(errno, shown);
            // A file system without the flag: a hard link refuses an existing name too.
            if (::linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0) != 0) fail(errno, shown);
            ::unlinkat(dir_fd, tmp.c_str(), 0);
        }
    } else if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
        fail(errno, shown);
    }
    // Set before the folder is synced: the file now has its final name, and a failing sync must
    // not trigger the clean-up.
    guard.keep = true;
    // The rename itself is durable only once the folder is on disk.
    if (::fsync(dir_fd) != 0 && errno != EINVAL) fail(errno, shown);
}

bool is_temporary_name(std::string_view name) {
    // "." + a name of at least one character + "." + the digits + ".tmp".
    const std::size_t tail = 1 + SUFFIX_DIGITS + TEMP_SUFFIX.size();
    // tail is 17, so the shortest match has 19 characters. Checking the length first keeps the
    // subtractions below from wrapping around.
    if (name.size() < 2 + tail || name.front() != '.') return false;
    if (name.substr(name.size() - TEMP_SUFFIX.size()) != TEMP_SUFFIX) return false;
    const std::string_view digits = name.substr(name.size() - TEMP_SUFFIX.size() - SUFFIX_DIGITS, SUFFIX_DIGITS);
    if (name[name.size() - tail] != '.') return false;
    for (const char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool remove_if_stale_temporary(int dir_fd, const std::string& name) {
    if (!is_temporary_name(name)) return false;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    const double changed = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // A file changed since this process started may be a write still in progress, so only older
    // ones are removed.
    if (changed >= process_start_time()) return false;
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

int remove_stale_temporaries(int dir_fd) {
    // closedir closes the descriptor it was given, so the listing gets its own and the caller's
    // dir_fd stays open.
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return 0;
    }
    // Names are collected first, so that the folder is not changed while it is being read.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const std::string& name : names) removed += remove_if_stale_temporary(dir_fd, name) ? 1 : 0;
    return removed;
}

void replace_at(int dir_fd, const std::string& name, std::string_view content, const Options& options,
                const std::string& shown) {
    replace_at(
        dir_fd, name,
        [&](int fd) {
            // The exception passes through replace_at, which drops the temporary and leaves the
            // old file as it was.
            if (const int err = write_all(fd, content); err != 0) fail(err, shown);
        },
        options, shown);
}

void write(const std::filesystem::path& target, std::string_view content, const Options& options) {
    namespace fs = std::filesystem;
    fs::path final_target = target;
    // Links are followed by hand because a rename would replace the link and not the file it
    // points to. A link to a missing file ends the loop there, and that file is created. Forty
    // links are followed; a further one gives ELOOP.
    for (int hop = 0;; ++hop) {
        struct stat st {};
        if (::lstat(final_target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hop >= MAX_LINK_HOPS) fail(ELOOP, target.string());
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(final_target.c_str(), link.data(), link.size());
        if (n < 0) fail(errno, final_target.string());
        // readlink adds no terminator, so its return value is the only length there is.
        link.resize(static_cast<std::size_t>(n));
        const fs::path next(link);
        // A relative link counts from the folder it lies in: "/a/link" pointing to "../b/f"
        // becomes "/a/../b/f".
        final_target = next.is_absolute() ? next : final_target.parent_path() / next;
    }
    fs::path dir = final_target.parent_path();
    // A bare "notes.txt" has no parent path, and opening an empty path would fail.
    if (dir.empty()) dir = ".";
    const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) fail(errno, dir.string());
    replace_at(dir_fd.get(), final_target.filename().string(), content, options, final_target.string());
}

}  // namespace brenvik::atomic_file
