#pragma once
// Undo for agent turns. Before a turn first changes a file (write, patch,
// create, either side of a rename, delete), the file's state is saved into
// that turn's checkpoint: a copy of its content in the snapshot store, or
// the fact that it did not exist. Only touched files cost anything; nothing
// is written into the project or its git. When the turn ends, each file's
// state after the turn is noted, so that undo can tell which files changed
// since and leave them alone unless the user says otherwise.
//
// Effects of shell commands are not captured.

#include "db/database.h"
#include "workspace/snapshot_store.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brenvik {

class ProjectService;

// What undo does to one file.
enum class UndoAction {
    RESTORE,   // put the content from before the turn back
    RECREATE,  // the turn deleted (or renamed away) the file: bring it back
    REMOVE,    // the turn created the file: delete it
    NONE,      // already as before the turn
};

struct UndoFile {
    std::string path;
    UndoAction action = UndoAction::NONE;
    bool changed_after = false;  // differs from what the turn left
    bool restorable = true;      // false: no saved copy (too large when captured)
    std::string note;            // why it cannot be restored
    std::string before_text;     // for the preview (empty when absent)
    std::string current_text;
};

struct UndoPlan {
    Checkpoint checkpoint;
    std::vector<UndoFile> files;
    // Later turns, not undone, that touched any of the same files; newest first.
    std::vector<std::int64_t> later_turns;
};

enum class UndoStatus { RESTORED, REMOVED, UNCHANGED, KEPT_CHANGED, NOT_SAVED, FAILED };

struct UndoOutcome {
    std::string path;
    UndoStatus status = UndoStatus::UNCHANGED;
    std::string detail;
};

// The line printed or shown for one outcome ("restored src/a.py", ...).
std::string undo_outcome_text(const UndoOutcome& outcome);

class Checkpoints {
public:
    static constexpr std::int64_t MAX_CAPTURE_BYTES = 20LL * 1024 * 1024;
    // Preview texts are cut to this many bytes.
    static constexpr std::size_t MAX_PREVIEW_BYTES = 2 * 1024 * 1024;
    static constexpr const char* COMMANDS_NOTE =
        "Changes made by commands (run_command) are not included in undo.";

    // `db` is not owned and may be null (nothing is captured then).
    Checkpoints(Database* db, std::filesystem::path store_dir);

    const SnapshotStore& store() const { return store_; }

    // ---- one turn (the agent's worker thread) ----
    // Starts a turn in the project at `root`; a turn left open is closed first.
    void begin_turn(const std::optional<std::string>& session_id, const std::filesystem::path& root);
    // Saves the state of `rel_path` unless this turn saved it already. Called
    // before the change; a throw means the state could not be saved.
    void capture(const ProjectService& project, const std::string& rel_path);
    struct ClosedTurn {
        std::int64_t id = 0;
        std::vector<std::string> files;
    };
    // Ends the turn; a turn that changed files gets its checkpoint closed
    // with the final assistant message and is returned.
    std::optional<ClosedTurn> end_turn(const std::optional<std::string>& message_id);

    // ---- undo (any thread) ----
    // The newest checkpoint of the session that is closed and not undone.
    std::optional<std::int64_t> last_turn(const std::optional<std::string>& session_id) const;
    // The same for the project at `root`, whatever chat the turn was in.
    std::optional<std::int64_t> last_turn_in(const std::filesystem::path& root) const;
    // What undo would do, with the texts for the preview. Throws
    // NotFoundError when the checkpoint is gone, InvalidArgumentError when it
    // belongs to a project other than the open one.
    UndoPlan preview(std::int64_t id, const ProjectService& project) const;
    // Undoes the turn. Files changed after the turn are left alone unless
    // named in `overwrite`. Written files come back first and removals come
    // last, each file replaced atomically, so a crash part-way leaves every
    // file before or after its restore and no content only in the store.
    // The checkpoint is marked undone when no file was left alone or failed.
    std::vector<UndoOutcome> undo(std::int64_t id, const ProjectService& project,
                                  const std::set<std::string>& overwrite = {});

    // ---- storage bound ----
    struct PruneResult {
        int removed = 0;
        std::int64_t bytes_kept = 0;
    };
    // Removes checkpoints older than `max_age_seconds`, then the oldest until
    // the rest take at most `max_bytes`. The open turn's checkpoint stays.
    PruneResult prune(std::int64_t max_bytes, double max_age_seconds, double now);

private:
    struct Turn {
        std::optional<std::string> session_id;
        std::filesystem::path root;
        std::int64_t id = 0;  // 0 until the first capture
        std::string snapshot_id;
        std::set<std::string> seen;
        std::vector<std::string> files;
    };
    std::optional<ClosedTurn> close_locked(const std::optional<std::string>& message_id);

    Database* db_;
    SnapshotStore store_;
    mutable std::mutex mutex_;
    std::optional<Turn> turn_;
};

}  // namespace brenvik
