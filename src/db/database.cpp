#include "db/database.h"

#include "db/database_p.h"

#include "core/code_words.h"
#include "core/logging.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <string_view>
#include <system_error>
#include <utility>

namespace brenvik {

using namespace detail;

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.db");
    return instance;
}

constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL UNIQUE,
    project_type TEXT DEFAULT 'unknown',
    description TEXT DEFAULT '',
    last_opened_at REAL,
    created_at REAL,
    metadata TEXT DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    title TEXT,
    project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
    model TEXT,
    autonomy_level TEXT,
    created_at REAL,
    updated_at REAL,
    metadata TEXT DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT,
    name TEXT,
    tool_call_id TEXT,
    created_at REAL,
    token_count INTEGER,
    metadata TEXT DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS tool_calls (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    name TEXT NOT NULL,
    arguments TEXT DEFAULT '{}',
    status TEXT,
    output TEXT DEFAULT '',
    error TEXT,
    risky INTEGER DEFAULT 0,
    created_at REAL,
    finished_at REAL
);
CREATE TABLE IF NOT EXISTS command_approvals (
    id TEXT PRIMARY KEY,
    project_id TEXT,
    command TEXT NOT NULL,
    category TEXT DEFAULT 'general',
    decision TEXT,
    always INTEGER DEFAULT 0,
    created_at REAL
);
CREATE TABLE IF NOT EXISTS files_index (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    path TEXT NOT NULL,
    language TEXT DEFAULT '',
    size INTEGER DEFAULT 0,
    mtime REAL DEFAULT 0,
    summary TEXT DEFAULT '',
    symbols TEXT DEFAULT '[]',
    content_excerpt TEXT DEFAULT '',
    indexed_at REAL,
    UNIQUE (project_id, path)
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages (session_id, created_at);
CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions (updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_toolcalls_session ON tool_calls (session_id, created_at);
CREATE INDEX IF NOT EXISTS idx_approvals_project ON command_approvals (project_id);
)sql";

// Added in schema version 2; a version-1 file gains these tables and keeps
// every row it had.
constexpr const char* CHECKPOINT_SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS checkpoints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT,
    project_root TEXT NOT NULL,
    snapshot_id TEXT NOT NULL,
    message_id TEXT,
    created_at REAL,
    closed_at REAL,
    undone_at REAL,
    bytes INTEGER DEFAULT 0,
    project_id TEXT,
    interrupted INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS checkpoint_files (
    checkpoint_id INTEGER NOT NULL REFERENCES checkpoints(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    path TEXT NOT NULL,
    existed INTEGER DEFAULT 0,
    saved INTEGER DEFAULT 0,
    size INTEGER DEFAULT 0,
    after_exists INTEGER,
    after_size INTEGER DEFAULT 0,
    after_digest TEXT DEFAULT '',
    kind TEXT DEFAULT '',
    mode INTEGER DEFAULT 0,
    link_target TEXT DEFAULT '',
    PRIMARY KEY (checkpoint_id, path)
);
CREATE INDEX IF NOT EXISTS idx_checkpoints_session ON checkpoints (session_id, id);
)sql";

// Columns added to the tables of older files, in the order of the versions
// that added them. Version 4: the project a checkpoint belongs to (by id, so
// that it follows a moved folder), whether its turn was cut off, and folders
// and links besides files. Version 5: what a standing approval covers (see
// CommandApproval); before it, one "always" row allowed its whole category
// in the project, for every tool.
constexpr struct {
    const char* table;
    const char* column;
    const char* declaration;
} ADDED_COLUMNS[] = {
    {"checkpoints", "project_id", "TEXT"},
    {"checkpoints", "interrupted", "INTEGER DEFAULT 0"},
    {"checkpoint_files", "kind", "TEXT DEFAULT ''"},
    {"checkpoint_files", "mode", "INTEGER DEFAULT 0"},
    {"checkpoint_files", "link_target", "TEXT DEFAULT ''"},
    {"command_approvals", "tool", "TEXT"},
    {"command_approvals", "scope", "TEXT DEFAULT 'agent'"},
    {"command_approvals", "covers", "TEXT"},
    {"command_approvals", "subject", "TEXT DEFAULT ''"},
};
// Checkpoints stored before they carried their project learn it from their folder.
constexpr const char* FILL_CHECKPOINT_PROJECTS_SQL =
    "UPDATE checkpoints SET project_id = (SELECT id FROM projects WHERE root_path = checkpoints.project_root) "
    "WHERE project_id IS NULL;";

// Added in schema version 3. A file's excerpt, its largest field, lives apart
// from its row: several rows then share a page instead of one row taking a
// page of its own, so the passes over the index (the stamps of an update, a
// rebuild rewriting every row) touch a fraction of the pages, and a rebuild
// leaves an unchanged excerpt unwritten.
// files_index.content_excerpt stays for rows written before (and by older
// builds); a row's excerpt is that column when it is not empty, else this one.
constexpr const char* EXCERPT_TABLE_SQL = R"sql(
CREATE TABLE IF NOT EXISTS files_index_excerpts (
    file_id TEXT PRIMARY KEY NOT NULL,
    content_excerpt TEXT NOT NULL DEFAULT ''
);
)sql";
constexpr const char* EXCERPT_TRIGGER_SQL = R"sql(
CREATE TRIGGER IF NOT EXISTS files_index_drop_excerpt AFTER DELETE ON files_index BEGIN
    DELETE FROM files_index_excerpts WHERE file_id = old.id;
END;
)sql";

// To version 5: the category-wide rows that still say what they were given
// for keep that much: edits and commits in the project, the one deleted
// path. The rest (commands above all) no longer allow anything, so the user
// is asked once more and the answer is stored in the new form.
constexpr const char* NARROW_APPROVALS_SQL = R"sql(
UPDATE command_approvals SET tool = 'edit', covers = 'edits'
    WHERE always = 1 AND tool IS NULL AND category = 'edit';
UPDATE command_approvals SET tool = 'git_commit', covers = 'commits'
    WHERE always = 1 AND tool IS NULL AND category = 'deploy' AND substr(command, 1, 12) = 'git commit: ';
UPDATE command_approvals SET tool = 'delete_file', covers = 'path', subject = substr(command, 13)
    WHERE always = 1 AND tool IS NULL AND category = 'destructive' AND substr(command, 1, 12) = 'delete file ';
)sql";

// To version 3: idx_files_project repeated the UNIQUE (project_id, path)
// index column for column (every query keeps its plan on that one); the
// excerpts move out of the rows, which are written anew so that they fill
// their pages. The rows' deletion here must not take excerpts stored apart
// already, so the trigger is made afterwards.
constexpr const char* DROP_DUPLICATE_INDEX_SQL = "DROP INDEX IF EXISTS idx_files_project;";
constexpr const char* MOVE_EXCERPTS_SQL = R"sql(
DROP TRIGGER IF EXISTS files_index_drop_excerpt;
CREATE TEMP TABLE moved_files AS SELECT * FROM files_index;
DELETE FROM files_index;
INSERT OR REPLACE INTO files_index_excerpts (file_id, content_excerpt)
    SELECT id, content_excerpt FROM temp.moved_files WHERE id IS NOT NULL AND content_excerpt <> '';
INSERT INTO files_index (id, project_id, path, language, size, mtime, summary, symbols, content_excerpt, indexed_at)
    SELECT id, project_id, path, language, size, mtime, summary, symbols,
           CASE WHEN id IS NULL THEN content_excerpt ELSE '' END, indexed_at
    FROM temp.moved_files ORDER BY rowid;
DROP TABLE temp.moved_files;
)sql";

// Added in schema version 6: what the agent learned by asking a model
// server, so that a later run need not ask again.
constexpr const char* SERVER_FACTS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS server_facts (
    endpoint TEXT NOT NULL,
    model TEXT NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL DEFAULT '',
    learned_at REAL NOT NULL,
    PRIMARY KEY (endpoint, model, name)
);
)sql";
// Added in schema version 7. files_grams: the fields the keyword search
// looks into, in a trigram index, so that "contains" needs no pass over
// every row. files_words: the words of each file for ranked retrieval,
// one row per files_index row (same rowid): its path, its symbols and the
// head of its text, each split the way code is written (code_words). Porter
// stemming lets "parsing" find parse.
constexpr const char* WORDS_TABLE_SQL = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS files_words USING fts5(
    path, symbols, body, tokenize = 'porter unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS files_index_drop_words AFTER DELETE ON files_index BEGIN
    DELETE FROM files_words WHERE rowid = old.rowid;
END;
CREATE VIRTUAL TABLE IF NOT EXISTS files_grams USING fts5(
    path, summary, symbols, excerpt, tokenize = 'trigram'
);
CREATE TRIGGER IF NOT EXISTS files_index_drop_grams AFTER DELETE ON files_index BEGIN
    DELETE FROM files_grams WHERE rowid = old.rowid;
END;
)sql";
// To version 7: the words of the rows stored so far come from what the rows
// hold (path, symbols, excerpt), so that ranking works at once; their mtime
// is cleared so that the next update reads every file whole again.
constexpr const char* FILL_WORDS_SQL = R"sql(
DELETE FROM files_grams;
INSERT INTO files_grams (rowid, path, summary, symbols, excerpt)
    SELECT f.rowid, f.path, f.summary, f.symbols,
           coalesce(nullif(f.content_excerpt, ''), e.content_excerpt, f.content_excerpt)
    FROM files_index f LEFT JOIN files_index_excerpts e ON e.file_id = f.id;
DELETE FROM files_words;
INSERT INTO files_words (rowid, path, symbols, body)
    SELECT f.rowid, code_words(f.path), code_words(f.symbols),
           code_words(f.summary) || ' ' ||
               code_words(coalesce(nullif(f.content_excerpt, ''), e.content_excerpt, f.content_excerpt))
    FROM files_index f LEFT JOIN files_index_excerpts e ON e.file_id = f.id;
UPDATE files_index SET mtime = 0;
)sql";

constexpr const char* SET_SETTING_SQL =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

constexpr const char* UPSERT_PROJECT_SQL =
    "INSERT INTO projects (id, name, root_path, project_type, description, last_opened_at, created_at, metadata) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (root_path) DO UPDATE SET name = excluded.name, project_type = excluded.project_type, "
    "description = excluded.description, last_opened_at = excluded.last_opened_at, metadata = excluded.metadata";

constexpr const char* INSERT_SESSION_SQL =
    "INSERT INTO sessions (id, title, project_id, model, autonomy_level, created_at, updated_at, metadata) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* INSERT_MESSAGE_SQL =
    "INSERT INTO messages (id, session_id, role, content, name, tool_call_id, created_at, token_count, metadata) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* LOG_TOOL_CALL_SQL =
    "INSERT INTO tool_calls (id, session_id, name, arguments, status, output, error, risky, created_at, finished_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET status = excluded.status, output = excluded.output, error = excluded.error, "
    "finished_at = excluded.finished_at";

constexpr const char* INSERT_APPROVAL_SQL =
    "INSERT INTO command_approvals (id, project_id, command, category, decision, always, created_at, tool, scope, "
    "covers, subject) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The row without its excerpt (a known path keeps its row and id). A row
// whose id is null cannot be linked to an excerpt: it keeps it inline.
constexpr const char* UPSERT_FILE_INDEX_SQL =
    "INSERT INTO files_index (id, project_id, path, language, size, mtime, summary, symbols, content_excerpt, "
    "indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '', ?9) "
    "ON CONFLICT (project_id, path) DO UPDATE SET language = excluded.language, size = excluded.size, "
    "mtime = excluded.mtime, summary = excluded.summary, symbols = excluded.symbols, "
    "content_excerpt = CASE WHEN files_index.id IS NULL THEN ?10 ELSE '' END, indexed_at = excluded.indexed_at";

// The excerpt of the row just written. An unchanged excerpt is left as it is:
// a rebuild then writes only the rows. A row without an id keeps its excerpt
// inline, and IGNORE skips it here. (One row of VALUES and no abort: SQLite
// then needs no statement journal, which an INSERT ... SELECT would copy
// every page it touches into.)
constexpr const char* UPSERT_EXCERPT_SQL =
    "INSERT OR IGNORE INTO files_index_excerpts (file_id, content_excerpt) "
    "VALUES ((SELECT id FROM files_index WHERE project_id = ?1 AND path = ?2), ?3) "
    "ON CONFLICT (file_id) DO UPDATE SET content_excerpt = excluded.content_excerpt "
    "WHERE content_excerpt IS NOT excluded.content_excerpt";

constexpr const char* DROP_EXCERPT_SQL =
    "DELETE FROM files_index_excerpts WHERE file_id = (SELECT id FROM files_index WHERE project_id = ?1 AND "
    "path = ?2)";

// The searched fields of the row just written, replacing the ones it had.
constexpr const char* UPSERT_GRAMS_SQL =
    "INSERT OR REPLACE INTO files_grams (rowid, path, summary, symbols, excerpt) "
    "VALUES ((SELECT rowid FROM files_index WHERE project_id = ?1 AND path = ?2), ?2, ?3, ?4, ?5)";

// The words of the row just written, replacing the ones it had.
constexpr const char* UPSERT_WORDS_SQL =
    "INSERT OR REPLACE INTO files_words (rowid, path, symbols, body) "
    "VALUES ((SELECT rowid FROM files_index WHERE project_id = ?1 AND path = ?2), ?3, ?4, ?5)";

constexpr const char* DELETE_FILE_ENTRY_SQL = "DELETE FROM files_index WHERE project_id = ? AND path = ?";

// The columns of a FileIndexEntry, the excerpt from wherever the row keeps it.
constexpr const char* FILE_ENTRY_COLUMNS =
    "SELECT f.id, f.project_id, f.path, f.language, f.size, f.mtime, f.summary, f.symbols, "
    "coalesce(nullif(f.content_excerpt, ''), e.content_excerpt, f.content_excerpt) AS content_excerpt, "
    "f.indexed_at FROM files_index f LEFT JOIN files_index_excerpts e ON e.file_id = f.id ";

// The session columns update_session may set; any other name is ignored.
constexpr std::string_view SESSION_FIELDS[] = {"model", "title", "metadata", "project_id", "updated_at",
                                               "autonomy_level"};

const std::string MEMORY_PATH = ":memory:";

// The history holds every chat (pasted passwords included), so the database
// and its -wal and -shm companions are readable by their owner only. SQLite
// gives the companions the mode of the main file; files from an earlier run
// are tightened here. A file that cannot be opened is left to SQLite to report.
void make_private(const std::string& path, bool create) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd.valid()) return;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0 &&
        ::fchmod(fd.get(), info.st_mode & 0600) != 0) {
        log()->warn("could not make {} private: {}", path, std::strerror(errno));
    }
}

}  // namespace

Database::Database(const std::filesystem::path& path) : path_(path) {
    const std::string text = path.string();
    if (text != MEMORY_PATH && path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            throw DatabaseError("cannot create directory " + path.parent_path().string() + ": " + ec.message(),
                                SQLITE_CANTOPEN);
        }
    }
    if (text != MEMORY_PATH && !text.empty()) {
        make_private(text, /*create=*/true);
        make_private(text + "-wal", false);
        make_private(text + "-shm", false);
    }
    // SQLite keeps memory statistics under a global lock on every allocation
    // and free; nothing here reads them. Only possible before SQLite starts
    // up: when something in the process started it first, the statistics stay.
    static const bool statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)statistics_off;
    // Every use of the connection and its statements holds mutex_, so the
    // connection's own lock, taken again on each bind, step and column
    // read, would only repeat it.
    sqlite3* handle = nullptr;
    const int rc =
        sqlite3_open_v2(text.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        DatabaseError error(std::string(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)) + ": " + text,
                            handle ? sqlite3_extended_errcode(handle) : rc);
        sqlite3_close_v2(handle);
        throw error;
    }
    db_ = handle;
    try {
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, 5000);
        exec_script("PRAGMA journal_mode=WAL;");
        exec_script("PRAGMA foreign_keys=ON;");
        // Reads straight from the mapped file instead of a read call per page:
        // the file index alone spans tens of MB and is read in full passes.
        exec_script("PRAGMA mmap_size=268435456;");
        // Room for a whole index batch's dirty pages: a smaller cache spills
        // them to the log in the middle of the transaction and writes them twice.
        exec_script("PRAGMA cache_size=-32768;");
        register_functions();
        create_schema();
    } catch (...) {
        finalize_statements();
        // A file that could not be used is left exactly as found: its log is
        // not folded into it (nor removed) on the way out.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

Database::~Database() {
    try {
        close();
    } catch (const std::exception& e) {
        log()->warn("closing the database failed: {}", e.what());
    }
}

void Database::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return;
    std::optional<DatabaseError> commit_error;
    if (sqlite3_get_autocommit(db_) == 0 && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        commit_error = last_error(db_);
    }
    finalize_statements();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    if (commit_error) throw *commit_error;
}

bool Database::is_closed() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return db_ == nullptr;
}

sqlite3* Database::connection() const {
    if (db_ == nullptr) throw DatabaseError("cannot operate on a closed database", SQLITE_MISUSE);
    return db_;
}

void Database::finalize_statements() noexcept {
    for (auto& entry : statements_) sqlite3_finalize(entry.second);
    statements_.clear();
}

void Database::exec_script(const char* sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = connection();
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        DatabaseError error(message ? message : sqlite3_errmsg(db), sqlite3_extended_errcode(db));
        sqlite3_free(message);
        throw error;
    }
}

sqlite3_stmt* Database::prepare(const std::string& sql) {
    sqlite3* db = connection();
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
        throw last_error(db);
    }
    statements_.emplace(sql, stmt);
    return stmt;
}

void Database::execute(const std::string& sql, const std::vector<Json>& params) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Statement stmt(prepare(sql));
    bind_params(stmt.get(), params);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw last_error(db_);
}

void Database::write_transaction(const std::function<void()>& body) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = connection();
    execute("BEGIN IMMEDIATE", {});
    try {
        body();
        execute("COMMIT", {});
    } catch (...) {
        if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Rows Database::query(const std::string& sql, const std::vector<Json>& params) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Statement stmt(prepare(sql));
    bind_params(stmt.get(), params);
    return fetch_rows(stmt.get());
}

namespace {

// code_words(text): the words of a text as the file index splits them.
void code_words_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_text(context, "", 0, SQLITE_STATIC);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int bytes = sqlite3_value_bytes(argv[0]);
    const std::string words = code_words(std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(bytes)));
    sqlite3_result_text64(context, words.data(), words.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void Database::register_functions() {
    if (sqlite3_create_function_v2(connection(), "code_words", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   code_words_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw last_error(db_);
    }
}

void Database::create_schema() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    exec_script(SCHEMA_SQL);
    const std::string stored = get_setting("__schema_version__").value_or("0");
    int version = 0;
    try {
        version = std::stoi(stored);
    } catch (const std::exception&) {
        version = 0;
    }
    if (version > SCHEMA_VERSION) {
        // Written by a newer build: its extra tables are left alone, the number kept.
        log()->warn("database schema {} is newer than {}", version, SCHEMA_VERSION);
        exec_script(CHECKPOINT_SCHEMA_SQL);
        exec_script(EXCERPT_TABLE_SQL);
        exec_script(EXCERPT_TRIGGER_SQL);
        exec_script(SERVER_FACTS_SQL);
        exec_script(WORDS_TABLE_SQL);
        add_missing_columns();
        return;
    }
    write_transaction([&] {
        exec_script(CHECKPOINT_SCHEMA_SQL);
        exec_script(EXCERPT_TABLE_SQL);
        if (version < 3) {
            exec_script(DROP_DUPLICATE_INDEX_SQL);
            if (!query("SELECT 1 FROM files_index WHERE content_excerpt <> '' LIMIT 1", {}).rows.empty()) {
                exec_script(MOVE_EXCERPTS_SQL);
            }
        }
        exec_script(EXCERPT_TRIGGER_SQL);
        exec_script(SERVER_FACTS_SQL);
        exec_script(WORDS_TABLE_SQL);
        add_missing_columns();
        if (version < 4) exec_script(FILL_CHECKPOINT_PROJECTS_SQL);
        if (version < 5) exec_script(NARROW_APPROVALS_SQL);
        if (version < 7) exec_script(FILL_WORDS_SQL);
        set_setting("__schema_version__", std::to_string(SCHEMA_VERSION));
    });
}

void Database::add_missing_columns() {
    for (const auto& added : ADDED_COLUMNS) {
        const std::vector<std::string> have = query(std::string("PRAGMA table_info(") + added.table + ")", {})
                                                  .map([](const Row& row) { return row.text("name"); });
        if (std::find(have.begin(), have.end(), added.column) != have.end()) continue;
        exec_script((std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " +
                     added.declaration + ";")
                        .c_str());
    }
}

// ---- settings ----

std::optional<std::string> Database::get_setting(const std::string& key,
                                                 const std::optional<std::string>& default_value) {
    const Rows rows = query("SELECT value FROM settings WHERE key = ?", {key});
    if (rows.rows.empty()) return default_value;
    const Cell& cell = rows.rows.front().front();
    if (cell.type == SQLITE_NULL) return std::nullopt;
    return cell.text;
}

void Database::set_setting(const std::string& key, const std::optional<std::string>& value) {
    execute(SET_SETTING_SQL, {key, optional_json(value)});
}

Json Database::get_setting_json(const std::string& key, const Json& default_value) {
    const std::optional<std::string> text = get_setting(key);
    if (!text || text->empty()) return default_value;
    std::optional<Json> parsed = json_parse(*text);
    return parsed ? std::move(*parsed) : default_value;
}

void Database::set_setting_json(const std::string& key, const Json& value) { set_setting(key, json_text(value)); }

// ---- projects ----

Project Database::upsert_project(const Project& project) {
    execute(UPSERT_PROJECT_SQL, {project.id, project.name, project.root_path, project.project_type,
                                 project.description, project.last_opened_at, project.created_at,
                                 map_text(project.metadata)});
    return get_project_by_path(project.root_path).value_or(project);
}

std::vector<Project> Database::list_projects(std::int64_t limit) {
    return query("SELECT * FROM projects ORDER BY last_opened_at DESC LIMIT ?", {limit}).map(to_project);
}

std::optional<Project> Database::get_project(const std::string& project_id) {
    const auto projects = query("SELECT * FROM projects WHERE id = ?", {project_id}).map(to_project);
    if (projects.empty()) return std::nullopt;
    return projects.front();
}

void Database::relocate_project(const std::string& project_id, const std::string& root_path) {
    execute("UPDATE projects SET root_path = ? WHERE id = ?", {root_path, project_id});
}

std::optional<Project> Database::get_project_by_path(const std::string& root_path) {
    const auto projects = query("SELECT * FROM projects WHERE root_path = ?", {root_path}).map(to_project);
    if (projects.empty()) return std::nullopt;
    return projects.front();
}

void Database::delete_project(const std::string& project_id) {
    execute("DELETE FROM projects WHERE id = ?", {project_id});
}

// ---- sessions ----

Session Database::create_session(const Session& session) {
    execute(INSERT_SESSION_SQL, {session.id, session.title, optional_json(session.project_id),
                                 optional_json(session.model), value(session.autonomy_level), session.created_at,
                                 session.updated_at, map_text(session.metadata)});
    return session;
}

std::vector<Session> Database::list_sessions(const std::optional<std::string>& project_id, std::int64_t limit) {
    if (project_id) {
        return query("SELECT * FROM sessions WHERE project_id = ? ORDER BY updated_at DESC LIMIT ?",
                     {*project_id, limit})
            .map(to_session);
    }
    return query("SELECT * FROM sessions ORDER BY updated_at DESC LIMIT ?", {limit}).map(to_session);
}

std::optional<Session> Database::get_session(const std::string& session_id) {
    const auto sessions = query("SELECT * FROM sessions WHERE id = ?", {session_id}).map(to_session);
    if (sessions.empty()) return std::nullopt;
    return sessions.front();
}

void Database::update_session(const std::string& session_id, const std::vector<SessionField>& fields) {
    if (fields.empty()) return;
    // Known names in the order given; a repeated name keeps its first place
    // and its last value.
    std::vector<std::pair<std::string, Json>> assignments;
    for (const SessionField& field : fields) {
        bool known = false;
        for (std::string_view name : SESSION_FIELDS) known = known || name == field.name;
        if (!known) continue;
        Json stored = field.value;
        if (field.name == "metadata" && (stored.is_object() || stored.is_array())) stored = json_text(stored);
        bool replaced = false;
        for (auto& assignment : assignments) {
            if (assignment.first == field.name) {
                assignment.second = stored;
                replaced = true;
            }
        }
        if (!replaced) assignments.emplace_back(field.name, std::move(stored));
    }
    bool has_updated_at = false;
    for (const auto& assignment : assignments) has_updated_at = has_updated_at || assignment.first == "updated_at";
    if (!has_updated_at) assignments.emplace_back("updated_at", now_ts());

    std::string sql = "UPDATE sessions SET ";
    std::vector<Json> params;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += assignments[i].first + " = ?";
        params.push_back(std::move(assignments[i].second));
    }
    sql += " WHERE id = ?";
    params.emplace_back(session_id);
    execute(sql, params);
}

void Database::touch_session(const std::string& session_id) {
    execute("UPDATE sessions SET updated_at = ? WHERE id = ?", {now_ts(), session_id});
}

void Database::delete_session(const std::string& session_id) {
    execute("DELETE FROM sessions WHERE id = ?", {session_id});
}

// ---- messages ----

Message Database::add_message(const Message& message) {
    Message stored = message;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        execute(INSERT_MESSAGE_SQL,
                {message.id, message.session_id, value(message.role), message.content, optional_json(message.name),
                 optional_json(message.tool_call_id), message.created_at,
                 message.token_count ? Json(*message.token_count) : Json(nullptr), map_text(message.metadata)});
        stored.row_id = sqlite3_last_insert_rowid(db_);
    }
    touch_session(message.session_id);
    return stored;
}

std::vector<Message> Database::list_messages(const std::string& session_id, std::int64_t limit) {
    // rowid breaks ties of equal times in insertion order.
    return query("SELECT rowid AS row_id, * FROM messages WHERE session_id = ? ORDER BY created_at ASC, rowid ASC "
                 "LIMIT ?",
                 {session_id, limit})
        .map(to_message);
}

std::vector<Message> Database::latest_messages(const std::string& session_id, std::int64_t limit) {
    // Walks the session index backwards and stops after `limit` rows, so a long
    // session costs no more than a short one.
    std::vector<Message> newest =
        query("SELECT rowid AS row_id, * FROM messages WHERE session_id = ? ORDER BY created_at DESC, rowid DESC "
              "LIMIT ?",
              {session_id, limit})
            .map(to_message);
    std::reverse(newest.begin(), newest.end());
    return newest;
}

void Database::delete_messages(const std::string& session_id) {
    execute("DELETE FROM messages WHERE session_id = ?", {session_id});
}

// ---- tool calls ----

ToolCall Database::log_tool_call(const ToolCall& tool_call) {
    execute(LOG_TOOL_CALL_SQL,
            {tool_call.id, tool_call.session_id, tool_call.name, map_text(tool_call.arguments), value(tool_call.status),
             tool_call.output, optional_json(tool_call.error), tool_call.risky ? 1 : 0, tool_call.created_at,
             tool_call.finished_at ? Json(*tool_call.finished_at) : Json(nullptr)});
    return tool_call;
}

std::vector<ToolCall> Database::list_tool_calls(const std::string& session_id, std::int64_t limit) {
    return query("SELECT * FROM tool_calls WHERE session_id = ? ORDER BY created_at ASC, rowid ASC LIMIT ?",
                 {session_id, limit})
        .map(to_tool_call);
}

// ---- command approvals ----

CommandApproval Database::add_command_approval(const CommandApproval& approval) {
    execute(INSERT_APPROVAL_SQL, {approval.id, optional_json(approval.project_id), approval.command,
                                  approval.category, value(approval.decision), approval.always ? 1 : 0,
                                  approval.created_at, optional_json(approval.tool), approval.scope,
                                  optional_json(approval.covers), approval.subject});
    return approval;
}

std::vector<CommandApproval> Database::list_command_approvals(const std::optional<std::string>& project_id,
                                                              bool only_always) {
    std::string sql = "SELECT * FROM command_approvals";
    std::vector<Json> params;
    if (project_id) {
        sql += " WHERE project_id = ?";
        params.emplace_back(*project_id);
    }
    if (only_always) sql += project_id ? " AND always = 1" : " WHERE always = 1";
    sql += " ORDER BY created_at DESC";
    return query(sql, params).map(to_approval);
}

bool Database::find_always_allow(const std::string& category, const std::optional<std::string>& project_id) {
    // IS compares like =, except that null matches only null.
    return !query("SELECT 1 FROM command_approvals WHERE always = 1 AND category = ? AND project_id IS ? LIMIT 1",
                  {category, optional_json(project_id)})
                .rows.empty();
}

std::vector<CommandApproval> Database::list_standing_allows(const std::optional<std::string>& project_id,
                                                           const std::string& scope, const std::string& tool) {
    return query("SELECT * FROM command_approvals WHERE always = 1 AND covers IS NOT NULL AND project_id IS ? "
                 "AND scope = ? AND tool = ? ORDER BY created_at DESC",
                 {optional_json(project_id), scope, tool})
        .map(to_approval);
}

// ---- file index ----

void Database::store_file_entry(const FileIndexEntry& entry, std::string& symbols, bool& row_written) {
    static const std::string row_sql = UPSERT_FILE_INDEX_SQL;
    static const std::string excerpt_sql = UPSERT_EXCERPT_SQL;
    static const std::string drop_sql = DROP_EXCERPT_SQL;
    sqlite3* db = connection();
    const std::string& excerpt = entry.content_excerpt;
    const auto bind_text = [](sqlite3_stmt* stmt, int index, const std::string& text) {
        if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
            throw last_error(sqlite3_db_handle(stmt));
        }
    };
    {
        Statement row(prepare(row_sql));
        bind_file_entry(row.get(), entry, symbols);
        bind_text(row.get(), 10, excerpt);
        if (sqlite3_step(row.get()) != SQLITE_DONE) throw last_error(db);
    }
    row_written = true;
    {
        Statement stmt(prepare(excerpt.empty() ? drop_sql : excerpt_sql));
        bind_text(stmt.get(), 1, entry.project_id);
        bind_text(stmt.get(), 2, entry.path);
        if (!excerpt.empty()) bind_text(stmt.get(), 3, excerpt);
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) throw last_error(db);
    }
    static const std::string grams_sql = UPSERT_GRAMS_SQL;
    {
        Statement grams(prepare(grams_sql));
        bind_text(grams.get(), 1, entry.project_id);
        bind_text(grams.get(), 2, entry.path);
        bind_text(grams.get(), 3, entry.summary);
        bind_text(grams.get(), 4, symbols);
        bind_text(grams.get(), 5, excerpt);
        if (sqlite3_step(grams.get()) != SQLITE_DONE) throw last_error(db);
    }
    static const std::string words_sql = UPSERT_WORDS_SQL;
    std::string symbol_words;
    for (const std::string& name : entry.symbols) {
        if (!symbol_words.empty()) symbol_words += ' ';
        symbol_words += code_words(name);
    }
    const std::string path_words = code_words(entry.path);
    // The summary's words lead the body: an entry made without the file's
    // text (a large file, a secret store) is found by them as well.
    std::string body_words = code_words(entry.summary);
    body_words += ' ';
    body_words += entry.body_words.empty() ? code_words(excerpt) : entry.body_words;
    Statement words(prepare(words_sql));
    bind_text(words.get(), 1, entry.project_id);
    bind_text(words.get(), 2, entry.path);
    bind_text(words.get(), 3, path_words);
    bind_text(words.get(), 4, symbol_words);
    bind_text(words.get(), 5, body_words);
    if (sqlite3_step(words.get()) != SQLITE_DONE) throw last_error(db);
}

FileIndexEntry Database::upsert_file_index(const FileIndexEntry& entry) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    write_transaction([&] {
        std::string symbols;
        bool row_written = false;
        store_file_entry(entry, symbols, row_written);
    });
    return entry;
}

std::vector<FileIndexFailure> Database::upsert_file_index_many(const std::vector<FileIndexEntry>& entries) {
    std::vector<FileIndexFailure> failures;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3* db = connection();
    if (entries.empty()) return failures;
    write_transaction([&] {
        // A statement that fails on its own (a constraint) is undone alone by
        // SQLite; errors such as a full disk end the whole transaction, and
        // then there is nothing left to keep. A savepoint per entry would
        // journal every page it touches, which doubles the cost of a batch.
        std::string symbols;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            bool row_written = false;
            try {
                store_file_entry(entries[i], symbols, row_written);
            } catch (const DatabaseError& e) {
                if (sqlite3_get_autocommit(db) != 0) throw;
                // The row holds the new fields but not the excerpt: the entry
                // goes, and the next update indexes the file again.
                if (row_written) {
                    execute(DELETE_FILE_ENTRY_SQL, {entries[i].project_id, entries[i].path});
                }
                failures.push_back({i, entries[i].path, e.extended_code(), e.what()});
            }
        }
    });
    return failures;
}

FileIndexStamps Database::list_file_index_stamps(const std::string& project_id) {
    FileIndexStamps found;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // One pass over the table: through the path index every row costs a lookup.
    static const std::string sql = "SELECT path, size, mtime FROM files_index WHERE +project_id = ?";
    const std::vector<Json> params = {project_id};  // bound without a copy
    Statement stmt(prepare(sql));
    bind_params(stmt.get(), params);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        FileIndexStamps::Stamp stamp;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        stamp.path_at = found.paths.size();
        stamp.path_size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0));
        if (text != nullptr) {
            found.paths.append(text, stamp.path_size);
        } else {
            stamp.path_size = 0;
        }
        stamp.size = sqlite3_column_int64(stmt.get(), 1);
        stamp.mtime = sqlite3_column_double(stmt.get(), 2);
        found.stamps.push_back(stamp);
    }
    if (rc != SQLITE_DONE) throw last_error(db_);
    return found;
}

void Database::delete_file_index_paths(const std::string& project_id, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    write_transaction([&] {
        for (const std::string& path : paths) {
            execute(DELETE_FILE_ENTRY_SQL, {project_id, path});
        }
    });
}

std::vector<FileIndexEntry> Database::search_file_index(const std::string& project_id, const std::string& query_text,
                                                        std::int64_t limit) {
    // "+project_id" keeps SQLite off the (project_id, path) index: walking it
    // costs a table lookup per row, and a query that matches little (a whole
    // request as the pattern) visits every row. One pass over the table and a
    // sort of the few matches is about ten times faster.
    static const std::string sql =
        std::string(FILE_ENTRY_COLUMNS) +
        "WHERE +f.project_id = ?1 AND (f.path LIKE ?2 OR f.summary LIKE ?2 OR f.symbols LIKE ?2 OR "
        "coalesce(nullif(f.content_excerpt, ''), e.content_excerpt, f.content_excerpt) LIKE ?2) "
        "ORDER BY f.path ASC LIMIT ?3";
    return query(sql, {project_id, "%" + query_text + "%", limit}).map(to_file_entry);
}

std::vector<FileIndexEntry> Database::list_file_index(const std::string& project_id, std::int64_t limit) {
    static const std::string sql =
        std::string(FILE_ENTRY_COLUMNS) + "WHERE f.project_id = ? ORDER BY f.path ASC LIMIT ?";
    return query(sql, {project_id, limit}).map(to_file_entry);
}

std::vector<RankedFileEntry> Database::rank_file_index(const std::string& project_id, const std::string& match,
                                                      std::int64_t limit, const RankWeights& weights) {
    // The best rows of the whole table first, their files after: a row
    // lookup for each of a few rows instead of each of every match. Should
    // other projects' files crowd this project's out of those, every match
    // is looked up after all.
    static const std::string best_sql =
        "SELECT f.path, f.language, f.symbols, f.summary, w.score FROM (SELECT rowid, bm25(files_words, ?4, ?5, ?6) "
        "AS score FROM files_words WHERE files_words MATCH ?2 ORDER BY score ASC LIMIT ?7) w "
        "JOIN files_index f ON f.rowid = w.rowid WHERE f.project_id = ?1 ORDER BY w.score ASC, f.path ASC LIMIT ?3";
    static const std::string all_sql =
        "SELECT f.path, f.language, f.symbols, f.summary, bm25(files_words, ?4, ?5, ?6) AS score FROM files_words w "
        "JOIN files_index f ON f.rowid = w.rowid WHERE files_words MATCH ?2 AND f.project_id = ?1 "
        "ORDER BY score ASC, f.path ASC LIMIT ?3";
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::int64_t head = std::max<std::int64_t>(4 * limit, 64);
    Rows rows = query(best_sql, {project_id, match, limit, weights.path, weights.symbols, weights.body, head});
    if (static_cast<std::int64_t>(rows.rows.size()) < limit &&
        !query("SELECT 1 FROM files_words WHERE files_words MATCH ?1 LIMIT 1 OFFSET ?2", {match, head - 1})
             .rows.empty()) {
        rows = query(all_sql, {project_id, match, limit, weights.path, weights.symbols, weights.body});
    }
    return rows.map([](const Row& row) {
            RankedFileEntry hit;
            hit.path = row.text("path");
            hit.language = row.text("language");
            hit.symbols = row.json_text_list("symbols");
            hit.summary = row.text("summary");
            hit.score = row.real("score");
            return hit;
        });
}

std::vector<FileIndexEntry> Database::find_file_index_text(const std::string& project_id, const std::string& text,
                                                          std::int64_t limit) {
    if (text.empty()) return {};
    // Three characters make a trigram; a shorter text is looked for row by row.
    if (utf8_length(text) < 3) {
        std::string pattern = "%";
        for (const char c : text) {
            if (c == '%' || c == '_' || c == '\\') pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        static const std::string sql =
            std::string(FILE_ENTRY_COLUMNS) +
            "WHERE +f.project_id = ?1 AND (f.path LIKE ?2 ESCAPE '\\' OR f.summary LIKE ?2 ESCAPE '\\' OR "
            "f.symbols LIKE ?2 ESCAPE '\\' OR coalesce(nullif(f.content_excerpt, ''), e.content_excerpt, "
            "f.content_excerpt) LIKE ?2 ESCAPE '\\') ORDER BY f.path ASC LIMIT ?3";
        return query(sql, {project_id, pattern, limit}).map(to_file_entry);
    }
    std::string phrase = "\"";
    for (const char c : text) {
        if (c == '"') phrase += '"';
        phrase += c;
    }
    phrase += '"';
    static const std::string sql =
        std::string(FILE_ENTRY_COLUMNS) +
        "WHERE f.rowid IN (SELECT rowid FROM files_grams WHERE files_grams MATCH ?2) AND f.project_id = ?1 "
        "ORDER BY f.path ASC LIMIT ?3";
    return query(sql, {project_id, phrase, limit}).map(to_file_entry);
}

std::vector<std::string> Database::find_file_index_names(const std::string& project_id, const std::string& name,
                                                         std::int64_t limit) {
    if (name.empty()) return {};
    static const std::string sql =
        "SELECT path FROM files_index WHERE +project_id = ?1 AND (path = ?2 OR (length(path) > length(?2) AND "
        "substr(path, -length(?2)) = ?2 AND substr(path, -length(?2) - 1, 1) = '/')) "
        "ORDER BY length(path) ASC, path ASC LIMIT ?3";
    return query(sql, {project_id, name, limit}).map([](const Row& row) { return row.text("path"); });
}

void Database::clear_file_index(const std::string& project_id) {
    execute("DELETE FROM files_index WHERE project_id = ?", {project_id});
}

// ---- checkpoints ----

std::int64_t Database::add_checkpoint(const Checkpoint& c) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    execute("INSERT INTO checkpoints (session_id, project_root, snapshot_id, message_id, created_at, closed_at, "
            "undone_at, bytes, project_id, interrupted) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {optional_json(c.session_id), c.project_root, c.snapshot_id, optional_json(c.message_id), c.created_at,
             c.closed_at ? Json(*c.closed_at) : Json(nullptr), c.undone_at ? Json(*c.undone_at) : Json(nullptr),
             c.bytes, optional_json(c.project_id), c.interrupted});
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(connection()));
}

// A new path of a checkpoint; an after-state given with it is stored as well,
// a path recorded already gets only that.
constexpr const char* PUT_CHECKPOINT_FILE_SQL =
    "INSERT INTO checkpoint_files (checkpoint_id, seq, path, existed, saved, size, kind, mode, link_target, "
    "after_exists, after_size, after_digest) VALUES "
    "(?1, (SELECT COUNT(*) FROM checkpoint_files WHERE checkpoint_id = ?1), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT (checkpoint_id, path) DO UPDATE SET after_exists = excluded.after_exists, "
    "after_size = excluded.after_size, after_digest = excluded.after_digest";

void Database::add_checkpoint_file(const CheckpointFile& f) {
    execute(PUT_CHECKPOINT_FILE_SQL,
            {f.checkpoint_id, f.path, f.existed, f.saved, f.size, entry_kind_text(f.kind), f.mode, f.link_target,
             f.after_exists ? Json(*f.after_exists) : Json(nullptr), f.after_size, f.after_digest});
}

bool Database::close_checkpoint(std::int64_t id, const std::optional<std::string>& message_id, std::int64_t bytes,
                                const std::vector<CheckpointFile>& files, bool interrupted) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool closed = false;
    write_transaction([&] {
        execute("UPDATE checkpoints SET message_id = ?, bytes = ?, closed_at = ?, interrupted = ? "
                "WHERE id = ? AND closed_at IS NULL",
                {optional_json(message_id), bytes, now_ts(), interrupted, id});
        closed = sqlite3_changes(connection()) > 0;
        if (!closed) return;
        for (CheckpointFile f : files) {
            f.checkpoint_id = id;
            if (!f.after_exists) f.after_exists = false;
            add_checkpoint_file(f);
        }
    });
    return closed;
}

std::vector<Checkpoint> Database::list_open_checkpoints() {
    return query("SELECT * FROM checkpoints WHERE closed_at IS NULL ORDER BY id ASC", {}).map(to_checkpoint);
}

std::optional<Checkpoint> Database::get_checkpoint(std::int64_t id) {
    auto found = query("SELECT * FROM checkpoints WHERE id = ?", {id}).map(to_checkpoint);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<Checkpoint> Database::list_checkpoints(const std::optional<std::string>& session_id) {
    if (session_id) {
        return query("SELECT * FROM checkpoints WHERE session_id = ? ORDER BY id DESC", {*session_id})
            .map(to_checkpoint);
    }
    return query("SELECT * FROM checkpoints ORDER BY id DESC", {}).map(to_checkpoint);
}

std::vector<CheckpointFile> Database::list_checkpoint_files(std::int64_t checkpoint_id) {
    return query("SELECT * FROM checkpoint_files WHERE checkpoint_id = ? ORDER BY seq ASC", {checkpoint_id})
        .map(to_checkpoint_file);
}

void Database::mark_checkpoint_undone(std::int64_t id) {
    execute("UPDATE checkpoints SET undone_at = ? WHERE id = ?", {now_ts(), id});
}

std::optional<std::int64_t> Database::message_number(const std::string& message_id) {
    const Rows rows = query("SELECT rowid FROM messages WHERE id = ?", {message_id});
    if (rows.rows.empty()) return std::nullopt;
    return rows.rows.front().front().integer;
}

void Database::delete_checkpoint(std::int64_t id) { execute("DELETE FROM checkpoints WHERE id = ?", {id}); }

// ---- server facts ----

std::optional<ServerFact> Database::get_server_fact(const std::string& endpoint, const std::string& model,
                                                    const std::string& name, double max_age) {
    const double now = now_ts();
    const Rows rows = query(
        "SELECT value, learned_at FROM server_facts WHERE endpoint = ? AND model = ? AND name = ? AND "
        "learned_at >= ? AND learned_at <= ?",
        {endpoint, model, name, now - max_age, now});
    const std::vector<ServerFact> found = rows.map([&](const Row& row) {
        return ServerFact{endpoint, model, name, row.text("value"), row.real("learned_at")};
    });
    if (found.empty()) return std::nullopt;
    return found.front();
}

void Database::set_server_fact(const ServerFact& fact) {
    execute(
        "INSERT INTO server_facts (endpoint, model, name, value, learned_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (endpoint, model, name) DO UPDATE SET value = excluded.value, learned_at = excluded.learned_at",
        {fact.endpoint, fact.model, fact.name, fact.value, fact.learned_at > 0 ? fact.learned_at : now_ts()});
}

void Database::forget_server_facts(const std::string& endpoint, const std::optional<std::string>& model) {
    if (model) {
        execute("DELETE FROM server_facts WHERE endpoint = ? AND model = ?", {endpoint, *model});
    } else {
        execute("DELETE FROM server_facts WHERE endpoint = ?", {endpoint});
    }
}

}  // namespace brenvik
