#pragma once
// The application's store: one SQLite file holding projects, chat sessions,
// messages, the tool-call log, remembered command approvals, the keyword
// index of project files, what was learned about model servers and a small
// key/value settings table.
//
// One connection serves every thread. Each operation runs its statements
// under one re-entrant lock; each write is its own transaction and is durable
// when the call returns. Every failure of an operation is a DatabaseError.

#include "core/json.h"
#include "core/records.h"
#include "db/database_error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brenvik {

namespace detail {
struct Rows;  // database_p.h
}

inline constexpr int SCHEMA_VERSION = 7;

// One named field for update_session. `value` is stored as given: a string,
// a number, null, or (for "metadata") a map written as its JSON text. An
// AutonomyLevel is stored as its value text.
struct SessionField {
    SessionField(std::string field_name, Json field_value)
        : name(std::move(field_name)), value(std::move(field_value)) {}
    SessionField(std::string field_name, const char* text) : name(std::move(field_name)), value(text) {}
    SessionField(std::string field_name, std::string text) : name(std::move(field_name)), value(std::move(text)) {}
    SessionField(std::string field_name, std::nullptr_t) : name(std::move(field_name)), value(nullptr) {}
    SessionField(std::string field_name, AutonomyLevel level) : name(std::move(field_name)), value(brenvik::value(level)) {}
    SessionField(std::string field_name, const std::optional<std::string>& text)
        : name(std::move(field_name)), value(text ? Json(*text) : Json(nullptr)) {}

    std::string name;
    Json value;
};

// An entry of upsert_file_index_many that could not be stored.
struct FileIndexFailure {
    std::size_t index = 0;  // position in the given list
    std::string path;
    int code = 0;  // SQLite extended result code
    std::string error;
};

// What a scan compares to tell whether a file changed since it was indexed:
// the size and mtime of every stored entry of a project. The paths share one
// buffer, since a large project has tens of thousands of them.
struct FileIndexStamps {
    struct Stamp {
        std::size_t path_at = 0;  // in `paths`
        std::size_t path_size = 0;
        std::int64_t size = 0;
        double mtime = 0.0;
    };
    std::string paths;
    std::vector<Stamp> stamps;

    std::string_view path(const Stamp& stamp) const { return {paths.data() + stamp.path_at, stamp.path_size}; }
};

// A file the full-text index ranks for a query; a lower score is better
// (SQLite's bm25 is negative, growing with relevance).
struct RankedFileEntry {
    std::string path;
    std::string language;
    std::vector<std::string> symbols;
    std::string summary;
    double score = 0.0;
    bool named = false;  // the request named this file (set by the indexer)
};

// Column weights of the ranking: a word in a file's path or among its
// symbols says more about what the file is than one in its text.
struct RankWeights {
    double path = 6.0;
    double symbols = 4.0;
    double body = 1.0;
};

// One agent turn's record of the files it changed. The saved copies live
// in the snapshot store under `snapshot_id`.
struct Checkpoint {
    std::int64_t id = 0;  // assigned when stored; grows, never reused
    std::optional<std::string> session_id;
    std::string project_root;  // where the project was during the turn
    std::string snapshot_id;
    std::optional<std::string> message_id;  // the turn's final assistant message
    double created_at = 0.0;
    std::optional<double> closed_at;  // set when the turn ended
    std::optional<double> undone_at;
    std::int64_t bytes = 0;  // disk space of the saved copies
    std::optional<std::string> project_id;  // follows the project when its folder moves
    // Closed after the program running the turn had stopped without ending it.
    bool interrupted = false;
};

// Something learned about a model server by asking it (the context window
// it serves, say): one value per endpoint, model and fact name, with the
// time it was learned. The value's form belongs to whoever stores it.
struct ServerFact {
    std::string endpoint;
    std::string model;
    std::string name;
    std::string value;
    double learned_at = 0.0;  // seconds since the epoch; 0 when stored means now
};

// How long a learned server fact is trusted: servers are reconfigured now
// and then, and asking again costs one probe a week.
inline constexpr double SERVER_FACT_MAX_AGE = 7 * 24 * 3600.0;

// What stood at a path of a checkpoint.
enum class EntryKind { NONE, FILE, FOLDER, LINK };

// One path of a checkpoint: its state before the turn first changed it and,
// once the turn has ended, its state after the turn.
struct CheckpointFile {
    std::int64_t checkpoint_id = 0;
    std::string path;          // project-relative, as the tool named it
    bool existed = false;      // a regular file stood there before the turn
    bool saved = false;        // its copy is in the store (false: too large or absent)
    std::int64_t size = 0;     // bytes before the turn
    std::optional<bool> after_exists;  // unset until the turn ended
    std::int64_t after_size = 0;
    std::string after_digest;  // fingerprint of the state after the turn ("" when absent)
    EntryKind kind = EntryKind::NONE;  // before the turn; FILE exactly when `existed`
    std::uint32_t mode = 0;            // permission bits of a folder before the turn
    std::string link_target;           // what a link pointed to before the turn
};

class Database {
public:
    // Opens (creating when needed) the file at `path`, or a private in-memory
    // database for ":memory:". Creates missing parent directories, switches
    // to write-ahead logging, enables foreign keys, waits up to 5 seconds for
    // other processes' locks, and creates the schema.
    explicit Database(const std::filesystem::path& path);
    ~Database();

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Commits anything pending, then closes the connection (closed even when
    // the commit fails; the commit error is raised afterwards). Closing twice
    // is harmless; every other operation after close fails.
    void close();
    bool is_closed() const;
    const std::filesystem::path& path() const { return path_; }

    // Settings table.
    std::optional<std::string> get_setting(const std::string& key,
                                           const std::optional<std::string>& default_value = std::nullopt);
    void set_setting(const std::string& key, const std::optional<std::string>& value);
    Json get_setting_json(const std::string& key, const Json& default_value = nullptr);
    void set_setting_json(const std::string& key, const Json& value);

    // Projects.
    Project upsert_project(const Project& project);
    std::vector<Project> list_projects(std::int64_t limit = 100);
    std::optional<Project> get_project(const std::string& project_id);
    std::optional<Project> get_project_by_path(const std::string& root_path);
    void delete_project(const std::string& project_id);
    // The project's folder moved: its row (id, chats, checkpoints) now names
    // `root_path`.
    void relocate_project(const std::string& project_id, const std::string& root_path);

    // Sessions.
    Session create_session(const Session& session = Session{});
    std::vector<Session> list_sessions(const std::optional<std::string>& project_id = std::nullopt,
                                       std::int64_t limit = 200);
    std::optional<Session> get_session(const std::string& session_id);
    // Sets the known fields (model, title, metadata, project_id, updated_at,
    // autonomy_level) in the order given, ignoring other names; updated_at is
    // set to now unless given. No fields: nothing happens.
    void update_session(const std::string& session_id, const std::vector<SessionField>& fields);
    void touch_session(const std::string& session_id);
    void delete_session(const std::string& session_id);

    // Messages.
    Message add_message(const Message& message);
    std::vector<Message> list_messages(const std::string& session_id, std::int64_t limit = 1000);
    // The newest `limit` messages of the session, oldest first.
    std::vector<Message> latest_messages(const std::string& session_id, std::int64_t limit);
    // The message's row number (grows with each stored message).
    std::optional<std::int64_t> message_number(const std::string& message_id);
    void delete_messages(const std::string& session_id);

    // Tool calls.
    ToolCall log_tool_call(const ToolCall& tool_call);
    std::vector<ToolCall> list_tool_calls(const std::string& session_id, std::int64_t limit = 500);

    // Command approvals.
    CommandApproval add_command_approval(const CommandApproval& approval);
    std::vector<CommandApproval> list_command_approvals(const std::optional<std::string>& project_id = std::nullopt,
                                                        bool only_always = false);
    // A null project matches only approvals stored without a project.
    bool find_always_allow(const std::string& category, const std::optional<std::string>& project_id = std::nullopt);
    // The standing allows (rows with `always` and `covers`) of one tool in
    // one scope and project, newest first.
    std::vector<CommandApproval> list_standing_allows(const std::optional<std::string>& project_id,
                                                      const std::string& scope, const std::string& tool);

    // File index.
    FileIndexEntry upsert_file_index(const FileIndexEntry& entry);
    // The same as one upsert_file_index per entry, in order, but in a single
    // transaction. An entry that fails is rolled back alone and reported;
    // the others are stored. (Should an entry's excerpt fail after its row
    // was written, which no constraint of the schema can cause, the entry is
    // removed instead, so that the next update indexes the file again.)
    // Raises (storing nothing) when the transaction itself cannot be
    // started or committed, or such a removal fails.
    std::vector<FileIndexFailure> upsert_file_index_many(const std::vector<FileIndexEntry>& entries);
    // `query` is a LIKE pattern fragment: "%" and "_" act as wildcards and
    // ASCII letters match regardless of case.
    std::vector<FileIndexEntry> search_file_index(const std::string& project_id, const std::string& query,
                                                  std::int64_t limit = 50);
    std::vector<FileIndexEntry> list_file_index(const std::string& project_id, std::int64_t limit = 5000);
    // The project's files matching an FTS5 query over the words of their
    // path, symbols and text, best first. A query FTS5 cannot read raises.
    std::vector<RankedFileEntry> rank_file_index(const std::string& project_id, const std::string& match,
                                                 std::int64_t limit, const RankWeights& weights = {});
    // The project's files whose path, summary, symbols or excerpt contain
    // `text` (letters of any case; "%" and "_" are only themselves), by path.
    std::vector<FileIndexEntry> find_file_index_text(const std::string& project_id, const std::string& text,
                                                     std::int64_t limit = 50);
    // Stored paths equal to `name` or ending in "/" + `name`, compared
    // exactly (no wildcards), shortest first.
    std::vector<std::string> find_file_index_names(const std::string& project_id, const std::string& name,
                                                   std::int64_t limit = 20);
    void clear_file_index(const std::string& project_id);
    // Path, size and mtime of every stored entry of the project.
    FileIndexStamps list_file_index_stamps(const std::string& project_id);
    // Removes the entries of these paths in one transaction.
    void delete_file_index_paths(const std::string& project_id, const std::vector<std::string>& paths);

    // Checkpoints. add_checkpoint returns the stored row's id.
    std::int64_t add_checkpoint(const Checkpoint& checkpoint);
    void add_checkpoint_file(const CheckpointFile& file);
    // Closes an open checkpoint: its message, its size and each path's state
    // after the turn (paths not recorded yet are added), in one transaction.
    // False when it was closed already.
    bool close_checkpoint(std::int64_t id, const std::optional<std::string>& message_id, std::int64_t bytes,
                          const std::vector<CheckpointFile>& files, bool interrupted = false);
    // The checkpoints not closed yet, oldest first.
    std::vector<Checkpoint> list_open_checkpoints();
    std::optional<Checkpoint> get_checkpoint(std::int64_t id);
    // Newest first; all sessions when none is given.
    std::vector<Checkpoint> list_checkpoints(const std::optional<std::string>& session_id = std::nullopt);
    // In the order the files were first changed.
    std::vector<CheckpointFile> list_checkpoint_files(std::int64_t checkpoint_id);
    void mark_checkpoint_undone(std::int64_t id);
    void delete_checkpoint(std::int64_t id);

    // Server facts. A fact learned more than `max_age` seconds ago (or
    // later than now, as after a clock change) is not returned.
    std::optional<ServerFact> get_server_fact(const std::string& endpoint, const std::string& model,
                                              const std::string& name, double max_age = SERVER_FACT_MAX_AGE);
    // Stores the fact, replacing the one of the same endpoint, model and name.
    void set_server_fact(const ServerFact& fact);
    // Removes every fact about the endpoint (about one of its models when given).
    void forget_server_facts(const std::string& endpoint, const std::optional<std::string>& model = std::nullopt);

private:
    sqlite3* connection() const;  // under the lock; raises when closed
    sqlite3_stmt* prepare(const std::string& sql);
    void execute(const std::string& sql, const std::vector<Json>& params);
    detail::Rows query(const std::string& sql, const std::vector<Json>& params);
    void exec_script(const char* sql);
    // Runs `body` in one write transaction: committed when it returns,
    // rolled back when it throws.
    void write_transaction(const std::function<void()>& body);
    // Upserts the entry's row, then its excerpt; `symbols` is a reusable
    // buffer, `row_written` is set once the row is.
    void store_file_entry(const FileIndexEntry& entry, std::string& symbols, bool& row_written);
    void register_functions();
    void create_schema();
    // Gives the tables of an older file the columns added since.
    void add_missing_columns();
    void finalize_statements() noexcept;

    std::filesystem::path path_;
    mutable std::recursive_mutex mutex_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace brenvik
