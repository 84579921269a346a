/*
 * Saves what stood at each path a turn is about to change, and puts it back when the user undoes
 * the turn. The first capture of a turn makes a snapshot folder, a held lock and a database row;
 * later captures add the state before the change, and closing the turn adds the state after it.
 * Undo compares that later state with what is on disk now, so that work done since is kept unless
 * the caller names the path. Captures must come between the begin and the end of a turn, and
 * before the change itself. A turn whose program ended early is closed by recovery once its lock
 * is free, and pruning deletes old turns by age and size.
 */
#include "agent/checkpoints.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/read_file.h"
#include "core/records.h"
#include "core/text.h"
#include "workspace/fs_util.h"
#include "workspace/project_service.h"
#include "workspace/sandbox.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// The logger is made at the first call, not during static initialisation.
const auto& log() {
    static const auto instance = logger("brenvik_studio.agent.checkpoints");
    return instance;
}

// Held by the program whose turn fills the checkpoint, for as long as the
// turn is open; the kernel lets go of it when that program ends, however.
constexpr const char* LOCK_NAME = "turn.lock";

// Fingerprints of all kinds of entry share one string field, so the kinds must not look alike: a
// file gives 16 hex digits or a "t" with a time, a folder this fixed word, a link the prefix below
// and its target.
const std::string FOLDER_FINGERPRINT = "folder";
const std::string LINK_FINGERPRINT = "link:";

// The project folder itself (".") gives no parts. Callers that take the last part must handle that
// case or rule it out.
std::vector<std::string> parts_of(const std::string& rel) {
    return rel == "." ? std::vector<std::string>() : fs_util::split_components(rel);
}

// An empty folder stands for the project root and adds no slash: "" and "a" give "a", "src" and
// "a" give "src/a".
std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Counts the slashes, so "src" is 0 and "src/lib/a.c" is 2. Undo sorts by this to handle a folder
// before or after what is in it.
int depth_of(const std::string& rel) { return static_cast<int>(std::count(rel.begin(), rel.end(), '/')); }

// FNV-1a over the whole file; a file too large to save is told apart by
// its size and modification time instead.
std::string digest_of(int fd, const struct stat& st) {
    // Roomy enough for both forms below: 16 hex digits, or a time in seconds and nanoseconds.
    char text[64];
    if (st.st_size > Checkpoints::MAX_CAPTURE_BYTES) {
        // The "t" keeps a time apart from a content hash. Second 1700000000 with 5 nanoseconds
        // gives "t1700000000.000000005".
        std::snprintf(text, sizeof text, "t%" PRId64 ".%09ld", static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      st.st_mtim.tv_nsec);
        return text;
    }
    // The result is stored with the checkpoint and compared again at undo. A different start value
    // or multiplier would make files of existing checkpoints look changed after their turn.
    std::uint64_t hash = 1469598103934665603ULL;
    char buf[1 << 16];
    off_t offset = 0;
    for (;;) {
        // Reading by offset leaves the descriptor's own position alone, so a fingerprint can be
        // taken without disturbing another read of the same descriptor.
        const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // Where char is signed, a byte of 0x80 or more would otherwise be sign-extended and
            // flip the upper bits of the hash too.
            hash ^= static_cast<unsigned char>(buf[i]);
            hash *= 1099511628211ULL;
        }
        // A read may return less than the buffer holds; the next one goes on from what really
        // came.
        offset += n;
    }
    // Padded to a fixed 16 digits, so the text has the same length for small hash values.
    std::snprintf(text, sizeof text, "%016" PRIx64, hash);
    return text;
}

// The system call adds no terminating zero and returns the length, so the buffer is cut to it. A
// link that cannot be read gives an empty target.
std::string read_link_at(int dir_fd, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n < 0) return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// What stands at a path below the root, the last component not followed.
struct PathState {
    // NONE stands for an absent path, and also for an entry such as a pipe or a device, which is
    // not captured.
    EntryKind kind = EntryKind::NONE;
    std::int64_t size = 0;
    // Permission bits, filled in for folders and left 0 for the other kinds.
    std::uint32_t mode = 0;
    std::string link_target;
    UniqueFd fd;  // a regular file, open for reading

    // Needs the open descriptor for a file, so it fits states from state_at. The states
    // walk_folder hands out carry no descriptor, and a file among them would give "?".
    std::string fingerprint() const {
        switch (kind) {
        case EntryKind::FILE: {
            struct stat st {};
            return ::fstat(fd.get(), &st) == 0 ? digest_of(fd.get(), st) : std::string("?");
        }
        case EntryKind::FOLDER: return FOLDER_FINGERPRINT;
        case EntryKind::LINK: return LINK_FINGERPRINT + link_target;
        case EntryKind::NONE: break;
        }
        return {};
    }
};

// Looks at the last component without following it, through a descriptor of its parent folder. The
// root itself and a path whose parent cannot be opened both come back as NONE.
PathState state_at(int root_fd, const std::string& rel) {
    PathState state;
    auto parts = parts_of(rel);
    if (parts.empty()) return state;
    const std::string name = parts.back();
    parts.pop_back();
    const UniqueFd dir = sandbox::open_dir(root_fd, parts, false);
    struct stat st {};
    if (!dir.valid() || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return state;
    if (S_ISREG(st.st_mode)) {
        // The entry may be replaced between the look above and this open. O_NOFOLLOW refuses a
        // link put there meanwhile, and O_NONBLOCK keeps the open from hanging on a pipe.
        state.fd.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!state.fd.valid()) return state;
        ::fstat(state.fd.get(), &st);
        state.kind = EntryKind::FILE;
        // Taken from the opened descriptor, so that size and content belong to the same file even
        // if the name was replaced after the first look.
        state.size = static_cast<std::int64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        state.kind = EntryKind::FOLDER;
        // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits.
        state.mode = st.st_mode & 07777;
    } else if (S_ISLNK(st.st_mode)) {
        state.kind = EntryKind::LINK;
        state.link_target = read_link_at(dir.get(), name);
        state.size = static_cast<std::int64_t>(state.link_target.size());
    }
    return state;
}

// Opens the root anew for each call. Code that looks at many paths holds one root descriptor and
// uses the overload above.
PathState state_at(const fs::path& root, const std::string& rel) {
    try {
        const UniqueFd root_fd = sandbox::open_root(root);
        return state_at(root_fd.get(), rel);
    } catch (const OsError&) {
        return {};  // the project folder itself is gone
    }
}

// Gives the start of a file as text for the preview, at most MAX_PREVIEW_BYTES of it. It rewinds
// first, since the descriptor may have been read before; a closed descriptor gives an empty text.
std::string read_capped(int fd) {
    std::string out;
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) read_prefix_fd(fd, Checkpoints::MAX_PREVIEW_BYTES, out);
    return out;
}

// Different sizes settle it without reading. Otherwise both files are read through and equal
// digests count as equal content.
bool same_content(int a, int b) {
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
    return digest_of(a, sa) == digest_of(b, sb);
}

// The entries below a folder (not followed into links), each with its path
// relative to the project; `visit` returns false to stop.
void walk_folder(const fs::path& root, const std::string& rel,
                 const std::function<bool(const std::string& path, const PathState& state)>& visit) {
    // With `rel` "src", the top of the walk has the relative path "." and the base "src"; the
    // folder below it, "a", has the base "src/a".
    const fs::path top = root / rel;
    fs_util::walk_at(top, [&](const fs::path& dir, int dir_fd, std::vector<fs_util::WalkEntry>& files,
                              std::vector<fs_util::WalkEntry>& dirs) {
        const std::string below = dir.lexically_relative(top).string();
        const std::string base = below == "." ? rel : rel + "/" + below;
        for (const auto* group : {&files, &dirs}) {
            for (const fs_util::WalkEntry& entry : *group) {
                const std::string path = join(base, entry.name);
                // Filled from the look by name only. No file is opened here, so a visitor that
                // needs content must open the path itself.
                PathState state;
                struct stat st {};
                // An entry that went away since its folder was listed is passed over.
                if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISLNK(st.st_mode)) {
                    state.kind = EntryKind::LINK;
                    state.link_target = read_link_at(dir_fd, entry.name);
                } else if (S_ISDIR(st.st_mode)) {
                    state.kind = EntryKind::FOLDER;
                    state.mode = st.st_mode & 07777;
                } else if (S_ISREG(st.st_mode)) {
                    state.kind = EntryKind::FILE;
                    state.size = static_cast<std::int64_t>(st.st_size);
                } else {
                    continue;  // a pipe or a device: nothing that undo could bring back
                }
                // Stopping here ends the walk of the whole tree, not just of this folder.
                if (!visit(path, state)) return false;
            }
        }
        return true;
    });
}

// The assistant message that ended (or was last in) the turn during which
// the checkpoint was made: after the turn's request, before the next one.
std::optional<std::string> last_reply_of_turn(Database& db, const Checkpoint& checkpoint) {
    // Messages are taken oldest first. With a request at time 10, a reply at 12, a request at 30
    // and a checkpoint made at 11, `first` becomes 1, the scan stops at the second request, and
    // the reply from 12 is returned.
    if (!checkpoint.session_id) return std::nullopt;
    const std::vector<Message> messages = db.latest_messages(*checkpoint.session_id, 200);
    // Corrections of a tool call are stored under the user's role but belong to the running turn,
    // so they must not end it.
    const auto is_request = [](const Message& m) {
        return m.role == MessageRole::USER && m.metadata.value("kind", "") != "tool_call_correction";
    };
    std::size_t first = 0;  // just after the turn's request
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Later matches overwrite earlier ones, which leaves the last request made no later than
        // the checkpoint.
        if (is_request(messages[i]) && messages[i].created_at <= checkpoint.created_at) first = i + 1;
    }
    std::optional<std::string> reply;
    for (std::size_t i = first; i < messages.size() && !is_request(messages[i]); ++i) {
        if (messages[i].role == MessageRole::ASSISTANT) reply = messages[i].id;
    }
    return reply;
}

// Takes away the name only. A descriptor that still holds the lock keeps it until it is closed.
void remove_lock(const SnapshotStore& store, const std::string& snapshot_id) {
    ::unlink((store.folder(snapshot_id) / LOCK_NAME).c_str());
}

}  // namespace

// The open turn, guarded by `mutex_`. It exists in memory from begin_turn on, but has a folder and
// a row only once `id` is set.
struct Checkpoints::Turn {
    std::optional<std::string> session_id;
    fs::path root;
    std::int64_t folder_bytes = DEFAULT_FOLDER_BYTES;
    std::int64_t id = 0;  // 0 until the first capture
    std::string snapshot_id;
    UniqueFd lock;  // held while the turn is open
    // Paths whose state before the turn is already kept. The first state counts: saving a path
    // again after an edit would make undo return to the middle of the turn.
    std::set<std::string> seen;
    // The paths handed back when the turn closes, in the order of capture. Entries inside a
    // captured folder and missing parent folders are left out.
    std::vector<std::string> files;
};

// Paths go through printable before they reach the user. The detail appears only for NOT_SAVED and
// FAILED, where it gives the reason.
std::string undo_outcome_text(const UndoOutcome& o) {
    const std::string path = fs_util::printable(o.path);
    switch (o.status) {
    case UndoStatus::RESTORED: return "restored " + path;
    case UndoStatus::REMOVED: return "removed " + path;
    case UndoStatus::UNCHANGED: return "unchanged " + path;
    case UndoStatus::KEPT_CHANGED: return "kept " + path + " (changed after the turn)";
    case UndoStatus::NOT_SAVED: return "not restored " + path + " (" + o.detail + ")";
    case UndoStatus::FAILED: return "failed " + path + ": " + o.detail;
    }
    return path;
}

// Both notes may apply to one plan; an ordinary turn in a project that has not moved gives an
// empty list.
std::vector<std::string> undo_plan_notes(const UndoPlan& plan) {
    std::vector<std::string> notes;
    if (plan.checkpoint.interrupted) {
        notes.push_back("This is an interrupted turn: the program stopped before the turn ended.");
    }
    if (plan.moved()) {
        notes.push_back("The project has moved from " + fs_util::printable(plan.checkpoint.project_root) + " to " +
                        fs_util::printable(plan.root.string()) + "; the files are put back there.");
    }
    return notes;
}

// The database is not owned. Without one, captures, recovery and pruning do nothing, and a preview
// fails with a message.
Checkpoints::Checkpoints(Database* db, fs::path store_dir) : db_(db), store_(std::move(store_dir)) {}

// Defined here because Turn is complete only in this file. A turn still open at this point is not
// closed: its lock is released and its row stays open for recover_interrupted.
Checkpoints::~Checkpoints() = default;

// Touches no disk for the new turn. A turn that changes no files therefore leaves neither a folder
// nor a row behind.
void Checkpoints::begin_turn(const std::optional<std::string>& session_id, const fs::path& root,
                             std::int64_t folder_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An earlier turn that was never ended is closed first, without a reply to tie it to, so that
    // its captures can still be undone.
    if (turn_) close_locked(std::nullopt);
    turn_ = std::make_unique<Turn>();
    turn_->session_id = session_id;
    turn_->root = root;
    turn_->folder_bytes = folder_bytes;
}

// Called with `mutex_` held, a turn open and a database present. Nothing is stored in the turn
// until the row exists, so after a failure `id` is still 0 and the next capture tries again.
void Checkpoints::start_row(const ProjectService& project) {
    fs_util::make_dirs(store_.dir());
    const std::string snapshot_id = store_.create();
    // Locked before the row exists: a row that is open and unlocked is always an orphan.
    const fs::path lock_path = store_.folder(snapshot_id) / LOCK_NAME;
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // The folder is new, so the lock should be free; LOCK_NB turns a held one into an error
    // instead of a wait.
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) fs_util::throw_errno(errno, lock_path);
    Checkpoint row;
    row.session_id = turn_->session_id;
    row.project_root = turn_->root.string();
    row.snapshot_id = snapshot_id;
    row.created_at = now_ts();
    // The id lets a later undo recognise the project after its folder has moved.
    if (const auto current = project.project()) row.project_id = current->id;
    turn_->id = db_->add_checkpoint(row);
    turn_->snapshot_id = snapshot_id;
    // From here the lock lives as long as the turn. Up to this line a failure closes the
    // descriptor and so frees it.
    turn_->lock = std::move(lock);
}

// The row is written before the path is listed, so a failed write leaves the list as it was.
void Checkpoints::record(CheckpointFile file, bool listed) {
    file.checkpoint_id = turn_->id;
    db_->add_checkpoint_file(file);
    if (listed) turn_->files.push_back(file.path);
}

// Must run before the change. One request can save two paths: for "docs/l", a link to "src/a.txt",
// it keeps the link itself under "docs/l" and the file under "src/a.txt".
void Checkpoints::capture(const ProjectService& project, const std::string& rel_path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!turn_ || db_ == nullptr) return;
    fs::path resolved;
    std::string named;
    try {
        resolved = project.resolve(rel_path);
        // The path as named: its folder resolved, its last component kept, so
        // that a link there is seen as the link it is.
        auto parts = fs_util::split_components(trim_unicode(rel_path));
        // Absolute paths and names ending in "." get no separate named path; for these only the
        // resolved path is captured.
        if (!parts.empty() && parts.back() != "." && rel_path.find('/') != 0) {
            const std::string last = parts.back();
            parts.pop_back();
            std::string parent;
            for (const auto& p : parts) parent = join(parent, p);
            // The parent is resolved on its own, so links in the folders on the way are followed
            // while the last component is left as named.
            const std::string parent_rel = project.relative(project.resolve(parent));
            named = join(parent_rel == "." ? std::string() : parent_rel, last);
        }
    } catch (const std::exception&) {
        return;  // the change itself fails with the reason
    }
    const auto root = project.root();
    if (!root || *root != turn_->root) return;  // another project: not this turn's
    const std::string rel = project.relative(resolved);
    // The row is made here and not at the start of the turn, after the path has resolved and
    // proved to be in this turn's project.
    if (turn_->id == 0 && rel != ".") start_row(project);
    if (!named.empty() && named != rel) capture_one(*root, named, /*keep_link=*/true);
    if (rel == ".") return;
    // Folders the change will make on the way are the turn's as well: the
    // first missing one is noted as absent, and undo takes it away again.
    const auto parts = fs_util::split_components(rel);
    std::string above;
    // Stops short of the last component. For "a/b/c.txt" with only "a" present, "a/b" is noted as
    // absent, then the file itself below; undo removes the file first and the folder after it.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        above = join(above, parts[i]);
        if (state_at(*root, above).kind == EntryKind::NONE) {
            // Not listed, since the caller asked about the file and not about its folder. Deeper
            // missing folders need no note: close_row walks a folder that stands where nothing
            // was.
            capture_one(*root, above, /*keep_link=*/false, /*listed=*/false);
            break;
        }
    }
    capture_one(*root, rel, /*keep_link=*/false);
}

// Saves one path's state; a folder brings everything below it along.
void Checkpoints::capture_one(const fs::path& root, const std::string& rel, bool keep_link, bool listed) {
    // A path already captured in this turn keeps its first state.
    if (turn_->seen.count(rel) != 0) return;
    PathState state = state_at(root, rel);
    // Leaves before the path is marked as seen, so that it can still be captured in the ordinary
    // way.
    if (keep_link && state.kind != EntryKind::LINK) return;  // not a link: its target is captured instead
    if (state.kind == EntryKind::FOLDER) {
        capture_folder(root, rel);
        return;
    }
    // Marked before the work and unmarked if it fails, so that a repeated attempt saves the path
    // instead of passing over it.
    turn_->seen.insert(rel);
    try {
        CheckpointFile file;
        file.path = rel;
        file.kind = state.kind;
        file.existed = state.kind == EntryKind::FILE;
        file.size = state.size;
        file.link_target = state.link_target;
        // A file of exactly the limit is still copied. A larger one gets a row without a copy, and
        // preview reports it as not restorable.
        if (file.existed && file.size <= MAX_CAPTURE_BYTES) {
            // The copy comes before the row, so no row claims a copy whose writing failed.
            store_.save_copy(turn_->snapshot_id, rel, state.fd.get());
            file.saved = true;
        }
        record(std::move(file), listed);
    } catch (...) {
        turn_->seen.erase(rel);
        throw;
    }
}

// Goes through the folder twice: the first pass only counts, the second saves. What the turn
// captured earlier is skipped in both, because its first state is already kept.
void Checkpoints::capture_folder(const fs::path& root, const std::string& rel) {
    // Whole or not at all: what does not fit is refused before anything is saved.
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
    walk_folder(root, rel, [&](const std::string& path, const PathState& state) {
        if (turn_->seen.count(path) != 0) return true;
        ++entries;
        bytes += state.size;
        // Ends the count one past the limit, which is enough to refuse and spares the rest of a
        // huge tree.
        return entries <= MAX_FOLDER_ENTRIES;
    });
    // The folder itself is not counted, so exactly MAX_FOLDER_ENTRIES entries below it still fit.
    if (entries > MAX_FOLDER_ENTRIES || bytes > turn_->folder_bytes) {
        // Counted again for the message, because the walk above may have stopped early and leaves
        // out paths captured before.
        const fs_util::FolderSize size = fs_util::folder_size(root / rel);
        throw InvalidArgumentError(
            fs_util::printable(rel) + " holds " + std::to_string(size.files) + " files in " +
            std::to_string(size.folders) + " folders (" + byte_count_text(size.bytes) +
            "); undo can keep a folder of at most " + std::to_string(MAX_FOLDER_ENTRIES) + " entries and " +
            byte_count_text(turn_->folder_bytes) + " (the checkpoint size limit in Settings)");
    }
    // Holds just the paths this call marks, so a failure unmarks those and leaves earlier captures
    // of the turn in place.
    std::vector<std::string> added;
    try {
        const PathState top = state_at(root, rel);
        CheckpointFile folder;
        folder.path = rel;
        folder.kind = EntryKind::FOLDER;
        folder.mode = top.mode;
        turn_->seen.insert(rel);
        added.push_back(rel);
        record(folder, true);
        const UniqueFd root_fd = sandbox::open_root(root);
        walk_folder(root, rel, [&](const std::string& path, const PathState& state) {
            // An entry captured earlier in the turn keeps that state; it may have been edited
            // since, and saving it now would lose the original.
            if (!turn_->seen.insert(path).second) return true;
            added.push_back(path);
            CheckpointFile file;
            file.path = path;
            file.kind = state.kind;
            file.mode = state.mode;
            file.link_target = state.link_target;
            file.size = state.size;
            if (state.kind == EntryKind::FILE) {
                file.existed = true;
                // Opened again beneath the root: the walk went by path.
                const PathState opened = state_at(root_fd.get(), path);
                // Between the walk and this open the entry may have become something else. The
                // whole capture then fails, and the caller learns that the folder is not kept.
                if (opened.kind != EntryKind::FILE) throw StateError(fs_util::printable(path) + " changed while it was saved");
                // No limit per file applies here; the total checked above bounds the sum.
                store_.save_copy(turn_->snapshot_id, path, opened.fd.get());
                file.saved = true;
            }
            record(std::move(file), false);  // the folder stands for what is in it
            return true;
        });
    } catch (...) {
        for (const std::string& path : added) turn_->seen.erase(path);
        throw;
    }
}

// Gives the id and the listed paths of the closed turn, or nothing when there was no turn or it
// captured nothing.
std::optional<Checkpoints::ClosedTurn> Checkpoints::end_turn(const std::optional<std::string>& message_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_locked(message_id);
}

// The caller holds `mutex_`. The lock stays held while the row is being closed and goes with the
// local `turn` on return.
std::optional<Checkpoints::ClosedTurn> Checkpoints::close_locked(const std::optional<std::string>& message_id) {
    // Moved out first, so the turn is over for new captures even if closing it throws.
    std::unique_ptr<Turn> turn = std::move(turn_);
    if (!turn || turn->id == 0 || db_ == nullptr) return std::nullopt;
    if (db_->list_checkpoint_files(turn->id).empty()) {
        // Every change it began was refused: there is nothing to undo.
        store_.remove(turn->snapshot_id);
        db_->delete_checkpoint(turn->id);
        return std::nullopt;
    }
    Checkpoint row;
    // Only the three fields that close_row reads are filled in.
    row.id = turn->id;
    row.project_root = turn->root.string();
    row.snapshot_id = turn->snapshot_id;
    close_row(row, message_id, false);
    return ClosedTurn{turn->id, turn->files};
}

// Shared by the normal end of a turn and by recovery. It notes what stands now at each captured
// path, and undo later compares with that to see whether someone changed the path after the turn.
bool Checkpoints::close_row(const Checkpoint& row, const std::optional<std::string>& message_id, bool interrupted) {
    const fs::path root(row.project_root);
    std::vector<CheckpointFile> after;
    std::set<std::string> known;
    Json entries = Json::array();
    const auto note = [&](CheckpointFile file, const PathState& state) {
        file.after_exists = state.kind != EntryKind::NONE;
        file.after_size = state.size;
        file.after_digest = state.fingerprint();
        // Folders and links stay out of the manifest; their state is kept in the database rows
        // alone.
        if (file.kind == EntryKind::FILE || file.kind == EntryKind::NONE) {
            entries.push_back(Json{{"path", file.path}, {"existed", file.existed && file.saved}});
        }
        after.push_back(std::move(file));
    };
    const std::vector<CheckpointFile> before = db_->list_checkpoint_files(row.id);
    // Filled before the loop, so the walk below skips paths that have a row of their own. With
    // rows for "a" and "a/b.txt", "a/b.txt" is noted once, from its own row.
    for (const CheckpointFile& f : before) known.insert(f.path);
    for (const CheckpointFile& f : before) {
        const PathState state = state_at(root, f.path);
        // A folder the turn made where nothing was (a folder renamed there,
        // say): what is in it now is the turn's too.
        if (f.kind == EntryKind::NONE && state.kind == EntryKind::FOLDER) {
            walk_folder(root, f.path, [&](const std::string& path, const PathState&) {
                if (!known.insert(path).second) return true;
                CheckpointFile made;
                made.path = path;
                // Looked at again instead of using the walk's state, because the fingerprint needs
                // an open file.
                note(std::move(made), state_at(root, path));
                return true;
            });
        }
        note(f, state);
    }
    // The folder is also an ordinary snapshot of the turn's files.
    try {
        store_.write_manifest(row.snapshot_id, Json{{"id", row.snapshot_id},
                                                    {"root", row.project_root},
                                                    {"created_at", now_ts()},
                                                    {"entries", std::move(entries)}});
    } catch (const std::exception& e) {
        // Only logged: the turn is still closed without a manifest.
        log()->warn("checkpoint manifest not written: {}", e.what());
    }
    remove_lock(store_, row.snapshot_id);
    // Measured after the manifest is written so that it counts too; prune adds up this number.
    const auto bytes = static_cast<std::int64_t>(store_.disk_bytes(row.snapshot_id));
    return db_->close_checkpoint(row.id, message_id, bytes, after, interrupted);
}

// Without a session id it looks at open turns of all sessions. The result counts the turns closed
// here; those that had saved nothing are deleted and not counted.
int Checkpoints::recover_interrupted(const std::optional<std::string>& session_id) {
    if (db_ == nullptr) return 0;
    // Lets one recovery run at a time. `mutex_` is held just long enough to read the id of the
    // running turn, so captures do not wait for the scan.
    std::lock_guard<std::mutex> serial(recover_mutex_);
    std::int64_t own = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (turn_) own = turn_->id;
    }
    int recovered = 0;
    for (const Checkpoint& row : db_->list_open_checkpoints()) {
        // This object's own turn is recognised by its id, without touching its lock.
        if (row.id == own || (session_id && row.session_id != session_id)) continue;
        // Whoever holds the lock is still at work on the turn. One that is
        // gone left it free (or never made it: a checkpoint of an older build).
        const fs::path lock_path = store_.folder(row.snapshot_id) / LOCK_NAME;
        // Opened without O_CREAT: a missing lock file gives an invalid descriptor, which the next
        // line treats as free.
        const UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        // Does not wait for a busy lock. When it is free it is taken, and held for the rest of
        // this round, so that another program scanning at the same time passes the row by.
        if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
        try {
            if (db_->list_checkpoint_files(row.id).empty()) {
                // Cut off before it saved anything: nothing to undo.
                store_.remove(row.snapshot_id);
                db_->delete_checkpoint(row.id);
                continue;
            }
            if (close_row(row, last_reply_of_turn(*db_, row), true)) ++recovered;
        } catch (const std::exception& e) {
            // One turn that cannot be closed must not keep the others from being recovered.
            log()->warn("interrupted turn {} not closed: {}", row.id, e.what());
        }
    }
    return recovered;
}

namespace {

// A turn that has ended and has not been undone yet.
bool undoable(const Checkpoint& c) { return c.closed_at && !c.undone_at; }

}  // namespace

// Takes the first match, which is the latest turn because the list runs from newest to oldest.
// Turns still open or already undone are passed over.
std::optional<std::int64_t> Checkpoints::last_turn(const std::optional<std::string>& session_id) const {
    if (db_ == nullptr) return std::nullopt;
    for (const Checkpoint& c : db_->list_checkpoints(session_id)) {
        if (undoable(c)) return c.id;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Checkpoints::last_turn_in(const std::optional<std::string>& project_id,
                                                      const std::filesystem::path& root) const {
    if (db_ == nullptr) return std::nullopt;
    for (const Checkpoint& c : db_->list_checkpoints()) {
        // A stored project id decides alone, so a moved project still matches and another project
        // at the old path does not. The path counts only for checkpoints without an id.
        const bool ours = c.project_id ? c.project_id == project_id : c.project_root == root.string();
        if (undoable(c) && ours) return c.id;
    }
    return std::nullopt;
}

// Works out what undo would do and changes nothing on disk. Undo calls it as well, so what the
// user is shown and what is carried out follow the same rules.
UndoPlan Checkpoints::preview(std::int64_t id, const ProjectService& project) const {
    if (db_ == nullptr) throw StateError("Undo needs the history database.");
    const std::optional<Checkpoint> checkpoint = db_->get_checkpoint(id);
    // The row alone is not enough: without the snapshot folder there is no content to put back.
    if (!checkpoint || !store_.exists(checkpoint->snapshot_id)) {
        throw NotFoundError("The saved state of this turn is no longer stored.");
    }
    const auto root = project.root();
    const auto open = project.project();
    // The same project is the same folder, or the folder it has moved to.
    const bool same_project = root && (root->string() == checkpoint->project_root ||
                                       (checkpoint->project_id && open && open->id == *checkpoint->project_id));
    if (!same_project) {
        throw InvalidArgumentError("This turn changed files in " + checkpoint->project_root +
                                   ", which is not the open project.");
    }
    UndoPlan plan;
    plan.checkpoint = *checkpoint;
    plan.root = *root;
    const UniqueFd root_fd = sandbox::open_root(*root);
    // The paths of this turn, collected for the search for later turns below.
    std::set<std::string> paths;
    for (const CheckpointFile& f : db_->list_checkpoint_files(id)) {
        paths.insert(f.path);
        UndoFile item;
        item.path = f.path;
        item.kind = f.kind;
        item.mode = f.mode;
        item.link_target = f.link_target;
        // Every look and every change goes beneath the root and follows no link.
        const PathState current = state_at(root_fd.get(), f.path);
        // If the turn left a.txt with one digest and the user edited it since, the digests differ
        // and undo keeps the file unless told to overwrite it.
        item.changed_after = current.fingerprint() != (f.after_exists.value_or(false) ? f.after_digest : "");
        if (current.kind == EntryKind::FILE) item.current_text = read_capped(current.fd.get());
        switch (f.kind) {
        case EntryKind::NONE:
            // Nothing stood here before the turn, so whatever is here now goes.
            item.action = current.kind == EntryKind::NONE ? UndoAction::NONE : UndoAction::REMOVE;
            break;
        case EntryKind::FILE: {
            const UniqueFd saved = f.saved ? store_.open_copy(checkpoint->snapshot_id, f.path) : UniqueFd();
            // The action stays RESTORE to show what would be needed; undo checks `restorable`
            // first and reports NOT_SAVED.
            if (!saved.valid()) {
                item.restorable = false;
                item.action = UndoAction::RESTORE;
                item.note = f.size > MAX_CAPTURE_BYTES ? "over 20 MB, not saved" : "its saved copy is missing";
                break;
            }
            // Moves the position of the copy's descriptor. The comparison below reads by offset
            // and is not affected.
            item.before_text = read_capped(saved.get());
            if (current.kind == EntryKind::NONE) {
                item.action = UndoAction::RECREATE;
            } else if (current.kind == EntryKind::FILE && same_content(current.fd.get(), saved.get())) {
                item.action = UndoAction::NONE;
            } else {
                item.action = UndoAction::RESTORE;
            }
            break;
        }
        case EntryKind::FOLDER:
            // A folder that is still there counts as in place whatever it holds, since its
            // captured entries have rows of their own.
            item.action = current.kind == EntryKind::FOLDER ? UndoAction::NONE
                          : current.kind == EntryKind::NONE ? UndoAction::RECREATE
                                                            : UndoAction::RESTORE;
            break;
        case EntryKind::LINK:
            // A link that now points elsewhere is put back; where it points is all that is
            // compared.
            item.action = current.kind == EntryKind::LINK && current.link_target == f.link_target ? UndoAction::NONE
                          : current.kind == EntryKind::NONE                                      ? UndoAction::RECREATE
                                                                                                 : UndoAction::RESTORE;
            break;
        }
        // Someone may have put the old content back by hand. The digest then differs from the end
        // of the turn, but there is nothing left to do and so nothing to warn about.
        if (item.action == UndoAction::NONE) item.changed_after = false;
        plan.files.push_back(std::move(item));
    }
    // The same rule as for the open project above: the same folder, or the same project id after a
    // move.
    const auto same_as_this = [&](const Checkpoint& other) {
        return other.project_root == checkpoint->project_root ||
               (other.project_id && checkpoint->project_id && *other.project_id == *checkpoint->project_id);
    };
    // Finds closed turns after this one that are not undone and touched a path of this one;
    // undoing this turn may reach into their work.
    for (const Checkpoint& later : db_->list_checkpoints()) {
        if (later.id <= id || later.undone_at || !later.closed_at || !same_as_this(later)) continue;
        for (const CheckpointFile& f : db_->list_checkpoint_files(later.id)) {
            if (paths.count(f.path) != 0) {
                plan.later_turns.push_back(later.id);
                // One shared path is enough, and stopping here lists each turn once.
                break;
            }
        }
    }
    return plan;
}

namespace {

// The folder of `rel` below the root, opened (and made, when `create`), and
// the last component's name.
UniqueFd open_parent_of(int root_fd, const fs::path& root, const std::string& rel, bool create, std::string& name) {
    // `rel` must name something below the root; for "." there would be no last part to take.
    auto parts = parts_of(rel);
    name = parts.back();
    parts.pop_back();
    UniqueFd dir = sandbox::open_dir(root_fd, parts, create);
    if (!dir.valid()) fs_util::throw_errno(errno, root / rel);
    return dir;
}

// Takes away a file or link standing where something else must come back.
void clear_for(int dir_fd, const std::string& name, const fs::path& shown) {
    struct stat st {};
    // A folder is left alone: it either serves as it is or makes the step that follows fail.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
    // An entry that vanished meanwhile is as good as removed.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) fs_util::throw_errno(errno, shown);
}

}  // namespace

std::vector<UndoOutcome> Checkpoints::undo(std::int64_t id, const ProjectService& project,
                                           const std::set<std::string>& overwrite) {
    // Planned anew at this moment, so changes made after an earlier preview was shown are still
    // noticed.
    const UndoPlan plan = preview(id, project);
    const fs::path& root = plan.root;
    const UniqueFd root_fd = sandbox::open_root(root);
    // Keyed by path, so that a retry or a failed mode change replaces the earlier outcome of the
    // same path.
    std::map<std::string, UndoOutcome> outcomes;
    std::vector<const UndoFile*> folders;   // come back first, shallow before deep
    std::vector<const UndoFile*> writes;    // files and links
    std::vector<const UndoFile*> removals;  // deep before shallow
    for (const UndoFile& f : plan.files) {
        // The order of these tests matters: a path with nothing to do is not reported as kept, and
        // a file without a copy is not restorable even when the caller asked to overwrite it.
        if (f.action == UndoAction::NONE) {
            outcomes[f.path] = {f.path, UndoStatus::UNCHANGED, ""};
        } else if (!f.restorable) {
            outcomes[f.path] = {f.path, UndoStatus::NOT_SAVED, f.note};
        } else if (f.changed_after && overwrite.count(f.path) == 0) {
            outcomes[f.path] = {f.path, UndoStatus::KEPT_CHANGED, ""};
        } else if (f.action == UndoAction::REMOVE) {
            removals.push_back(&f);
        } else {
            (f.kind == EntryKind::FOLDER ? folders : writes).push_back(&f);
        }
    }
    const auto by_depth = [](const UndoFile* a, const UndoFile* b) { return depth_of(a->path) < depth_of(b->path); };
    std::stable_sort(folders.begin(), folders.end(), by_depth);
    // The arguments are swapped to put the deepest first: "a/b/c.txt", then "a/b", then "a". A
    // folder can be removed only when it is empty. Paths of equal depth keep the plan's order.
    std::stable_sort(removals.begin(), removals.end(), [&](const UndoFile* a, const UndoFile* b) { return by_depth(b, a); });

    // Brings one entry back and makes missing folders on the way. It throws on failure, and `run`
    // turns that into an outcome.
    const auto put_back = [&](const UndoFile& f) {
        std::string name;
        const UniqueFd dir = open_parent_of(root_fd.get(), root, f.path, true, name);
        const fs::path shown = root / f.path;
        if (f.kind == EntryKind::FOLDER) {
            // mkdir fails on a name held by a file or link, so that entry goes first.
            clear_for(dir.get(), name, shown);
            // Its own mode comes last: a folder without write permission must first be filled.
            if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) fs_util::throw_errno(errno, shown);
        } else if (f.kind == EntryKind::LINK) {
            // Made under a fresh name and renamed into place, as files are.
            for (int attempt = 0;; ++attempt) {
                // The two dots, the 12 characters of the id and ".tmp" take 18 bytes. With a
                // NAME_MAX of 255, up to 237 bytes of the name remain, so the temporary name still
                // fits.
                const std::string temp = "." + name.substr(0, NAME_MAX - 18) + "." + new_id().substr(0, 12) + ".tmp";
                if (::symlinkat(f.link_target.c_str(), dir.get(), temp.c_str()) == 0) {
                    // Renaming replaces a file or link at the name in one step, so there is no
                    // moment at which the name is missing.
                    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
                        // Kept because the unlink that follows may overwrite errno.
                        const int err = errno;
                        ::unlinkat(dir.get(), temp.c_str(), 0);
                        fs_util::throw_errno(err, shown);
                    }
                    break;
                }
                // Only a name already taken is worth another id. Attempts 0 to 9 are made, ten in
                // all, before the error is passed on.
                if (errno != EEXIST || attempt > 8) fs_util::throw_errno(errno, shown);
            }
        } else {
            const UniqueFd source = store_.open_copy(plan.checkpoint.snapshot_id, f.path);
            // The copy was there when the plan was made, but it may have been deleted since.
            if (!source.valid()) throw NotFoundError("saved copy missing");
            fs_util::copy_file_into(source.get(), dir.get(), name, shown, /*unnamed_temp=*/true);
        }
    };
    // Removes one file, link or empty folder. An entry that is already gone counts as removed.
    const auto take_away = [&](const UndoFile& f) {
        std::string name;
        const UniqueFd dir = open_parent_of(root_fd.get(), root, f.path, false, name);
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        // A folder needs AT_REMOVEDIR, which refuses one that still has entries. Nothing is
        // deleted recursively, so files the turn did not make survive.
        if (::unlinkat(dir.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) {
            return;
        }
        // Both codes mean that the folder is not empty; which one comes depends on the file
        // system.
        if (errno == ENOTEMPTY || errno == EEXIST) throw OsError("holds files the turn did not make", errno);
        fs_util::throw_errno(errno, root / f.path);
    };
    std::vector<const UndoFile*> failed;
    // Runs one step and turns its exception into an outcome, so one failing path does not stop the
    // others.
    const auto run = [&](const UndoFile* f, const std::function<void(const UndoFile&)>& step, UndoStatus done,
                         bool retry_later) {
        try {
            step(*f);
            outcomes[f->path] = {f->path, done, ""};
        } catch (const OsError& e) {
            // A folder that keeps files the turn did not make stays, like a file changed after the turn.
            if (f->action == UndoAction::REMOVE && (e.code() == ENOTEMPTY || e.code() == EEXIST)) {
                outcomes[f->path] = {f->path, UndoStatus::KEPT_CHANGED, ""};
                return;
            }
            // Queued for the second pass; the FAILED noted below stands until that pass replaces
            // it.
            if (retry_later) failed.push_back(f);
            outcomes[f->path] = {f->path, UndoStatus::FAILED, e.what()};
        } catch (const std::exception& e) {
            if (retry_later) failed.push_back(f);
            outcomes[f->path] = {f->path, UndoStatus::FAILED, e.what()};
        }
    };
    // Content comes back before anything is removed: undoing a rename puts the
    // old name back first, so a crash in between never leaves the data only here.
    for (const UndoFile* f : folders) run(f, put_back, UndoStatus::RESTORED, true);
    // Files and links follow the folders, which at this point exist with mode 0700 and can be
    // written into.
    for (const UndoFile* f : writes) run(f, put_back, UndoStatus::RESTORED, true);
    for (const UndoFile* f : removals) run(f, take_away, UndoStatus::REMOVED, false);
    // What stood in the way (a folder the turn made where a file was) is gone now.
    const std::vector<const UndoFile*> again = std::move(failed);
    // One more try, in the same order as before. A failure now is final, since nothing is queued
    // again.
    for (const UndoFile* f : again) run(f, put_back, UndoStatus::RESTORED, false);
    // Runs from deep to shallow: once a parent has lost its search permission, the folders inside
    // it could no longer be reached to set theirs.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const UndoFile& f = **it;
        // Folders that did not come back are passed over, and so are those without a stored mode,
        // which stay at 0700.
        if (outcomes[f.path].status != UndoStatus::RESTORED || f.mode == 0) continue;
        std::string name;
        const UniqueFd dir = open_parent_of(root_fd.get(), root, f.path, false, name);
        if (::fchmodat(dir.get(), name.c_str(), f.mode, 0) != 0) {
            // The folder is back, but with the wrong permissions, so RESTORED is replaced.
            outcomes[f.path] = {f.path, UndoStatus::FAILED, os_error_text(errno, (root / f.path).string())};
        }
    }
    // Reported in the order the turn changed the paths.
    std::vector<UndoOutcome> ordered;
    for (const UndoFile& f : plan.files) ordered.push_back(outcomes[f.path]);
    // Kept or failed paths leave the turn open to another undo, and last_turn will offer it again.
    // A path without a saved copy does not hold the turn back, as a second try could not restore
    // it either.
    const bool complete = std::none_of(ordered.begin(), ordered.end(), [](const UndoOutcome& o) {
        return o.status == UndoStatus::KEPT_CHANGED || o.status == UndoStatus::FAILED;
    });
    if (complete && db_ != nullptr) db_->mark_checkpoint_undone(id);
    return ordered;
}

// With a limit of 100 and turns of 60, 50 and 10, newest first, the 60 is kept; the 50 would make
// 110, so it goes, and the 10 goes too although it would fit.
Checkpoints::PruneResult Checkpoints::prune(std::int64_t max_bytes, double max_age_seconds, double now) {
    PruneResult result;
    if (db_ == nullptr) return result;
    // Newest first: the newest are kept while they fit, and once one does
    // not, it and everything older goes.
    bool full = false;
    for (const Checkpoint& c : db_->list_checkpoints()) {
        if (!c.closed_at) continue;  // a turn still running, here or elsewhere
        // Once set, `full` stays set. A total of exactly `max_bytes` still fits.
        full = full || now - c.created_at > max_age_seconds || result.bytes_kept + c.bytes > max_bytes;
        if (!full) {
            result.bytes_kept += c.bytes;
            continue;
        }
        try {
            // The files go before the row, so if this fails the row is still there for the next
            // pruning to try again.
            store_.remove(c.snapshot_id);
            db_->delete_checkpoint(c.id);
            ++result.removed;
        } catch (const std::exception& e) {
            // A turn that could not be removed is not counted, and the older ones are still tried.
            log()->warn("pruning checkpoint {} failed: {}", c.id, e.what());
        }
    }
    return result;
}

// Turns the settings into bytes and seconds: 500 MB is 524288000 bytes, 30 days are 2592000
// seconds.
void Checkpoints::prune(const Settings& limits) noexcept {
    try {
        prune(limits.checkpoint_max_mb * 1024 * 1024, static_cast<double>(limits.checkpoint_max_days) * 86400.0,
              now_ts());
    } catch (const std::exception& e) {
        // Caught here because an exception leaving a noexcept function would end the program.
        log()->warn("pruning checkpoints failed: {}", e.what());
    }
}

}  // namespace brenvik
