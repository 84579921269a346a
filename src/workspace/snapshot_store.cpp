/*
 * Keeps saved file copies and a JSON manifest on disk, with each snapshot id naming a folder below
 * dir_. create makes the folder, save_copy fills its "files" tree from open descriptors, and
 * write_manifest records the description that read_manifest later returns. Reads and writes of
 * single files go through copy_path, so a name is cleaned the same way when it is saved and when
 * it is opened again. The object holds no state but dir_, so an id remains usable in a later run
 * that opens the same folder.
 */
#include "workspace/snapshot_store.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/read_file.h"
#include "core/records.h"
#include "core/settings.h"
#include "workspace/fs_util.h"

#include <spdlog/spdlog.h>

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.services.snapshot_store");
    return instance;
}

// Joined components of a relative name ("" when none).
std::string clean_rel(const std::string& rel) {
    std::string out;
    for (const auto& part : fs_util::split_components(rel)) {
        // Dropped rather than resolved: "a/../b" becomes "a/b", not "b".
        if (part == "..") continue;  // a copy never leaves "files/"
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

}  // namespace

SnapshotStore::SnapshotStore(fs::path dir) : dir_(std::move(dir)) {}

fs::path SnapshotStore::default_dir(const fs::path& project_root) {
    // An exception from resolving the paths or making the folder is only logged, and control then
    // reaches the fallback. Making the fallback folder sits outside the try, so a failure there
    // goes to the caller.
    try {
        const Paths paths = Paths::resolve();
        if (!paths.app_data_dir.empty()) {
            const fs::path dir = paths.snapshots_dir();
            fs_util::make_dirs(dir);
            return dir;
        }
    } catch (const std::exception& e) {
        log()->debug("No application snapshots folder: {}", e.what());
    }
    const fs::path fallback = fallback_dir(project_root);
    fs_util::make_dirs(fallback);
    return fallback;
}

fs::path SnapshotStore::fallback_dir(const fs::path& project_root) { return project_root / ".brenvik_snapshots"; }

bool SnapshotStore::valid_id(const std::string& id) {
    // The explicit length 3 keeps the NUL in the search set; without it the string would end after
    // the backslash.
    return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string SnapshotStore::create() const {
    const std::string id = new_id();
    fs_util::make_dirs(folder(id));
    return id;
}

bool SnapshotStore::exists(const std::string& id) const {
    struct stat st {};
    // The id is tested first, so a malformed one never reaches stat, and st is read only after
    // stat has filled it.
    return valid_id(id) && ::stat(folder(id).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path SnapshotStore::copy_path(const std::string& id, const std::string& rel) const {
    const std::string cleaned = clean_rel(rel);
    const fs::path files = folder(id) / "files";
    // Joining an empty part would add a trailing slash, so a name with nothing left maps to
    // "files" itself.
    return cleaned.empty() ? files : files / cleaned;
}

void SnapshotStore::save_copy(const std::string& id, const std::string& rel, int source_fd) const {
    const fs::path target = copy_path(id, rel);
    struct stat st {};
    if (::fstat(source_fd, &st) != 0) fs_util::throw_errno(errno, target);
    fs_util::make_dirs(target.parent_path());
    // The copy is private to the store and referenced only once it is
    // complete, so it is written in place rather than through a temporary.
    const UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) fs_util::throw_errno(errno, target);
    int err = 0;
    // Whatever the reason the clone fails, the data copy is tried next, and only its result counts
    // as an error.
    if (::ioctl(out.get(), FICLONE, source_fd) != 0) {
        err = fs_util::copy_data(source_fd, out.get());
    }
    // Times are set last, since writing the data would move the modification time. err keeps the
    // first failure and skips the later steps; the incomplete copy is then unlinked before the
    // throw.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (err == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
    if (err == 0 && ::futimens(out.get(), times) != 0) err = errno;
    if (err != 0) {
        ::unlink(target.c_str());
        fs_util::throw_errno(err, target);
    }
}

UniqueFd SnapshotStore::open_copy(const std::string& id, const std::string& rel) const {
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test below then
    // rejects.
    UniqueFd fd(::open(copy_path(id, rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

void SnapshotStore::write_manifest(const std::string& id, const Json& manifest) const {
    // Non-ASCII characters are written as escapes, and invalid UTF-8 is replaced instead of making
    // dump throw.
    atomic_file::write(folder(id) / "manifest.json", manifest.dump(2, ' ', true, Json::error_handler_t::replace));
}

std::optional<Json> SnapshotStore::read_manifest(const std::string& id) const {
    if (!valid_id(id)) return std::nullopt;
    const fs::path path = folder(id) / "manifest.json";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    // SIZE_MAX sets no practical limit, so the whole manifest is read.
    if (const int err = read_prefix(path, SIZE_MAX, text); err != 0) fs_util::throw_errno(err, path);
    auto manifest = json_parse(text);
    if (!manifest || !manifest->is_object()) throw InvalidArgumentError("Snapshot manifest is damaged: " + id);
    return manifest;
}

std::uint64_t SnapshotStore::disk_bytes(const std::string& id) const {
    std::uint64_t total = 0;
    std::error_code ec;
    // A missing folder sets ec at once and gives 0; an error during the walk ends it with the
    // total so far. The manifest is counted too.
    for (fs::recursive_directory_iterator it(folder(id), ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are
            // 4096 bytes.
            total += static_cast<std::uint64_t>(st.st_blocks) * 512u;
        }
    }
    return total;
}

void SnapshotStore::remove(const std::string& id) const {
    // An empty id would name the whole store and ".." its parent, so the check must stay ahead of
    // remove_all.
    if (!valid_id(id)) return;
    std::error_code ec;
    fs::remove_all(folder(id), ec);
    if (ec) fs_util::throw_errno(ec.value(), folder(id));
}

}  // namespace brenvik
