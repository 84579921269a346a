#include "agent/checkpoints.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/read_file.h"
#include "core/records.h"
#include "workspace/fs_util.h"
#include "workspace/project_service.h"
#include "workspace/sandbox.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.agent.checkpoints");
    return instance;
}

std::vector<std::string> parts_of(const std::string& rel) {
    return rel == "." ? std::vector<std::string>() : fs_util::split_components(rel);
}

// A regular file below the root, opened for reading without leaving it;
// invalid when there is none (a folder counts as none).
UniqueFd open_file(const fs::path& root, const std::string& rel, struct stat& st) {
    const UniqueFd root_fd = sandbox::open_root(root);
    UniqueFd fd = sandbox::open_beneath(root_fd.get(), parts_of(rel), O_RDONLY | O_NONBLOCK);
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

// FNV-1a over the whole file; a file too large to save is told apart by
// its size and modification time instead.
std::string digest_of(int fd, const struct stat& st) {
    char text[64];
    if (st.st_size > Checkpoints::MAX_CAPTURE_BYTES) {
        std::snprintf(text, sizeof text, "t%" PRId64 ".%09ld", static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      st.st_mtim.tv_nsec);
        return text;
    }
    std::uint64_t hash = 1469598103934665603ULL;
    char buf[1 << 16];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            hash ^= static_cast<unsigned char>(buf[i]);
            hash *= 1099511628211ULL;
        }
        offset += n;
    }
    std::snprintf(text, sizeof text, "%016" PRIx64, hash);
    return text;
}

struct FileState {
    bool exists = false;
    std::int64_t size = 0;
    std::string digest;
};

FileState state_of(const fs::path& root, const std::string& rel) {
    struct stat st {};
    const UniqueFd fd = open_file(root, rel, st);
    if (!fd.valid()) return {};
    return {true, static_cast<std::int64_t>(st.st_size), digest_of(fd.get(), st)};
}

std::string read_capped(int fd) {
    std::string out;
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) read_prefix_fd(fd, Checkpoints::MAX_PREVIEW_BYTES, out);
    return out;
}

bool same_content(int a, int b) {
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
    return digest_of(a, sa) == digest_of(b, sb);
}

}  // namespace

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

Checkpoints::Checkpoints(Database* db, fs::path store_dir) : db_(db), store_(std::move(store_dir)) {}

void Checkpoints::begin_turn(const std::optional<std::string>& session_id, const fs::path& root) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (turn_) close_locked(std::nullopt);
    Turn turn;
    turn.session_id = session_id;
    turn.root = root;
    turn_ = std::move(turn);
}

void Checkpoints::capture(const ProjectService& project, const std::string& rel_path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!turn_ || db_ == nullptr) return;
    fs::path resolved;
    try {
        resolved = project.resolve(rel_path);
    } catch (const std::exception&) {
        return;  // the change itself fails with the reason
    }
    const auto root = project.root();
    if (!root || *root != turn_->root) return;  // another project: not this turn's
    const std::string rel = project.relative(resolved);
    if (rel == "." || !turn_->seen.insert(rel).second) return;
    try {
        if (turn_->id == 0) {
            fs_util::make_dirs(store_.dir());
            turn_->snapshot_id = store_.create();
            Checkpoint row;
            row.session_id = turn_->session_id;
            row.project_root = turn_->root.string();
            row.snapshot_id = turn_->snapshot_id;
            row.created_at = now_ts();
            turn_->id = db_->add_checkpoint(row);
        }
        struct stat st {};
        const UniqueFd fd = open_file(turn_->root, rel, st);
        CheckpointFile file;
        file.checkpoint_id = turn_->id;
        file.path = rel;
        file.existed = fd.valid();
        file.size = fd.valid() ? static_cast<std::int64_t>(st.st_size) : 0;
        if (fd.valid() && file.size <= MAX_CAPTURE_BYTES) {
            store_.save_copy(turn_->snapshot_id, rel, fd.get());
            file.saved = true;
        }
        db_->add_checkpoint_file(file);
        turn_->files.push_back(rel);
    } catch (...) {
        turn_->seen.erase(rel);
        throw;
    }
}

std::optional<Checkpoints::ClosedTurn> Checkpoints::end_turn(const std::optional<std::string>& message_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_locked(message_id);
}

std::optional<Checkpoints::ClosedTurn> Checkpoints::close_locked(const std::optional<std::string>& message_id) {
    std::optional<Turn> turn = std::move(turn_);
    turn_.reset();
    if (!turn || turn->id == 0 || db_ == nullptr) return std::nullopt;
    std::vector<CheckpointFile> after;
    Json entries = Json::array();
    for (const CheckpointFile& before : db_->list_checkpoint_files(turn->id)) {
        CheckpointFile file = before;
        const FileState state = state_of(turn->root, file.path);
        file.after_exists = state.exists;
        file.after_size = state.size;
        file.after_digest = state.digest;
        after.push_back(file);
        entries.push_back(Json{{"path", file.path}, {"existed", file.existed && file.saved}});
    }
    // The folder is also an ordinary snapshot of the turn's files.
    try {
        store_.write_manifest(turn->snapshot_id, Json{{"id", turn->snapshot_id},
                                                      {"root", turn->root.string()},
                                                      {"created_at", now_ts()},
                                                      {"entries", std::move(entries)}});
    } catch (const std::exception& e) {
        log()->warn("checkpoint manifest not written: {}", e.what());
    }
    const auto bytes = static_cast<std::int64_t>(store_.disk_bytes(turn->snapshot_id));
    db_->close_checkpoint(turn->id, message_id, bytes, after);
    return ClosedTurn{turn->id, turn->files};
}

namespace {

// A turn that has ended and has not been undone yet.
bool undoable(const Checkpoint& c) { return c.closed_at && !c.undone_at; }

}  // namespace

std::optional<std::int64_t> Checkpoints::last_turn(const std::optional<std::string>& session_id) const {
    if (db_ == nullptr) return std::nullopt;
    for (const Checkpoint& c : db_->list_checkpoints(session_id)) {
        if (undoable(c)) return c.id;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Checkpoints::last_turn_in(const std::filesystem::path& root) const {
    if (db_ == nullptr) return std::nullopt;
    for (const Checkpoint& c : db_->list_checkpoints()) {
        if (undoable(c) && c.project_root == root.string()) return c.id;
    }
    return std::nullopt;
}

UndoPlan Checkpoints::preview(std::int64_t id, const ProjectService& project) const {
    if (db_ == nullptr) throw StateError("Undo needs the history database.");
    const std::optional<Checkpoint> checkpoint = db_->get_checkpoint(id);
    if (!checkpoint || !store_.exists(checkpoint->snapshot_id)) {
        throw NotFoundError("The saved state of this turn is no longer stored.");
    }
    const auto root = project.root();
    if (!root || root->string() != checkpoint->project_root) {
        throw InvalidArgumentError("This turn changed files in " + checkpoint->project_root +
                                   ", which is not the open project.");
    }
    UndoPlan plan;
    plan.checkpoint = *checkpoint;
    std::set<std::string> paths;
    for (const CheckpointFile& f : db_->list_checkpoint_files(id)) {
        paths.insert(f.path);
        UndoFile item;
        item.path = f.path;
        project.resolve(f.path);  // still inside the sandbox
        struct stat st {};
        const UniqueFd current = open_file(*root, f.path, st);
        const UniqueFd saved = f.saved ? store_.open_copy(checkpoint->snapshot_id, f.path) : UniqueFd();
        if (current.valid()) {
            const FileState now{true, static_cast<std::int64_t>(st.st_size), digest_of(current.get(), st)};
            item.changed_after = !f.after_exists.value_or(false) || now.size != f.after_size ||
                                 now.digest != f.after_digest;
            item.current_text = read_capped(current.get());
        } else {
            item.changed_after = f.after_exists.value_or(false);
        }
        if (!f.existed) {
            item.action = current.valid() ? UndoAction::REMOVE : UndoAction::NONE;
        } else if (!saved.valid()) {
            item.restorable = false;
            item.action = UndoAction::RESTORE;
            item.note = f.size > MAX_CAPTURE_BYTES ? "over 20 MB, not saved" : "its saved copy is missing";
        } else {
            item.before_text = read_capped(saved.get());
            if (!current.valid()) {
                item.action = UndoAction::RECREATE;
            } else {
                item.action = same_content(current.get(), saved.get()) ? UndoAction::NONE : UndoAction::RESTORE;
            }
        }
        if (item.action == UndoAction::NONE) item.changed_after = false;
        plan.files.push_back(std::move(item));
    }
    for (const Checkpoint& later : db_->list_checkpoints()) {
        if (later.id <= id || later.undone_at || !later.closed_at || later.project_root != checkpoint->project_root) {
            continue;
        }
        for (const CheckpointFile& f : db_->list_checkpoint_files(later.id)) {
            if (paths.count(f.path) != 0) {
                plan.later_turns.push_back(later.id);
                break;
            }
        }
    }
    return plan;
}

std::vector<UndoOutcome> Checkpoints::undo(std::int64_t id, const ProjectService& project,
                                           const std::set<std::string>& overwrite) {
    const UndoPlan plan = preview(id, project);
    const fs::path root = fs::path(plan.checkpoint.project_root);
    std::vector<UndoOutcome> outcomes;
    std::vector<const UndoFile*> writes;
    std::vector<const UndoFile*> removals;
    for (const UndoFile& f : plan.files) {
        if (f.action == UndoAction::NONE) {
            outcomes.push_back({f.path, UndoStatus::UNCHANGED, ""});
        } else if (!f.restorable) {
            outcomes.push_back({f.path, UndoStatus::NOT_SAVED, f.note});
        } else if (f.changed_after && overwrite.count(f.path) == 0) {
            outcomes.push_back({f.path, UndoStatus::KEPT_CHANGED, ""});
        } else {
            (f.action == UndoAction::REMOVE ? removals : writes).push_back(&f);
        }
    }
    // Content comes back before anything is removed: undoing a rename puts the
    // old name back first, so a crash in between never leaves the data only here.
    for (const UndoFile* f : writes) {
        try {
            const UniqueFd source = store_.open_copy(plan.checkpoint.snapshot_id, f->path);
            if (!source.valid()) throw NotFoundError("saved copy missing");
            auto parts = parts_of(f->path);
            const std::string name = parts.back();
            parts.pop_back();
            const UniqueFd root_fd = sandbox::open_root(root);
            const UniqueFd dir = sandbox::open_dir(root_fd.get(), parts, true);
            if (!dir.valid()) fs_util::throw_errno(errno, root / f->path);
            fs_util::copy_file_into(source.get(), dir.get(), name, root / f->path, /*unnamed_temp=*/true);
            outcomes.push_back({f->path, UndoStatus::RESTORED, ""});
        } catch (const std::exception& e) {
            outcomes.push_back({f->path, UndoStatus::FAILED, e.what()});
        }
    }
    for (const UndoFile* f : removals) {
        try {
            auto parts = parts_of(f->path);
            const std::string name = parts.back();
            parts.pop_back();
            const UniqueFd root_fd = sandbox::open_root(root);
            const UniqueFd dir = sandbox::open_dir(root_fd.get(), parts, false);
            if (!dir.valid() || (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)) {
                fs_util::throw_errno(errno, root / f->path);
            }
            outcomes.push_back({f->path, UndoStatus::REMOVED, ""});
        } catch (const std::exception& e) {
            outcomes.push_back({f->path, UndoStatus::FAILED, e.what()});
        }
    }
    // Reported in the order the turn changed the files.
    std::map<std::string, std::size_t> order;
    for (const UndoFile& f : plan.files) order.emplace(f.path, order.size());
    std::stable_sort(outcomes.begin(), outcomes.end(),
                     [&](const UndoOutcome& a, const UndoOutcome& b) { return order[a.path] < order[b.path]; });
    const bool complete = std::none_of(outcomes.begin(), outcomes.end(), [](const UndoOutcome& o) {
        return o.status == UndoStatus::KEPT_CHANGED || o.status == UndoStatus::FAILED;
    });
    if (complete && db_ != nullptr) db_->mark_checkpoint_undone(id);
    return outcomes;
}

Checkpoints::PruneResult Checkpoints::prune(std::int64_t max_bytes, double max_age_seconds, double now) {
    PruneResult result;
    if (db_ == nullptr) return result;
    std::int64_t open_id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (turn_) open_id = turn_->id;
    }
    // Newest first: the newest are kept while they fit, and once one does
    // not, it and everything older goes.
    bool full = false;
    for (const Checkpoint& c : db_->list_checkpoints()) {
        if (c.id == open_id) continue;
        full = full || now - c.created_at > max_age_seconds || result.bytes_kept + c.bytes > max_bytes;
        if (!full) {
            result.bytes_kept += c.bytes;
            continue;
        }
        try {
            store_.remove(c.snapshot_id);
            db_->delete_checkpoint(c.id);
            ++result.removed;
        } catch (const std::exception& e) {
            log()->warn("pruning checkpoint {} failed: {}", c.id, e.what());
        }
    }
    return result;
}

}  // namespace brenvik
