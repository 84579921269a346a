#pragma once
// Undo for agent turns. Before a turn first changes a path (write, patch,
// create, either side of a rename, delete), the path's state is saved into
// that turn's checkpoint: a copy of a file's content in the snapshot store,
// a folder with everything below it (files, modes, empty folders, links as
// links), a link's target, or the fact that nothing stood there. Only
// touched paths cost anything; nothing is written into the project or its
// git. When the turn ends, each path's state after the turn is noted, so
// that undo can tell which changed since and leave them alone unless the
// user says otherwise.
//
// While a turn is open its program holds a lock on the checkpoint; a
// checkpoint whose lock nobody holds belongs to a program that stopped in
// the middle of a turn, and is closed as an interrupted turn, undoable like
// any other. Checkpoints belong to their project by id, so undo finds the
// project where it is now when its folder has moved.
//
// Effects of shell commands are not captured.

#include "db/database.h"
#include "workspace/snapshot_store.h"

#include "core/settings.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brenvik {

class ProjectService;

// What undo does to one path.
enum class UndoAction {
    RESTORE,   // put the state from before the turn back over what stands there
    RECREATE,  // the turn deleted (or renamed away) what stood there: bring it back
    REMOVE,    // the turn created it: delete it
    NONE,      // already as before the turn
};

struct UndoFile {
    std::string path;
    EntryKind kind = EntryKind::FILE;  // what stood there before the turn (NONE: nothing)
    UndoAction action = UndoAction::NONE;
    bool changed_after = false;  // differs from what the turn left
    bool restorable = true;      // false: no saved copy (too large when captured)
    std::string note;            // why it cannot be restored
    std::string before_text;     // for the preview (empty when absent)
    std::string current_text;
    std::uint32_t mode = 0;      // a folder's permission bits before the turn
    std::string link_target;     // a link's target before the turn
};

struct UndoPlan {
    Checkpoint checkpoint;
    // Where undo writes: the project's folder now, which is not the one of
    // the turn when the project has moved since.
    std::filesystem::path root;
    std::vector<UndoFile> files;
    // Later turns, not undone, that touched any of the same paths; newest first.
    std::vector<std::int64_t> later_turns;

    bool moved() const { return root.string() != checkpoint.project_root; }
};

enum class UndoStatus { RESTORED, REMOVED, UNCHANGED, KEPT_CHANGED, NOT_SAVED, FAILED };

struct UndoOutcome {
    std::string path;
    UndoStatus status = UndoStatus::UNCHANGED;
    std::string detail;
};

// The line printed or shown for one outcome ("restored src/a.py", ...).
std::string undo_outcome_text(const UndoOutcome& outcome);
// What is said before undoing a turn of this plan in the folder it names:
// that the turn was interrupted, that the project moved; empty when neither.
std::vector<std::string> undo_plan_notes(const UndoPlan& plan);

class Checkpoints {
public:
    static constexpr std::int64_t MAX_CAPTURE_BYTES = 20LL * 1024 * 1024;
    // A folder is captured whole or not changed: at most this many entries
    // below it (and its bytes within the folder limit, see begin_turn).
    static constexpr std::int64_t MAX_FOLDER_ENTRIES = 20000;
    static constexpr std::int64_t DEFAULT_FOLDER_BYTES = DEFAULT_CHECKPOINT_MAX_MB * 1024 * 1024;
    // Preview texts are cut to this many bytes.
    static constexpr std::size_t MAX_PREVIEW_BYTES = 2 * 1024 * 1024;
    static constexpr const char* COMMANDS_NOTE =
        "Changes made by commands (run_command) are not included in undo.";

    // `db` is not owned and may be null (nothing is captured then).
    Checkpoints(Database* db, std::filesystem::path store_dir);
    ~Checkpoints();

    const SnapshotStore& store() const { return store_; }

    // ---- one turn (the agent's worker thread) ----
    // Starts a turn in the project at `root`; a turn left open is closed
    // first. A folder the turn deletes or renames may hold `folder_bytes` at
    // most (the bound of the saved states), else the change is refused.
    void begin_turn(const std::optional<std::string>& session_id, const std::filesystem::path& root,
                    std::int64_t folder_bytes = DEFAULT_FOLDER_BYTES);
    // Saves the state of `rel_path` unless this turn saved it already: the
    // link named there (when it is one), and the file or the whole folder it
    // leads to. Called before the change; a throw (the reason) means the state
    // could not be saved and the change must not happen.
    void capture(const ProjectService& project, const std::string& rel_path);
    struct ClosedTurn {
        std::int64_t id = 0;
        std::vector<std::string> files;
    };
    // Ends the turn; a turn that changed files gets its checkpoint closed
    // with the final assistant message and is returned.
    std::optional<ClosedTurn> end_turn(const std::optional<std::string>& message_id);

    // ---- interrupted turns ----
    // Closes the checkpoints (of one session, or of all) that a program which
    // is no longer running left open, as interrupted turns with the state of
    // their paths now, under the last reply of their turn. Returns how many.
    int recover_interrupted(const std::optional<std::string>& session_id = std::nullopt);

    // ---- undo (any thread) ----
    // The newest checkpoint of the session that is closed and not undone.
    std::optional<std::int64_t> last_turn(const std::optional<std::string>& session_id) const;
    // The same for a project, whatever chat the turn was in: its turns are
    // those recorded under its id, or at `root` (older rows without an id).
    std::optional<std::int64_t> last_turn_in(const std::optional<std::string>& project_id,
                                             const std::filesystem::path& root) const;
    // What undo would do, with the texts for the preview. Throws
    // NotFoundError when the checkpoint is gone, InvalidArgumentError when it
    // belongs to a project other than the open one.
    UndoPlan preview(std::int64_t id, const ProjectService& project) const;
    // Undoes the turn. Paths changed after the turn are left alone unless
    // named in `overwrite`. Folders and written files come back first and
    // removals come last, each file replaced atomically, so a crash part-way
    // leaves every file before or after its restore and no content only in
    // the store. The checkpoint is marked undone when no path was left alone
    // or failed.
    std::vector<UndoOutcome> undo(std::int64_t id, const ProjectService& project,
                                  const std::set<std::string>& overwrite = {});

    // ---- storage bound ----
    struct PruneResult {
        int removed = 0;
        std::int64_t bytes_kept = 0;
    };
    // Removes checkpoints older than `max_age_seconds`, then the oldest until
    // the rest take at most `max_bytes`. Open checkpoints (this turn's, or
    // another program's) stay.
    PruneResult prune(std::int64_t max_bytes, double max_age_seconds, double now);
    // The same with the limits the settings give (checkpoint_max_mb,
    // checkpoint_max_days), now. Never throws: a failure is logged.
    void prune(const Settings& limits) noexcept;

private:
    struct Turn;
    void start_row(const ProjectService& project);
    // `listed`: named among the turn's changed files (a folder stands for
    // what is in it, and the folders a change makes on the way are not named).
    void capture_one(const std::filesystem::path& root, const std::string& rel, bool keep_link, bool listed = true);
    void capture_folder(const std::filesystem::path& root, const std::string& rel);
    void record(CheckpointFile file, bool listed);
    std::optional<ClosedTurn> close_locked(const std::optional<std::string>& message_id);
    // Notes the state after the turn and closes the row; false when another
    // program closed it first.
    bool close_row(const Checkpoint& row, const std::optional<std::string>& message_id, bool interrupted);

    Database* db_;
    SnapshotStore store_;
    mutable std::mutex mutex_;
    std::unique_ptr<Turn> turn_;
    std::mutex recover_mutex_;  // one recovery at a time in this program
};

}  // namespace brenvik
