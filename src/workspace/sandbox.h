#pragma once
// Opening files below a project root without ever leaving it. A path that
// was checked is not trusted at the moment of use: a folder on it may have
// been swapped for a link to elsewhere in between. So every open starts from
// a descriptor of the root and resolves the rest relative to it, with
// openat2(RESOLVE_BENEATH) where the kernel has it and else one component at
// a time, never following a link.

#include "core/unique_fd.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brenvik::sandbox {

// Opens the project root itself. Throws OsError.
UniqueFd open_root(const std::filesystem::path& root);

// Opens `parts` (components below the root; none is "." or "..") relative to
// `root_fd`. Returns an invalid descriptor with errno set on failure; EXDEV
// or ELOOP mean the path led out of the root or through a link.
UniqueFd open_beneath(int root_fd, const std::vector<std::string>& parts, int flags, mode_t mode = 0);

// Opens the folder `parts` below the root for reading and syncing, creating
// missing folders on the way when `create` is set. Never follows a link.
// Returns an invalid descriptor with errno set on failure.
UniqueFd open_dir(int root_fd, const std::vector<std::string>& parts, bool create);

// Removes `name` (a folder with everything in it, or any other entry) from
// the folder open as `dir_fd`, never following a link. 0 or errno.
int remove_tree_at(int dir_fd, const std::string& name);

// True when openat2 with RESOLVE_BENEATH is in use (checked once per process).
bool beneath_supported();
// Tests only: forces the component-by-component walk.
void force_component_walk(bool on);

}  // namespace brenvik::sandbox
