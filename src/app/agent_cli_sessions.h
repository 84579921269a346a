#pragma once
// brenvik-agent --list-sessions: the stored chats, newest first.

#include <filesystem>
#include <optional>
#include <ostream>

namespace brenvik {

class Database;

// One line per chat (id, title, time of its last change, project folder), or
// one JSON object per chat with `json`. With `project_root` (a resolved
// folder) only that project's chats. Returns how many were listed.
int print_sessions(Database& db, const std::optional<std::filesystem::path>& project_root, bool json,
                   std::ostream& out);

}  // namespace brenvik
