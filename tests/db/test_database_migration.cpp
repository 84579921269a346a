// A history file written by the first schema version opens with every row
// it had, gains the checkpoint tables, and works with them. Its file index
// excerpts move out of the rows and read as before.

#include "db/database.h"
#include "db/db_test_util.h"

#include <gtest/gtest.h>

using namespace brenvik;
using brenvik::testing::RawDb;
using brenvik::testing::TempDir;

namespace {

// The layout as version 1 created it, kept here as it was.
constexpr const char* VERSION_1_SQL = R"sql(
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
CREATE INDEX IF NOT EXISTS idx_files_project ON files_index (project_id, path);
CREATE INDEX IF NOT EXISTS idx_approvals_project ON command_approvals (project_id);
)sql";

// An empty database file, for an older layout to be written into.
bool create_file(const std::filesystem::path& file) {
    ::sqlite3* raw_db = nullptr;
    // Opening is enough to make the file: sqlite3_open creates a missing one, empty until
    // something is written. The handle is closed even when the open failed, since SQLite normally
    // hands one back then too, and closing a null handle does nothing.
    const bool made = sqlite3_open(file.c_str(), &raw_db) == SQLITE_OK;
    sqlite3_close(raw_db);
    return made;
}

// Searches through a new Database opened on the file just for this call, so the answer comes from
// what is stored on disk and not from the state of an object the test used earlier.
std::vector<std::string> paths_found(const std::filesystem::path& file, const std::string& query) {
    std::vector<std::string> found;
    for (const auto& e : Database(file).search_file_index("p1", query)) found.push_back(e.path);
    return found;
}

// A file with the version-1 layout, then `rows` run on it.
void write_old_file(const std::filesystem::path& file, const char* rows) {
    ::sqlite3* raw_db = nullptr;
    // ASSERT_EQ can stand here because the function returns void. On failure it leaves this
    // helper, not the test that called it.
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw_db), SQLITE_OK);
    sqlite3_close(raw_db);
    RawDb raw(file);
    // WAL mode is recorded in the file itself, so it outlives this connection and the later
    // Database meets a file already in that mode. It is set before the tables are made, outside
    // any transaction, because SQLite cannot switch to WAL inside one.
    raw.exec("PRAGMA journal_mode=WAL;");
    raw.exec(VERSION_1_SQL);
    // The rows need the tables from the line before. The connection closes when the function
    // returns, so the caller opens a file that nobody else holds.
    raw.exec(rows);
}

// Takes a picture of the old rows through a plain SQLite connection, lets Database upgrade the
// file and work with checkpoints, then takes the same picture again. The file index is compared
// with values written by hand, because its storage changes while what it reads back must not.
TEST(DatabaseMigration, AVersionOneFileKeepsEveryRowAndGainsCheckpoints) {
    TempDir dir;
    const auto file = dir.path() / "studio.db";
    // The two file rows differ on purpose: f1 leaves summary, symbols and excerpt to the column
    // defaults and has a null indexed_at, while f2 fills them all. The upgrade thus meets both an
    // empty and a real excerpt.
    write_old_file(file, "INSERT INTO settings VALUES ('__schema_version__', '1'), ('theme', 'light');"
                         "INSERT INTO projects (id, name, root_path, created_at) VALUES ('p1', 'demo', '/w/demo', 1.5);"
                         "INSERT INTO sessions (id, title, project_id, created_at, updated_at) VALUES "
                         "('s1', 'Chat', 'p1', 2.0, 3.0);"
                         "INSERT INTO messages (id, session_id, role, content, created_at) VALUES "
                         "('m1', 's1', 'user', 'hello', 2.5), ('m2', 's1', 'assistant', 'hi', 2.6);"
                         "INSERT INTO tool_calls (id, session_id, name, status) VALUES ('t1', 's1', 'read_file', 'ok');"
                         "INSERT INTO command_approvals (id, command, decision, always) VALUES "
                         "('c1', 'make', 'always_allow', 1);"
                         "INSERT INTO files_index (id, project_id, path, size) VALUES ('f1', 'p1', 'a.py', 10);"
                         "INSERT INTO files_index (id, project_id, path, summary, symbols, content_excerpt, indexed_at) "
                         "VALUES ('f2', 'p1', 'b.py', 'tool', '[\"run\"]', 'def run(): pass', 4.5);");
    // Each call opens its own raw connection and reads in rowid order, which is the order of
    // insertion here, so two calls can be compared as plain lists. SELECT * makes the comparison
    // strict: a column added to one of these four tables would change the result.
    const auto rows = [&] {
        RawDb raw(file);
        std::vector<std::string> all;
        for (const char* table : {"projects", "sessions", "messages", "tool_calls"}) {
            for (auto& row : raw.rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
                all.push_back(std::string(table) + ":" + row);
            }
        }
        // The columns version 1 had; version 5 adds what an approval covers.
        for (auto& row : raw.rows("SELECT id, project_id, command, category, decision, always, created_at "
                                  "FROM command_approvals ORDER BY rowid")) {
            all.push_back("command_approvals:" + row);
        }
        // Of the settings, just the theme is compared, since the stored schema version has to
        // change during the upgrade.
        all.push_back(raw.scalar("SELECT value FROM settings WHERE key = 'theme'"));
        return all;
    };
    // Must run before the first Database touches the file, or the picture would already show the
    // upgraded layout.
    const auto before = rows();
    // Reads through Database, unlike the picture above, so calling it early would upgrade the
    // file. That is why the expected values are spelled out below and it is called at the end.
    const auto file_rows = [&] {
        std::vector<std::string> all;
        for (const auto& e : Database(file).list_file_index("p1")) {
            all.push_back(e.id + "|" + e.path + "|" + std::to_string(e.size) + "|" + e.summary + "|" +
                          json_dumps_line(e.symbols) + "|" + e.content_excerpt + "|" + std::to_string(e.indexed_at));
        }
        return all;
    };
    // The null indexed_at of f1 reads as zero, and std::to_string prints six decimals, so 4.5
    // becomes 4.500000.
    const std::vector<std::string> files_before = {"f1|a.py|10||[]||0.000000",
                                                   "f2|b.py|0|tool|[\"run\"]|def run(): pass|4.500000"};

    {
        // The inner block ends this Database before the final checks, which then read the file
        // through connections of their own.
        Database db(file);
        EXPECT_EQ(db.get_setting("__schema_version__"), std::to_string(SCHEMA_VERSION));
        EXPECT_EQ(db.list_messages("s1").size(), 2u);

        Checkpoint c;
        c.session_id = "s1";
        c.project_root = "/w/demo";
        c.snapshot_id = "0123";
        const std::int64_t id = db.add_checkpoint(c);
        // Inside this block the name hides the path called file. One flag sets three fields: true
        // gives existed, saved and kind FILE, false clears both and gives NONE.
        const auto file = [&](const char* path, bool existed, std::int64_t size) {
            CheckpointFile f;
            f.checkpoint_id = id;
            f.path = path;
            f.existed = f.saved = existed;
            f.kind = existed ? EntryKind::FILE : EntryKind::NONE;
            f.size = size;
            return f;
        };
        db.add_checkpoint_file(file("a.py", true, 10));
        db.add_checkpoint_file(file("b.py", false, 0));
        CheckpointFile after = file("a.py", true, 10);
        after.after_exists = true;
        after.after_size = 12;
        after.after_digest = "abc";
        // The closing list holds a.py alone, so b.py gets no after state.
        db.close_checkpoint(id, std::string("m2"), 4096, {after});
        const auto files = db.list_checkpoint_files(id);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].path, "a.py");
        EXPECT_EQ(files[0].after_exists, true);
        EXPECT_EQ(files[0].after_digest, "abc");
        // Three states are kept apart: existing afterwards, gone afterwards, and nothing recorded.
        // b.py was left out at closing, so it must read as nullopt and not as false.
        EXPECT_EQ(files[1].after_exists, std::nullopt);
        EXPECT_EQ(db.get_checkpoint(id)->message_id, "m2");
        EXPECT_EQ(db.list_checkpoints("s1").size(), 1u);
        db.delete_checkpoint(id);
        EXPECT_TRUE(db.list_checkpoint_files(id).empty()) << "a checkpoint's files go with it";
        // Ids are never reused, so a stale id in the chat can never name another turn.
        EXPECT_GT(db.add_checkpoint(c), id);
    }
    // The checkpoint work names s1 and m2, yet it must leave the rows of the older tables exactly
    // as they were.
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(file_rows(), files_before);
    RawDb raw(file);
    // Looks at the storage itself: f2 has its excerpt in the separate table, and f1, whose excerpt
    // was empty, has no row there at all.
    EXPECT_EQ(raw.rows("SELECT file_id, content_excerpt FROM files_index_excerpts"),
              std::vector<std::string>{"f2|def run(): pass"});
    // The old column still exists but holds no text, so an excerpt is not stored twice.
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM files_index WHERE content_excerpt <> ''"), "0");
    // The UNIQUE constraint on project_id and path already gives SQLite an automatic index over
    // the same two columns, so lookups by them do not need this one.
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_files_project'"), "0");
    // The query differs in case from the stored "def run(): pass", and b.py is still found after
    // its excerpt has moved.
    EXPECT_EQ(paths_found(file, "RUN()"), std::vector<std::string>{"b.py"});
}

// Checkpoint tables as versions 2 and 3 made them: they gain the project of
// each checkpoint (from its folder) and the kinds of its paths.
TEST(DatabaseMigration, VersionThreeCheckpointsLearnTheirProjectAndKinds) {
    TempDir dir;
    const auto file = dir.path() / "studio.db";
    {
        ASSERT_TRUE(create_file(file));
        RawDb raw(file);
        raw.exec(VERSION_1_SQL);
        // AUTOINCREMENT numbers the two checkpoints 1 and 2 in a new table, and the
        // checkpoint_files rows and the checks below rely on those ids. The first has the root
        // folder of project p1, the second a folder that belongs to no project.
        raw.exec("CREATE TABLE checkpoints (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, "
                 "project_root TEXT NOT NULL, snapshot_id TEXT NOT NULL, message_id TEXT, created_at REAL, "
                 "closed_at REAL, undone_at REAL, bytes INTEGER DEFAULT 0);"
                 "CREATE TABLE checkpoint_files (checkpoint_id INTEGER NOT NULL REFERENCES checkpoints(id) "
                 "ON DELETE CASCADE, seq INTEGER NOT NULL, path TEXT NOT NULL, existed INTEGER DEFAULT 0, "
                 "saved INTEGER DEFAULT 0, size INTEGER DEFAULT 0, after_exists INTEGER, after_size INTEGER "
                 "DEFAULT 0, after_digest TEXT DEFAULT '', PRIMARY KEY (checkpoint_id, path));"
                 "INSERT INTO settings VALUES ('__schema_version__', '3');"
                 "INSERT INTO projects (id, name, root_path) VALUES ('p1', 'demo', '/w/demo');"
                 "INSERT INTO checkpoints (session_id, project_root, snapshot_id, closed_at) VALUES "
                 "('s1', '/w/demo', 'snap', 5.0), ('s1', '/w/gone', 'snap2', 6.0);"
                 "INSERT INTO checkpoint_files (checkpoint_id, seq, path, existed, saved) VALUES "
                 "(1, 0, 'a.py', 1, 1), (1, 1, 'b.py', 0, 0);");
    }
    Database db(file);
    EXPECT_EQ(db.get_checkpoint(1)->project_id, "p1");
    // A checkpoint whose folder matches no project is kept, with no project set.
    EXPECT_EQ(db.get_checkpoint(2)->project_id, std::nullopt);
    EXPECT_FALSE(db.get_checkpoint(1)->interrupted);
    const auto files = db.list_checkpoint_files(1);
    ASSERT_EQ(files.size(), 2u);
    // The old table had no kind, so it is worked out from the flags: a.py, with existed and saved
    // at 1, becomes FILE, and b.py, with both at 0, becomes NONE.
    EXPECT_EQ(files[0].kind, EntryKind::FILE);
    EXPECT_EQ(files[1].kind, EntryKind::NONE);
}

// Before version 5 one "always" row allowed its whole category, for every
// tool. The rows that still say what they were given for keep that much;
// the others (commands above all) allow nothing any more.
TEST(DatabaseMigration, AVersionFourFileKeepsOnlyNarrowStandingApprovals) {
    TempDir dir;
    const auto file = dir.path() / "studio.db";
    // Categories repeat across rows that must end differently: d and r are both destructive, c and
    // s both deploy. The command text therefore has to decide, not the category. Row h reads like
    // a commit but was approved once, with always at 0.
    write_old_file(file, "INSERT INTO settings VALUES ('__schema_version__', '4');"
                         "INSERT INTO command_approvals (id, project_id, command, category, decision, always) VALUES "
                         "('e', 'p', 'apply changes to a.py', 'edit', 'always_allow', 1),"
                         "('c', 'p', 'git commit: release', 'deploy', 'always_allow', 1),"
                         "('d', 'p', 'delete file build/out.o', 'destructive', 'always_allow', 1),"
                         "('r', 'p', 'rm -rf build', 'destructive', 'always_allow', 1),"
                         "('g', 'p', 'npm test', 'general', 'always_allow', 1),"
                         "('s', 'p', 'scp dist host:', 'deploy', 'always_allow', 1),"
                         "('h', 'p', 'git commit: once', 'deploy', 'approve_once', 0);");
    Database db(file);
    EXPECT_EQ(db.get_setting("__schema_version__"), std::to_string(SCHEMA_VERSION));
    // Joins id, covers and subject with colons, an unset covers giving an empty part. "e:edits:"
    // thus means row e, covering edits, with an empty subject.
    const auto allows = [&](const std::string& tool) {
        std::vector<std::string> found;
        for (const CommandApproval& a : db.list_standing_allows(std::string("p"), "agent", tool)) {
            found.push_back(a.id + ":" + a.covers.value_or("") + ":" + a.subject);
        }
        return found;
    };
    EXPECT_EQ(allows("edit"), std::vector<std::string>{"e:edits:"});
    EXPECT_EQ(allows("git_commit"), std::vector<std::string>{"c:commits:"});
    // The subject is the path cut from "delete file build/out.o", so this approval is tied to that
    // one path, while edits and commits carry no subject.
    EXPECT_EQ(allows("delete_file"), std::vector<std::string>{"d:path:build/out.o"});
    // Rows r, g and s hold plain commands and were all marked always, yet none of them is a
    // standing approval after the upgrade.
    EXPECT_TRUE(allows("run_command").empty());
    EXPECT_TRUE(allows("install_dependency").empty());
    EXPECT_EQ(db.list_command_approvals().size(), 7u) << "every row stays as history";
}

}  // namespace

// Before version 7 there was no full-text index: the stored rows gain their
// words at once, from what they hold, and are marked for a fresh read.
TEST(DatabaseMigration, AVersionFiveFileGainsTheWordsOfItsRows) {
    TempDir dir;
    const auto file = dir.path() / "studio.db";
    // The searched words are spread over different columns: symbols and summary for f1, the
    // excerpt for f2. Both rows start with a non-zero mtime so that its reset can be seen.
    write_old_file(file, "INSERT INTO settings VALUES ('__schema_version__', '5');"
                         "INSERT INTO files_index (id, project_id, path, mtime, summary, symbols, content_excerpt) "
                         "VALUES ('f1', 'p1', 'src/net/headers.py', 7.0, 'header tools', '[\"parseHttpHeader\"]', ''),"
                         "('f2', 'p1', 'src/store/cache.py', 7.0, '', '[]', 'class LruCache: evictOldest');");
    {
        // The version 1 layout lacks this table, so it is added by hand. It stays empty, and the
        // excerpt of f2 is still in its files_index row when Database opens the file.
        RawDb raw(file);
        raw.exec("CREATE TABLE files_index_excerpts (file_id TEXT PRIMARY KEY NOT NULL, "
                 "content_excerpt TEXT NOT NULL DEFAULT '');");
    }
    Database db(file);
    EXPECT_EQ(db.get_setting("__schema_version__"), std::to_string(SCHEMA_VERSION));
    const auto ranked = [&](const std::string& match) {
        std::vector<std::string> found;
        for (const auto& hit : db.rank_file_index("p1", match, 10)) found.push_back(hit.path);
        return found;
    };
    // In f1, "http" occurs just inside the symbol parseHttpHeader, so a name written in camel case
    // must be findable by its parts. With OR, one matching word is enough.
    EXPECT_EQ(ranked("\"http\" OR \"parsing\""), std::vector<std::string>{"src/net/headers.py"});
    // Found inside evictOldest, which stands in the excerpt of f2 and nowhere else.
    EXPECT_EQ(ranked("\"evict\""), std::vector<std::string>{"src/store/cache.py"});
    EXPECT_EQ(ranked("\"tools\""), std::vector<std::string>{"src/net/headers.py"});
    for (const auto& stamp : db.list_file_index_stamps("p1").stamps) EXPECT_EQ(stamp.mtime, 0.0);

    // Rows deleted later take their words with them.
    db.delete_file_index_paths("p1", {"src/net/headers.py"});
    EXPECT_TRUE(ranked("\"http\"").empty());
    RawDb raw(file);
    // Read through a second connection while db is still open, so the deletion must be committed
    // by now. Of the two rows, the one for cache.py is left.
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM files_words"), "1");
}
