#pragma once
// Opening the history database at start-up, and what to do when it cannot
// be used as it is: a damaged file is kept aside for the user and a new one
// started (or, for the headless runner, left where it is); a full disk, a
// read-only folder or a lock held elsewhere leave the program without history.

#include "db/database.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brenvik {

struct HistoryOpen {
    enum class Problem {
        NONE,
        DAMAGED,   // the file is not a database, or its content is damaged
        UNUSABLE,  // it cannot be opened or written (full disk, read-only folder, ...)
    };
    std::unique_ptr<Database> db;  // null: no history (nothing is stored)
    Problem problem = Problem::NONE;
    std::string reason;  // for a person: "the disk is full", ...
    std::string detail;  // SQLite's own message ("file is not a database")
    // Where the damaged file was kept ("studio.db.damaged-<UTC time>", its
    // "-wal" and "-shm" beside it under the same name).
    std::optional<std::filesystem::path> kept_as;
    // A new database could not be started after the damaged one was kept.
    std::string new_reason;
};

// Opens `path`. When it is damaged and `set_aside_damage` is true, the file
// and its companions are renamed aside and a new database is opened in
// their place; otherwise nothing is moved. Never throws.
HistoryOpen open_history(const std::filesystem::path& path, bool set_aside_damage);

// What happened, for the user: "The history database ... is damaged (...).
// It was kept as ... and a new, empty history was started." With
// `runs_without_history` the program goes on without a database and says
// so; otherwise it stops, and a damaged file was left where it is.
std::string history_problem_text(const HistoryOpen& opened, const std::filesystem::path& path,
                                 bool runs_without_history);

}  // namespace brenvik
