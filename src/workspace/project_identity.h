#pragma once
// A project folder is known by its file-system identity (device, inode and
// the time the folder was made) as well as by its path, so that a folder
// moved within its file system is still the same project: the same id, chats
// and undoable turns. The time tells a new folder that got the inode of a
// deleted one apart; on a file system that does not keep it, moves are not
// followed.

#include "core/records.h"

#include <filesystem>
#include <optional>
#include <string>

namespace brenvik {

class Database;

namespace project_identity {

// Where a project's record keeps the identity of its folder.
inline constexpr const char* METADATA_KEY = "root_identity";

// "<device>:<inode>:<birth time>" of the folder; empty when it cannot be read.
std::string of(const std::filesystem::path& root);

// The stored project whose folder has moved to `root`: its recorded
// identity is that of `root` and nothing stands at its own path any more (a
// copy, or the old path in use again, is another project). Its row is
// relocated to `root` first. Throws DatabaseError.
std::optional<Project> adopt_moved(Database& db, const std::filesystem::path& root);

}  // namespace project_identity
}  // namespace brenvik
