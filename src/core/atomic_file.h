#pragma once
// The one way files are replaced: the new content goes into a fresh temporary
// file beside the target, is flushed to disk, then renamed over the target,
// and the folder is flushed after the rename. A reader sees the old file or
// the new one, never half of either.
//
// The temporary has no name while it is written (O_TMPFILE) and gets one
// only once complete, so a process killed while writing leaves nothing in
// the folder. Where the file system has no unnamed files, it is a named
// sibling from the start. Its name is unique (".NAME.<12 hex digits>.tmp",
// created with O_EXCL | O_NOFOLLOW), so neither a user's own file nor a link
// standing at some fixed name is ever touched; a process killed between
// naming and renaming leaves such a file, which remove_stale_temporaries
// takes away later.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brenvik::atomic_file {

struct Options {
    // Permission bits of a new file (before the umask).
    mode_t mode = 0666;
    // An existing target's permission bits are kept (a script stays executable).
    bool keep_mode = true;
    // When set, the file gets exactly `mode` whatever the umask or the old file
    // (for files that may hold secrets).
    bool exact_mode = false;
    // Create only: fail with AlreadyExistsError when the target exists, and
    // never replace whatever appears there meanwhile.
    bool no_replace = false;
    // Write into an unnamed file (O_TMPFILE) and name it only when complete,
    // so that a killed process leaves no partly written sibling behind. File
    // systems without unnamed files use the named temporary.
    bool unnamed_temp = true;
};

// Writes the file's content into the open temporary descriptor. Throws on failure.
using Filler = std::function<void(int fd)>;

// Replaces `name` inside the folder open as `dir_fd`. `name` is a single
// component. `shown` names the target in error messages. Throws OsError.
void replace_at(int dir_fd, const std::string& name, const Filler& fill, const Options& options,
                const std::string& shown);
void replace_at(int dir_fd, const std::string& name, std::string_view content, const Options& options,
                const std::string& shown);

// Replaces the file at `target`. When `target` is a symbolic link, the file
// it finally points to is replaced and the link stays. Throws OsError.
void write(const std::filesystem::path& target, std::string_view content, const Options& options = {});

// Writes all of `data` to `fd`; 0 or the errno of the failure.
int write_all(int fd, std::string_view data);

// Whether `name` has the form of the temporaries named above.
bool is_temporary_name(std::string_view name);

// Removes `name` from the folder open as `dir_fd` when it is a temporary that
// a writer killed part-way left: a regular file with a temporary's name,
// last changed before this process started (a writer still at work, here or
// in another process, keeps its file newer than that). True when removed.
bool remove_if_stale_temporary(int dir_fd, const std::string& name);
// The same for every entry of the folder; returns how many went.
int remove_stale_temporaries(int dir_fd);

}  // namespace brenvik::atomic_file
