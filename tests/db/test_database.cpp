/*
 * Drives the SQLite store through its public calls and checks the outcome both through the store's
 * own reads and through a second, raw connection that sees committed data only. Fixture tests get
 * a fresh database file in a temporary directory, while the schema and life-cycle tests open their
 * own so that they can close, reopen or inspect it. The raw connection also plants rows, triggers
 * and damaged cells to reach the error paths. Failures are compared by extended SQLite code, which
 * tells a primary-key violation from a foreign-key one.
 */
#include "db/database.h"
#include "db/db_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

using namespace brenvik;
using brenvik::testing::RawDb;
using brenvik::testing::TempDir;

namespace {

// GoogleTest constructs the fixture anew for each test, so no test sees rows left by another, and
// counts over a whole table are exact.
class DatabaseTest : public ::testing::Test {
protected:
    // The initialisers depend on one another: file_ needs dir_, and db_ opens file_. They run in
    // the order the members are declared, not in the order written here.
    DatabaseTest() : file_(dir_.path() / "studio.db"), db_(file_) {}

    // A project_id passed in must belong to a stored project, because the sessions table has an
    // enforced foreign key. Without one the session is stored with no project.
    Session make_session(std::optional<std::string> project_id = std::nullopt) {
        Session s;
        s.project_id = std::move(project_id);
        return db_.create_session(s);
    }

    // Builds the message without storing it. The time is a required argument so that ordering
    // tests decide it instead of the clock.
    Message message(const std::string& session_id, const std::string& content, double created_at) {
        Message m;
        m.session_id = session_id;
        m.content = content;
        m.created_at = created_at;
        return m;
    }

    // The session need not exist: tool_calls.session_id has no foreign key, so a call can be
    // logged under any id.
    ToolCall logged_call(const std::string& session_id, const std::string& name) {
        ToolCall call;
        call.session_id = session_id;
        call.name = name;
        return db_.log_tool_call(call);
    }

    // Builds an entry for project p1 and stores nothing. Tests that need another project, an
    // excerpt or a particular id change the returned copy before the upsert.
    FileIndexEntry entry(const std::string& path, const std::string& summary = "",
                         std::vector<std::string> symbols = {}) {
        FileIndexEntry e;
        e.project_id = "p1";
        e.path = path;
        e.summary = summary;
        e.symbols = std::move(symbols);
        return e;
    }

    // Entries found by their path, summary, symbols or excerpt, and one of
    // another project.
    void store_search_fixture() {
    // These two paths differ in a single character, so the query "a_c" separates the two searches:
    // as a LIKE pattern it matches both, as literal text it matches neither.
    db_.upsert_file_index(entry("src/abc.py"));
    db_.upsert_file_index(entry("src/aXc.py"));
    // The only percent sign in the fixture, so a literal search for "%" must give just this entry.
    db_.upsert_file_index(entry("B.md", "Build notes: 100% done"));
    db_.upsert_file_index(entry("lib/util.py", "", {"parse_args"}));
    // The path holds a capital and a small accented letter. A query in small letters therefore
    // matches only where case folding goes beyond ASCII.
    FileIndexEntry excerpt_only = entry("lib/\u00c9t\u00e9.txt");
    excerpt_only.content_excerpt = "def handler(): print(\"hi\")";
    db_.upsert_file_index(excerpt_only);
    // Repeats a p1 path under p2. A search that ignored the project would return src/abc.py twice.
    FileIndexEntry other = entry("src/abc.py");
    other.project_id = "p2";
    db_.upsert_file_index(other);
    }

    // Keeps the order of the entries, so comparing the result with a list also checks how the
    // query sorted them.
    static std::vector<std::string> paths(const std::vector<FileIndexEntry>& entries) {
        std::vector<std::string> result;
        for (const auto& e : entries) result.push_back(e.path);
        return result;
    }

    // Declaration order matters here. Members are destroyed in reverse, so db_ closes its file
    // before dir_ goes away, and construction relies on the same order the other way round.
    TempDir dir_;
    std::filesystem::path file_;
    Database db_;
};

// Gives SQLITE_OK when the operation throws nothing, so an unexpected success shows up as a
// mismatch with the expected code. Only DatabaseError is caught; another exception leaves the
// function and fails the test.
template <class F>
int error_code_of(F&& operation) {
    try {
        operation();
    } catch (const DatabaseError& e) {
        return e.extended_code();
    }
    return SQLITE_OK;
}

// ---- schema and life cycle ----

TEST(DatabaseSchema, FreshFileHasTheDocumentedLayout) {
    TempDir dir;
    const auto file = dir.path() / "a" / "b" / "studio.db";  // parents are created
    Database db(file);
    RawDb raw(file);

    // Ordering by rowid gives the tables in creation order. SQLite adds sqlite_sequence itself
    // when the first AUTOINCREMENT table is made, which is why it follows checkpoints. The _data,
    // _idx, _content, _docsize and _config tables are the ones FTS5 keeps behind files_words and
    // files_grams.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
              (std::vector<std::string>{"settings", "projects", "sessions", "messages", "tool_calls",
                                        "command_approvals", "files_index", "checkpoints", "sqlite_sequence",
                                        "checkpoint_files", "files_index_excerpts", "server_facts", "files_words",
                                        "files_words_data", "files_words_idx", "files_words_content",
                                        "files_words_docsize", "files_words_config", "files_grams", "files_grams_data",
                                        "files_grams_idx", "files_grams_content", "files_grams_docsize",
                                        "files_grams_config"}));

    // name|type|notnull|default|pk per column, in declared order.
    const std::map<std::string, std::vector<std::string>> columns = {
        {"settings", {"key|TEXT|0|NULL|1", "value|TEXT|0|NULL|0"}},
        {"projects",
         {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "root_path|TEXT|1|NULL|0", "project_type|TEXT|0|'unknown'|0",
          "description|TEXT|0|''|0", "last_opened_at|REAL|0|NULL|0", "created_at|REAL|0|NULL|0",
          "metadata|TEXT|0|'{}'|0"}},
        {"sessions",
         {"id|TEXT|0|NULL|1", "title|TEXT|0|NULL|0", "project_id|TEXT|0|NULL|0", "model|TEXT|0|NULL|0",
          "autonomy_level|TEXT|0|NULL|0", "created_at|REAL|0|NULL|0", "updated_at|REAL|0|NULL|0",
          "metadata|TEXT|0|'{}'|0"}},
        {"messages",
         {"id|TEXT|0|NULL|1", "session_id|TEXT|1|NULL|0", "role|TEXT|1|NULL|0", "content|TEXT|0|NULL|0",
          "name|TEXT|0|NULL|0", "tool_call_id|TEXT|0|NULL|0", "created_at|REAL|0|NULL|0",
          "token_count|INTEGER|0|NULL|0", "metadata|TEXT|0|'{}'|0"}},
        {"tool_calls",
         {"id|TEXT|0|NULL|1", "session_id|TEXT|0|NULL|0", "name|TEXT|1|NULL|0", "arguments|TEXT|0|'{}'|0",
          "status|TEXT|0|NULL|0", "output|TEXT|0|''|0", "error|TEXT|0|NULL|0", "risky|INTEGER|0|0|0",
          "created_at|REAL|0|NULL|0", "finished_at|REAL|0|NULL|0"}},
        {"command_approvals",
         {"id|TEXT|0|NULL|1", "project_id|TEXT|0|NULL|0", "command|TEXT|1|NULL|0", "category|TEXT|0|'general'|0",
          "decision|TEXT|0|NULL|0", "always|INTEGER|0|0|0", "created_at|REAL|0|NULL|0", "tool|TEXT|0|NULL|0",
          "scope|TEXT|0|'agent'|0", "covers|TEXT|0|NULL|0", "subject|TEXT|0|''|0"}},
        {"files_index",
         {"id|TEXT|0|NULL|1", "project_id|TEXT|1|NULL|0", "path|TEXT|1|NULL|0", "language|TEXT|0|''|0",
          "size|INTEGER|0|0|0", "mtime|REAL|0|0|0", "summary|TEXT|0|''|0", "symbols|TEXT|0|'[]'|0",
          "content_excerpt|TEXT|0|''|0", "indexed_at|REAL|0|NULL|0"}},
        {"checkpoints",
         {"id|INTEGER|0|NULL|1", "session_id|TEXT|0|NULL|0", "project_root|TEXT|1|NULL|0",
          "snapshot_id|TEXT|1|NULL|0", "message_id|TEXT|0|NULL|0", "created_at|REAL|0|NULL|0",
          "closed_at|REAL|0|NULL|0", "undone_at|REAL|0|NULL|0", "bytes|INTEGER|0|0|0", "project_id|TEXT|0|NULL|0",
          "interrupted|INTEGER|0|0|0"}},
        {"checkpoint_files",
         {"checkpoint_id|INTEGER|1|NULL|1", "seq|INTEGER|1|NULL|0", "path|TEXT|1|NULL|2", "existed|INTEGER|0|0|0",
          "saved|INTEGER|0|0|0", "size|INTEGER|0|0|0", "after_exists|INTEGER|0|NULL|0",
          "after_size|INTEGER|0|0|0", "after_digest|TEXT|0|''|0", "kind|TEXT|0|''|0", "mode|INTEGER|0|0|0",
          "link_target|TEXT|0|''|0"}},
        {"files_index_excerpts", {"file_id|TEXT|1|NULL|1", "content_excerpt|TEXT|1|''|0"}},
        {"server_facts",
         {"endpoint|TEXT|1|NULL|1", "model|TEXT|1|NULL|2", "name|TEXT|1|NULL|3", "value|TEXT|1|''|0",
          "learned_at|REAL|1|NULL|0"}},
    };
    for (const auto& [table, expected] : columns) {
        // Adds the table's name to a failure message, since the assertion in the loop is the same
        // for each table.
        SCOPED_TRACE(table);
        // SQLite reports a default as SQL source, so text defaults keep their quotes, as in
        // 'unknown' or ''. The last value is the column's position in the primary key, counted
        // from 1, and 0 outside it: checkpoint_files has checkpoint_id at 1 and path at 2.
        EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", ifnull(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                           table + "')"),
                  expected);
    }

    // Foreign keys: table|column|target table|target column|on delete.
    EXPECT_EQ(raw.rows("SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m, "
                       "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.rowid"),
              (std::vector<std::string>{"sessions|project_id|projects|id|SET NULL",
                                        "messages|session_id|sessions|id|CASCADE",
                                        "checkpoint_files|checkpoint_id|checkpoints|id|CASCADE"}));

    // Unique constraints other than primary keys.
    EXPECT_EQ(raw.rows("SELECT m.name, group_concat(c.name, ',') FROM sqlite_master m, pragma_index_list(m.name) i, "
                       "pragma_index_info(i.name) c WHERE m.type = 'table' AND i.origin = 'u' "
                       "GROUP BY m.name, i.name ORDER BY m.rowid"),
              (std::vector<std::string>{"projects|root_path", "files_index|project_id,path"}));

    // Named indexes, in creation order: index|table|column:desc,...
    EXPECT_EQ(raw.rows("SELECT m.name, m.tbl_name, (SELECT group_concat(x.name || ':' || x.desc, ',') FROM "
                       "pragma_index_xinfo(m.name) x WHERE x.key = 1) FROM sqlite_master m "
                       "WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.rowid"),
              (std::vector<std::string>{"idx_messages_session|messages|session_id:0,created_at:0",
                                        "idx_sessions_updated|sessions|updated_at:1",
                                        "idx_toolcalls_session|tool_calls|session_id:0,created_at:0",
                                        "idx_approvals_project|command_approvals|project_id:0",
                                        "idx_checkpoints_session|checkpoints|session_id:0,id:0"}));

    // For a trigger, tbl_name is the table it watches, so all three run on changes to files_index
    // and not on the tables that hold excerpts or search data.
    EXPECT_EQ(raw.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'"),
              (std::vector<std::string>{"files_index_drop_excerpt|files_index", "files_index_drop_words|files_index",
                                        "files_index_drop_grams|files_index"}));

    // WAL mode is recorded in the database file, so a connection that did not set it still reports
    // it.
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
    // The version is kept as an ordinary settings row whose value column is text, hence the
    // conversion before comparing.
    EXPECT_EQ(raw.scalar("SELECT value FROM settings WHERE key = '__schema_version__'"), std::to_string(SCHEMA_VERSION));
}

// Lowering the stored version makes the next open treat a complete, filled database as an old one.
// The upgrade steps must then leave rows and schema as they were and only put the version back.
TEST(DatabaseLifeCycle, ReopeningChangesOnlyTheVersionRow) {
    TempDir dir;
    const auto file = dir.path() / "studio.db";
    // Lists ten tables row by row in rowid order, each row prefixed with its table's name, and
    // ends with the SQL of the whole schema. Any changed, added, lost or reordered row or altered
    // definition makes two dumps differ.
    const auto dump = [&] {
        RawDb raw(file);
        std::vector<std::string> all;
        for (const char* table : {"settings", "projects", "sessions", "messages", "tool_calls", "command_approvals",
                                  "files_index", "checkpoints", "checkpoint_files", "files_index_excerpts"}) {
            for (auto& row : raw.rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
                all.push_back(std::string(table) + ":" + row);
            }
        }
        all.push_back(raw.scalar("SELECT group_concat(sql, ';') FROM sqlite_master"));
        return all;
    };
    {
        // The enclosing block closes this store before the first dump. Inside it the parents go in
        // first: the project before its session and the session before its message, as the foreign
        // keys demand.
        Database db(file);
        Project p;
        p.name = "demo";
        p.root_path = "/tmp/demo";
        db.upsert_project(p);
        Session s;
        s.project_id = p.id;
        db.create_session(s);
        Message m;
        m.session_id = s.id;
        m.content = "hello";
        db.add_message(m);
        db.set_setting("theme", "dark");
        FileIndexEntry f;
        f.project_id = p.id;
        f.path = "a.py";
        f.content_excerpt = "print(1)";
        db.upsert_file_index(f);
    }
    // Taken while the version row still holds the current number, so the final comparison also
    // proves that reopening restored it.
    const auto before = dump();
    // The temporary connection lives only for this statement, so it is closed before the store
    // opens the file again.
    RawDb(file).exec("UPDATE settings SET value = '0' WHERE key = '__schema_version__'");
    Database(file).close();
    EXPECT_EQ(dump(), before);
}

// After close, each call must report SQLITE_MISUSE as a DatabaseError, whether it reads, writes
// one row or writes a batch. Closing a second time does nothing.
TEST(DatabaseLifeCycle, EveryOperationAfterCloseFailsClearly) {
    Database db(":memory:");
    const Session s = db.create_session();
    db.close();
    EXPECT_TRUE(db.is_closed());
    EXPECT_NO_THROW(db.close());
    EXPECT_EQ(error_code_of([&] { db.get_setting("k"); }), SQLITE_MISUSE);
    EXPECT_EQ(error_code_of([&] { db.list_messages(s.id); }), SQLITE_MISUSE);
    // The batch call normally returns the failures of single entries. A closed store concerns the
    // whole batch, so it has to throw rather than list the entry as failed.
    EXPECT_EQ(error_code_of([&] { db.upsert_file_index_many({FileIndexEntry{}}); }), SQLITE_MISUSE);
    EXPECT_EQ(error_code_of([&] { db.update_session(s.id, {{"title", "x"}}); }), SQLITE_MISUSE);
}

TEST(DatabaseLifeCycle, ConstructorFailsWhenTheDirectoryCannotBeMade) {
    TempDir dir;
    const auto blocker = dir.path() / "file";
    { std::ofstream(blocker) << "x"; }
    // The parent of this path is a regular file, so the directory the constructor would need
    // cannot be created.
    EXPECT_THROW(Database(blocker / "studio.db"), DatabaseError);
    EXPECT_THROW(Database(dir.path()), DatabaseError);  // a directory is no database file
}

// Keeps the nine permission bits and drops the file type. A file that cannot be examined gives 0,
// so an absent -wal or -shm file fails the comparison with 0600 instead of passing unnoticed.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// Every chat lives in these files: new ones are private, and ones left by an
// earlier run with a looser mode are made private when the store opens.
TEST(DatabaseLifeCycle, FilesAreReadableByTheOwnerOnly) {
    // With this mask an ordinary create can end up as 0644, so finding 0600 shows that the store
    // narrows the mode itself and does not lean on the environment. The mask belongs to the whole
    // process, which is why the old one is put back at the end.
    const mode_t old_mask = ::umask(022);
    TempDir dir;
    const auto file = dir.path() / "studio.db";
    {
        Database db(file);
        // Writes something so that the -wal and -shm files exist by the time their modes are
        // checked.
        db.set_setting("theme", "dark");
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << "new" << suffix;
        }
    }
    {
        // A crashed run leaves all three behind.
        RawDb raw(file);
        // Turning off automatic checkpoints leaves the update in the -wal file instead of moving
        // it to the main file. The raw connection stays open until the end of the block, because
        // the last connection to close would normally clear the log away.
        raw.exec("PRAGMA wal_autocheckpoint=0; UPDATE settings SET value = 'light' WHERE key = 'theme'");
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::permissions(file.string() + suffix, std::filesystem::perms(0644));
        }
        Database db(file);
        // The value was only in the log, so reading "light" proves that the log was used and not
        // discarded while its mode was changed.
        EXPECT_EQ(db.get_setting("theme"), "light");
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << "older" << suffix;
        }
    }
    ::umask(old_mask);
}

// A JSON cell nested deeper than any value the store writes reads as a
// default instead of taking the process down.
TEST_F(DatabaseTest, DeeplyNestedJsonCellReadsAsDefault) {
    RawDb raw(file_);
    // Equal numbers of opening and closing brackets make well-formed JSON, so it is the depth of
    // 100000, not a syntax error, that the reader has to refuse. A parser or destructor that
    // recurses once per level could run out of stack here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    raw.exec("INSERT INTO sessions (id, title, metadata) VALUES ('s', 't', '" + deep + "')");
    raw.exec("INSERT INTO settings (key, value) VALUES ('deep', '" + deep + "')");
    EXPECT_EQ(db_.get_session("s")->metadata, Json::object());
    EXPECT_EQ(db_.get_setting_json("deep", "fallback"), "fallback");
}

// ---- settings ----

TEST_F(DatabaseTest, SettingsTextAndJson) {
    EXPECT_EQ(db_.get_setting("missing", "fallback"), "fallback");
    db_.set_setting("k", "one");
    db_.set_setting("k", "two");
    EXPECT_EQ(db_.get_setting("k"), "two");
    db_.set_setting("k", std::nullopt);
    EXPECT_EQ(db_.get_setting("k", "fallback"), std::nullopt);  // a null row is null, not the default

    // In a raw string the escape stays six characters, so the JSON parser decodes it, not the C++
    // compiler. The next check shows that the store writes the letter back as the same ASCII
    // escape, with a space after each colon and comma.
    db_.set_setting_json("j", Json::parse(R"({"b": [1, 2], "a": "\u00e9"})"));
    EXPECT_EQ(RawDb(file_).scalar("SELECT value FROM settings WHERE key = 'j'"),
              R"({"b": [1, 2], "a": "\u00e9"})");
    EXPECT_EQ(db_.get_setting_json("j"), Json::parse(R"({"b": [1, 2], "a": "\u00e9"})"));
    // Object keys keep the order they were given in. A container that sorts its keys would put "a"
    // first.
    EXPECT_EQ(db_.get_setting_json("j").begin().key(), "b");

    // A stored JSON null is a value like any other and comes back as null. The default of 7 is
    // only for absent keys and, as below, for text that does not parse.
    db_.set_setting_json("n", nullptr);
    EXPECT_TRUE(db_.get_setting_json("n", 7).is_null());
    // Empty, malformed and cut-off text each give the caller's default, without an exception.
    for (const char* bad : {"", "not json", "{\"a\": "}) {
        db_.set_setting("bad", bad);
        EXPECT_EQ(db_.get_setting_json("bad", 7), 7) << bad;
    }
    EXPECT_EQ(db_.get_setting_json("missing", "d"), "d");
}

// ---- projects ----

// One value per endpoint, model and name; stale facts (older than the age
// asked for, or dated in the future by a clock that moved) are not trusted.
TEST_F(DatabaseTest, ServerFactsAreKeptPerEndpointModelAndNameWhileFresh) {
    // The values are endpoint, model, name and value. The time is left out here, and the check
    // further down expects it to be about now.
    db_.set_server_fact({"http://a/v1", "m", "context_window", "4096"});
    db_.set_server_fact({"http://a/v1", "m", "context_window", "2048"});  // replaces
    db_.set_server_fact({"http://a/v1", "n", "context_window", "9999"});
    db_.set_server_fact({"http://b/v1", "m", "tool_protocol", "native"});
    const auto fact = db_.get_server_fact("http://a/v1", "m", "context_window");
    ASSERT_TRUE(fact);
    EXPECT_EQ(fact->value, "2048");
    EXPECT_NEAR(fact->learned_at, now_ts(), 60.0);
    EXPECT_EQ(db_.get_server_fact("http://a/v1", "n", "context_window")->value, "9999");
    // The second endpoint does have a fact for this model, but under another name. All three parts
    // of the key must match.
    EXPECT_FALSE(db_.get_server_fact("http://b/v1", "m", "context_window"));

    const double day = 24 * 3600.0;
    // Eight days is past the default age and within the ten days allowed in the second lookup. The
    // fact is thus refused at reading time and not deleted, or the longer limit would find
    // nothing.
    db_.set_server_fact({"http://c/v1", "m", "context_window", "1", now_ts() - 8 * day});
    // A time one day ahead gives a negative age, which a plain "younger than a week" test would
    // accept. Such a fact has to be refused separately.
    db_.set_server_fact({"http://d/v1", "m", "context_window", "1", now_ts() + day});
    EXPECT_FALSE(db_.get_server_fact("http://c/v1", "m", "context_window")) << "older than a week";
    EXPECT_TRUE(db_.get_server_fact("http://c/v1", "m", "context_window", 10 * day));
    EXPECT_FALSE(db_.get_server_fact("http://d/v1", "m", "context_window")) << "learned in the future";

    // With a model, only that model's facts at the endpoint go; without one, the whole endpoint is
    // cleared. Facts of other endpoints stay in both cases.
    db_.forget_server_facts("http://a/v1", std::string("m"));
    EXPECT_FALSE(db_.get_server_fact("http://a/v1", "m", "context_window"));
    EXPECT_TRUE(db_.get_server_fact("http://a/v1", "n", "context_window"));
    db_.forget_server_facts("http://a/v1");
    EXPECT_FALSE(db_.get_server_fact("http://a/v1", "n", "context_window"));
    EXPECT_TRUE(db_.get_server_fact("http://b/v1", "m", "tool_protocol"));
}

// The root path identifies a project. An upsert on a known root overwrites the descriptive fields
// but leaves the id and creation time, so sessions that refer to the project stay attached.
TEST_F(DatabaseTest, UpsertProjectOnAKnownRootKeepsIdAndCreationTime) {
    Project first;
    first.name = "old";
    first.root_path = "/work/demo";
    first.created_at = 100.0;
    first.last_opened_at = 100.0;
    EXPECT_EQ(db_.upsert_project(first).id, first.id);

    Project again;
    again.name = "new";
    again.root_path = "/work/demo";
    again.project_type = "python";
    again.description = "d";
    again.created_at = 500.0;
    again.last_opened_at = 600.0;
    again.metadata = {{"k", "v"}};
    // The second project brought its own id and a creation time of 500. The returned object
    // describes the stored row instead, with the first id and 100, so callers must go on with the
    // return value and not with what they passed in.
    const Project stored = db_.upsert_project(again);
    EXPECT_EQ(stored.id, first.id);
    EXPECT_EQ(stored.created_at, 100.0);
    EXPECT_EQ(stored.name, "new");
    EXPECT_EQ(stored.project_type, "python");
    EXPECT_EQ(stored.description, "d");
    EXPECT_EQ(stored.last_opened_at, 600.0);
    EXPECT_EQ(stored.metadata, again.metadata);
    EXPECT_EQ(db_.list_projects().size(), 1u);

    // A new root whose id is taken is a primary-key violation, not an update.
    Project clash;
    clash.id = first.id;
    clash.name = "x";
    clash.root_path = "/work/other";
    EXPECT_EQ(error_code_of([&] { db_.upsert_project(clash); }), SQLITE_CONSTRAINT_PRIMARYKEY);

    EXPECT_EQ(db_.get_project_by_path("/work/demo")->id, first.id);
    // Paths are compared exactly as stored. A trailing slash or a different case names another
    // project, so callers must use one spelling of a root throughout.
    EXPECT_FALSE(db_.get_project_by_path("/work/demo/"));
    EXPECT_FALSE(db_.get_project_by_path("/WORK/demo"));
    EXPECT_EQ(db_.get_project(first.id)->root_path, "/work/demo");
    EXPECT_FALSE(db_.get_project("nope"));
}

TEST_F(DatabaseTest, ProjectsListMostRecentFirstWithNullTimesLast) {
    for (const auto& [root, opened] : std::vector<std::pair<std::string, double>>{{"/a", 1}, {"/b", 3}, {"/c", 2}}) {
        Project p;
        p.name = root;
        p.root_path = root;
        p.last_opened_at = opened;
        db_.upsert_project(p);
    }
    // Leaves last_opened_at null, which is why the row goes in through the raw connection. SQLite
    // ranks null below any number, so a descending sort puts it last, after the opening times 3, 2
    // and 1.
    RawDb(file_).exec("INSERT INTO projects (id, name, root_path) VALUES ('n', 'n', '/n')");
    std::vector<std::string> roots;
    for (const auto& p : db_.list_projects()) roots.push_back(p.root_path);
    EXPECT_EQ(roots, (std::vector<std::string>{"/b", "/c", "/a", "/n"}));
    EXPECT_EQ(db_.list_projects(2).size(), 2u);
}

// The foreign key is declared ON DELETE SET NULL: removing a project empties the reference in its
// sessions, and the conversations themselves survive.
TEST_F(DatabaseTest, DeletingAProjectKeepsItsSessionsWithoutProject) {
    Project p;
    p.name = "p";
    p.root_path = "/p";
    db_.upsert_project(p);
    const Session s = make_session(p.id);
    db_.delete_project(p.id);
    ASSERT_TRUE(db_.get_session(s.id));
    EXPECT_EQ(db_.get_session(s.id)->project_id, std::nullopt);
}

// ---- sessions ----

TEST_F(DatabaseTest, CreateSessionIsAPlainInsert) {
    Session s;
    s.title = "t";
    s.model = "m";
    s.autonomy_level = AutonomyLevel::FULL_AGENT;
    s.metadata = {{"x", 1}};
    db_.create_session(s);
    const Session back = *db_.get_session(s.id);
    EXPECT_EQ(back.title, "t");
    EXPECT_EQ(back.model, "m");
    EXPECT_EQ(back.autonomy_level, AutonomyLevel::FULL_AGENT);
    EXPECT_EQ(back.metadata, s.metadata);
    EXPECT_EQ(back.created_at, s.created_at);

    // Unlike upsert_project, creating a session never updates. A repeated id is refused, so an
    // existing session cannot be overwritten by accident.
    EXPECT_EQ(error_code_of([&] { db_.create_session(s); }), SQLITE_CONSTRAINT_PRIMARYKEY);
    Session orphan;
    // The foreign key is checked at the insert, and the refused session leaves no row behind.
    orphan.project_id = "no-such-project";
    EXPECT_EQ(error_code_of([&] { db_.create_session(orphan); }), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_FALSE(db_.get_session(orphan.id));
}

TEST_F(DatabaseTest, ListSessionsFiltersByProjectAndOrdersByUpdate) {
    Project p;
    p.name = "p";
    p.root_path = "/p";
    db_.upsert_project(p);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        Session s;
        // The first two sessions belong to the project and the third to none. Update times are 10,
        // 11 and 12, so the newest is the one the project filter must leave out.
        s.project_id = i < 2 ? std::optional<std::string>(p.id) : std::nullopt;
        s.updated_at = 10.0 + i;
        ids.push_back(db_.create_session(s).id);
    }
    const auto ids_of = [](const std::vector<Session>& sessions) {
        std::vector<std::string> result;
        for (const auto& s : sessions) result.push_back(s.id);
        return result;
    };
    EXPECT_EQ(ids_of(db_.list_sessions()), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
    EXPECT_EQ(ids_of(db_.list_sessions(p.id)), (std::vector<std::string>{ids[1], ids[0]}));
    // The limit applies after sorting, so a limit of 1 gives the most recently updated session and
    // not the first one inserted.
    EXPECT_EQ(ids_of(db_.list_sessions(std::nullopt, 1)), (std::vector<std::string>{ids[2]}));
}

TEST_F(DatabaseTest, UpdateSessionSetsKnownFieldsAndTheUpdateTime) {
    Session s;
    s.updated_at = 5.0;
    db_.create_session(s);

    // An empty set of fields is no update at all, and the time stays at 5.0.
    db_.update_session(s.id, {});
    EXPECT_EQ(db_.get_session(s.id)->updated_at, 5.0);

    const double before = now_ts();
    // Unknown names and the id are ignored rather than refused. The call still counts as a change:
    // the update time moves to now although no other field does.
    db_.update_session(s.id, {{"bogus", "x"}, {"id", "hijack"}});
    Session back = *db_.get_session(s.id);
    EXPECT_GE(back.updated_at, before);
    EXPECT_EQ(back.id, s.id);

    // An explicit updated_at takes the place of the automatic one, so 42.5 is stored and not the
    // current time.
    db_.update_session(s.id, {{"title", "Renamed"},
                              {"model", "gpt"},
                              {"autonomy_level", AutonomyLevel::AUTONOMOUS_LOOP},
                              {"metadata", Json{{"z", 1}, {"a", "\u00e9"}}},
                              {"updated_at", 42.5}});
    back = *db_.get_session(s.id);
    EXPECT_EQ(back.title, "Renamed");
    EXPECT_EQ(back.model, "gpt");
    EXPECT_EQ(back.autonomy_level, AutonomyLevel::AUTONOMOUS_LOOP);
    EXPECT_EQ(back.updated_at, 42.5);
    // Reads the cells as they lie on disk: the enumeration as lower-case text, the metadata in
    // insertion order with the accented letter as an ASCII escape. There is just one session, so
    // no condition is needed.
    EXPECT_EQ(RawDb(file_).scalar("SELECT autonomy_level || ' ' || metadata FROM sessions"),
              R"(autonomous_loop {"z": 1, "a": "\u00e9"})");

    // An empty optional writes null, which is how a field is cleared; leaving the field out of the
    // update would keep its old value.
    db_.update_session(s.id, {{"model", std::optional<std::string>()}});
    EXPECT_EQ(db_.get_session(s.id)->model, std::nullopt);

    // An unknown id matches no row. The update then does nothing, without an error and without
    // creating a session.
    EXPECT_NO_THROW(db_.update_session("unknown", {{"title", "x"}}));
    EXPECT_EQ(db_.list_sessions().size(), 1u);
}

TEST_F(DatabaseTest, DeletingASessionRemovesMessagesButKeepsToolCalls) {
    const Session s = make_session();
    db_.add_message(message(s.id, "hi", 1.0));
    // This call outlives its session because tool_calls has no foreign key. Messages do have one,
    // with ON DELETE CASCADE, and go with the session.
    logged_call(s.id, "read_file");

    db_.delete_session(s.id);
    EXPECT_FALSE(db_.get_session(s.id));
    EXPECT_EQ(RawDb(file_).scalar("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(db_.list_tool_calls(s.id).size(), 1u);
}

// ---- messages ----

TEST_F(DatabaseTest, AddMessageStoresAndTouchesItsSession) {
    Session s;
    // A time this far in the past makes the touch visible: if adding a message left the session
    // alone, 1.0 would still be there.
    s.updated_at = 1.0;
    db_.create_session(s);
    Message m = message(s.id, "caf\u00e9", 2.0);
    m.role = MessageRole::TOOL;
    m.name = "read_file";
    m.tool_call_id = "c1";
    m.token_count = 12;
    m.metadata = {{"k", "v"}};
    db_.add_message(m);
    EXPECT_GT(db_.get_session(s.id)->updated_at, 1.0);

    const Message back = db_.list_messages(s.id).at(0);
    EXPECT_EQ(back.id, m.id);
    EXPECT_EQ(back.role, MessageRole::TOOL);
    EXPECT_EQ(back.content, "caf\u00e9");
    EXPECT_EQ(back.name, "read_file");
    EXPECT_EQ(back.tool_call_id, "c1");
    EXPECT_EQ(back.token_count, 12);
    EXPECT_EQ(back.metadata, m.metadata);

    db_.delete_messages(s.id);
    EXPECT_TRUE(db_.list_messages(s.id).empty());
}

TEST_F(DatabaseTest, AddMessageForAnUnknownSessionStoresNothing) {
    // Caught by hand and not through error_code_of, because the constraint flag and the kind name
    // of the exception are checked as well as its code.
    try {
        db_.add_message(message("no-such-session", "lost", 1.0));
        FAIL() << "insert succeeded";
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.is_constraint());
        EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
        EXPECT_STREQ(e.kind(), "DatabaseError");
    }
    // Storing a message also touches its session, so a refused insert must not leave either half
    // of the work behind as a row.
    EXPECT_EQ(RawDb(file_).scalar("SELECT count(*) FROM messages"), "0");
}

TEST_F(DatabaseTest, ListMessagesGivesTheOldestInTimeOrder) {
    const Session s = make_session();
    std::vector<int> order(300);
    for (int i = 0; i < 300; ++i) order[static_cast<std::size_t>(i)] = i;
    // The fixed seed repeats the same shuffle on each run. Each message's content is its rank in
    // time, so a query that returned insertion order would fail at once.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<Message> batch;
    for (int i : order) batch.push_back(message(s.id, std::to_string(i), 1000.0 + i));
    for (const auto& m : batch) db_.add_message(m);

    const auto oldest = db_.list_messages(s.id, 200);
    ASSERT_EQ(oldest.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(oldest[static_cast<std::size_t>(i)].content, std::to_string(i));

    // The newest, still oldest first; a limit beyond the session gives all of it.
    const auto newest = db_.latest_messages(s.id, 200);
    ASSERT_EQ(newest.size(), 200u);
    // Of the 300 messages, the newest 200 are numbers 100 to 299. They must come back oldest
    // first, so index 0 holds "100" and index 199 holds "299".
    for (int i = 0; i < 200; ++i) EXPECT_EQ(newest[static_cast<std::size_t>(i)].content, std::to_string(100 + i));
    EXPECT_EQ(db_.latest_messages(s.id, 1000).size(), 300u);

    // Equal times keep the order of insertion.
    const Session tied = make_session();
    // With equal times the sort needs a second key. Without one SQLite may return tied rows in any
    // order, and a conversation could change its order between reads.
    for (const char* text : {"first", "second", "third"}) db_.add_message(message(tied.id, text, 5.0));
    std::vector<std::string> texts;
    for (const auto& m : db_.list_messages(tied.id)) texts.push_back(m.content);
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
    texts.clear();
    // Picking the newest rows and giving them oldest first turns the order round twice, and the
    // tie-break has to turn with it: the last two of three are "second" and "third", in that
    // order.
    for (const auto& m : db_.latest_messages(tied.id, 2)) texts.push_back(m.content);
    EXPECT_EQ(texts, (std::vector<std::string>{"second", "third"}));
}

// ---- tool calls ----

TEST_F(DatabaseTest, LogToolCallUpdatesOnlyTheOutcome) {
    ToolCall call;
    call.session_id = "s";
    call.name = "run_command";
    call.arguments = {{"command", "ls"}};
    call.status = ToolStatus::RUNNING;
    call.risky = true;
    call.created_at = 10.0;
    db_.log_tool_call(call);

    // The copy keeps the id, so logging it addresses the row already stored. Every other field
    // that follows is changed, to show which of them an update may touch.
    ToolCall finished = call;
    finished.name = "renamed";
    finished.arguments = {{"command", "rm"}};
    finished.risky = false;
    finished.created_at = 99.0;
    finished.status = ToolStatus::ERROR;
    finished.output = "out";
    finished.error = "boom";
    finished.finished_at = 11.0;
    db_.log_tool_call(finished);

    const auto calls = db_.list_tool_calls("s");
    ASSERT_EQ(calls.size(), 1u);
    const ToolCall& back = calls[0];
    // Name, arguments, risk flag and creation time remain those of the first log, so the record of
    // what was asked for cannot be rewritten later. Status, output, error and finishing time come
    // from the second.
    EXPECT_EQ(back.name, "run_command");
    EXPECT_EQ(back.arguments, call.arguments);
    EXPECT_TRUE(back.risky);
    EXPECT_EQ(back.created_at, 10.0);
    EXPECT_EQ(back.status, ToolStatus::ERROR);
    EXPECT_EQ(back.output, "out");
    EXPECT_EQ(back.error, "boom");
    EXPECT_EQ(back.finished_at, 11.0);
}

// ---- command approvals ----

TEST_F(DatabaseTest, AlwaysAllowMatchesProjectExactlyWithNullMatchingNull) {
    // One standing approval without a project, one for project P, and one for P that was given
    // only once. The times 1, 2 and 3 fix the order in which the lists must return them.
    const auto add = [&](std::optional<std::string> project, const std::string& category, bool always, double at) {
        CommandApproval a;
        a.project_id = std::move(project);
        a.command = "cmd";
        a.category = category;
        a.always = always;
        a.decision = always ? ApprovalDecision::ALWAYS_ALLOW : ApprovalDecision::APPROVE_ONCE;
        a.created_at = at;
        db_.add_command_approval(a);
    };
    add(std::nullopt, "install", true, 1);
    add(std::string("P"), "docker", true, 2);
    add(std::string("P"), "network", false, 3);

    struct Case {
        const char* category;
        std::optional<std::string> project;
        bool found;
    };
    // An approval without a project does not extend to P, nor one for P to other projects or to
    // none. A plain SQL equality is never true for null, so the first case needs a comparison that
    // treats two nulls as equal. The network approval was not standing and never matches.
    const Case cases[] = {
        {"install", std::nullopt, true},  {"install", std::string("P"), false}, {"docker", std::string("P"), true},
        {"docker", std::nullopt, false},  {"docker", std::string("Q"), false},  {"network", std::string("P"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db_.find_always_allow(c.category, c.project), c.found)
            << c.category << " / " << c.project.value_or("null");
    }

    const auto categories = [](const std::vector<CommandApproval>& rows) {
        std::vector<std::string> result;
        for (const auto& a : rows) result.push_back(a.category);
        return result;
    };
    EXPECT_EQ(categories(db_.list_command_approvals()), (std::vector<std::string>{"network", "docker", "install"}));
    EXPECT_EQ(categories(db_.list_command_approvals(std::string("P"))),
              (std::vector<std::string>{"network", "docker"}));
    EXPECT_EQ(categories(db_.list_command_approvals(std::string("P"), true)), (std::vector<std::string>{"docker"}));
    // In the listing, no project means no filter, so P's docker approval is included. That differs
    // from find_always_allow, where no project matches only approvals that have none.
    EXPECT_EQ(categories(db_.list_command_approvals(std::nullopt, true)),
              (std::vector<std::string>{"docker", "install"}));
    EXPECT_EQ(db_.list_command_approvals().back().decision, ApprovalDecision::ALWAYS_ALLOW);
}

// ---- file index ----

TEST_F(DatabaseTest, UpsertFileIndexKeepsTheRowIdOfAKnownPath) {
    const FileIndexEntry first = db_.upsert_file_index(entry("src/a.py", "old"));
    FileIndexEntry second = entry("src/a.py", "new", {"main"});
    second.language = "python";
    second.size = 12;
    second.mtime = 3.5;
    second.content_excerpt = "def main(): pass";
    // The call hands back the id it was given, while the row read below keeps the id of the first
    // insert. Whoever needs the stored id of a known path has to read it back, unlike with
    // upsert_project.
    EXPECT_EQ(db_.upsert_file_index(second).id, second.id);

    const auto rows = db_.list_file_index("p1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, first.id);
    EXPECT_EQ(rows[0].summary, "new");
    EXPECT_EQ(rows[0].symbols, std::vector<std::string>{"main"});
    EXPECT_EQ(rows[0].language, "python");
    EXPECT_EQ(rows[0].size, 12);
    EXPECT_EQ(rows[0].mtime, 3.5);
    EXPECT_EQ(rows[0].content_excerpt, "def main(): pass");
}

// What the search tool promises: the files whose fields contain the text
// as written. Three characters and more go through the trigram index.
TEST_F(DatabaseTest, FindFileIndexTextMatchesTheTextAsWritten) {
    store_search_fixture();

    struct Case {
        const char* query;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"a_c", {}},                                        // "_" is only itself
        {"e_a", {"lib/util.py"}},
        {"%", {"B.md"}},                                    // so is "%"
        {"0%", {"B.md"}},
        {"ABC", {"src/abc.py"}},                            // letters ignore case
        {"c.p", {"src/aXc.py", "src/abc.py"}},
        {"build", {"B.md"}},                                // summary matches
        {"parse_args", {"lib/util.py"}},                    // symbols match
        {"HANDLER", {"lib/\u00c9t\u00e9.txt"}},            // the excerpt matches
        {"(\"hi\")", {"lib/\u00c9t\u00e9.txt"}},          // quotes are text
        {"\u00e9t\u00e9", {"lib/\u00c9t\u00e9.txt"}},      // letters of other scripts ignore case too
        {"zzz", {}},
    };
    // The order counts too: src/aXc.py precedes src/abc.py because "X" is a smaller byte than "b".
    // The one- and two-character queries cannot use a trigram index, which needs three characters,
    // yet must give equally literal matches.
    for (const Case& c : cases) EXPECT_EQ(paths(db_.find_file_index_text("p1", c.query)), c.found) << c.query;
    EXPECT_EQ(db_.find_file_index_text("p1", "src", 1).size(), 1u);

    // A row rewritten or deleted is found by its new text only.
    FileIndexEntry changed = entry("src/abc.py", "renamed things");
    // Replaces the summary of a row already indexed. The search data has to change with it, or the
    // new word would not be found.
    db_.upsert_file_index(changed);
    EXPECT_EQ(paths(db_.find_file_index_text("p1", "renamed")), std::vector<std::string>{"src/abc.py"});
    // After the deletion the same query must find nothing, so entries in the search index may not
    // outlive their row.
    db_.delete_file_index_paths("p1", {"src/abc.py"});
    EXPECT_TRUE(db_.find_file_index_text("p1", "renamed").empty());
}

// The counterpart of the literal search above: here the query is a LIKE pattern, and its wildcards
// keep their meaning. SQLite's built-in LIKE folds ASCII letters only, so the accented query that
// the literal search finds gives nothing.
TEST_F(DatabaseTest, SearchFileIndexUsesUnescapedCaseInsensitiveLike) {
    store_search_fixture();

    struct Case {
        const char* query;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"a_c", {"src/aXc.py", "src/abc.py"}},                     // "_" is any one character
        {"ABC", {"src/abc.py"}},                                   // ASCII letters ignore case
        {"build", {"B.md"}},                                       // summary matches
        {"parse_args", {"lib/util.py"}},                           // symbols JSON text matches
        {"HANDLER", {"lib/\u00c9t\u00e9.txt"}},                   // the excerpt matches
        {"%", {"B.md", "lib/util.py", "lib/\u00c9t\u00e9.txt", "src/aXc.py", "src/abc.py"}},  // byte order
        {"\u00e9t\u00e9", {}},                                     // non-ASCII letters keep their case
        {"zzz", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(paths(db_.search_file_index("p1", c.query)), c.found) << c.query;
    // An empty query matches every entry of the project, so the limit alone decides how many come
    // back.
    EXPECT_EQ(db_.search_file_index("p1", "", 2).size(), 2u);

    EXPECT_EQ(paths(db_.list_file_index("p1", 2)), (std::vector<std::string>{"B.md", "lib/util.py"}));
    db_.clear_file_index("p1");
    EXPECT_TRUE(db_.list_file_index("p1").empty());
    // Clearing p1 must leave the entry of p2, although that has the same path as one of those
    // removed.
    EXPECT_EQ(db_.list_file_index("p2").size(), 1u);
}

TEST_F(DatabaseTest, UpsertFileIndexManyEqualsOneUpsertPerEntry) {
    // A duplicate path inside the batch, an entry updating an existing row,
    // and one whose id is taken by another path (it must fail alone).
    db_.upsert_file_index(entry("existing.py", "before"));
    std::vector<FileIndexEntry> batch;
    for (int i = 0; i < 20; ++i) batch.push_back(entry("f" + std::to_string(i) + ".py", "s", {"sym"}));
    batch.push_back(entry("f3.py", "second write"));
    batch.push_back(entry("existing.py", "after"));
    FileIndexEntry clash = entry("clash.py");
    // Borrows the id of f0.py, the first entry of the batch. The path is new, so there is no row
    // to update, and the insert collides on the primary key.
    clash.id = batch[0].id;
    // Position 5 is after f0.py at 0, so the id is already taken when this entry is written.
    // Placed before it, the clash would succeed and f0.py would fail instead.
    batch.insert(batch.begin() + 5, clash);

    TempDir other_dir;
    Database reference(other_dir.path() / "studio.db");
    // Copies the stored row together with its id. Both stores then start out the same, and the ids
    // can be compared at the end.
    reference.upsert_file_index(db_.list_file_index("p1").at(0));
    std::vector<std::size_t> reference_failures;
    // Writes the same entries one at a time and notes which of them throw. This is the behaviour
    // the batch call has to reproduce.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
            reference.upsert_file_index(batch[i]);
        } catch (const DatabaseError&) {
            reference_failures.push_back(i);
        }
    }

    const auto failures = db_.upsert_file_index_many(batch);
    ASSERT_EQ(failures.size(), 1u);
    // The index refers to the vector as passed in, so a caller can trace a failure back to its
    // entry even when paths repeat.
    EXPECT_EQ(failures[0].index, 5u);
    EXPECT_EQ(failures[0].path, "clash.py");
    EXPECT_EQ(failures[0].code, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_FALSE(failures[0].error.empty());
    EXPECT_EQ(reference_failures, std::vector<std::size_t>{5});

    const auto stored = db_.list_file_index("p1");
    const auto expected = reference.list_file_index("p1");
    ASSERT_EQ(stored.size(), expected.size());
    // Both hold 21 rows: 23 entries, less the clash and the second f3.py, where existing.py
    // updates its old row. Equal ids show that a repeated path keeps the id of its first write in
    // the batch as well.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].id, expected[i].id);
        EXPECT_EQ(stored[i].path, expected[i].path);
        EXPECT_EQ(stored[i].summary, expected[i].summary);
        EXPECT_EQ(stored[i].symbols, expected[i].symbols);
    }
    EXPECT_TRUE(db_.upsert_file_index_many({}).empty());
    // The connection is back in autocommit: a plain write still commits.
    db_.set_setting("after", "batch");
    // The raw connection sees committed data only. Had the batch left its transaction open, this
    // write would be invisible here.
    EXPECT_EQ(RawDb(file_).scalar("SELECT value FROM settings WHERE key = 'after'"), "batch");
}

TEST_F(DatabaseTest, UpsertFileIndexManyStoresNothingWhenTheWholeBatchFails) {
    db_.upsert_file_index(entry("existing.py", "before"));
    // A trigger that aborts the whole transaction, not just one statement.
    RawDb(file_).exec(
        "CREATE TRIGGER poison BEFORE INSERT ON files_index WHEN NEW.path = 'poison.py' "
        "BEGIN SELECT RAISE(ROLLBACK, 'poisoned batch'); END");
    // The order is deliberate: an insert and an update come before the entry that ends the
    // transaction, and another insert after it. The first two must be undone, and c.py must not be
    // written by itself once the transaction is gone.
    std::vector<FileIndexEntry> batch{entry("a.py"), entry("existing.py", "after"), entry("poison.py"), entry("c.py")};
    // One refused entry is reported in the result, but a lost transaction takes the whole batch
    // with it, so it is thrown.
    EXPECT_THROW(db_.upsert_file_index_many(batch), DatabaseError);

    const auto stored = db_.list_file_index("p1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].path, "existing.py");
    EXPECT_EQ(stored[0].summary, "before");
    // The connection is back in autocommit: a plain write still commits.
    db_.set_setting("after", "rollback");
    EXPECT_EQ(RawDb(file_).scalar("SELECT value FROM settings WHERE key = 'after'"), "rollback");
}

// Excerpts are stored apart from their rows: they must follow every write,
// deletion and clearing of the row, and rows of the older layout (excerpt
// inline) read and match as before.
TEST_F(DatabaseTest, FileIndexExcerptsFollowTheirRows) {
    RawDb raw(file_);
    const auto excerpt_rows = [&] { return raw.scalar("SELECT count(*) FROM files_index_excerpts"); };
    // Gives a marker for an absent path, so a lost row is not mistaken for a row with an empty
    // excerpt.
    const auto excerpt_of = [&](const std::string& path) {
        for (const auto& e : db_.list_file_index("p1")) {
            if (e.path == path) return e.content_excerpt;
        }
        return std::string("<missing>");
    };
    FileIndexEntry a = entry("a.py");
    a.content_excerpt = "alpha";
    FileIndexEntry b = entry("b.py");
    b.content_excerpt = "beta";
    db_.upsert_file_index_many({a, b});
    a.content_excerpt = "alpha two";
    db_.upsert_file_index(a);
    EXPECT_EQ(excerpt_of("a.py"), "alpha two");
    a.content_excerpt = "";
    db_.upsert_file_index(a);
    EXPECT_EQ(excerpt_of("a.py"), "");
    // An empty excerpt has no row of its own: writing one removed alpha's, and the one left
    // belongs to b.py.
    EXPECT_EQ(excerpt_rows(), "1");

    // Writes the older layout directly, with the excerpt in files_index itself and none in the
    // separate table. Reads and searches must fall back to that column.
    raw.exec("INSERT INTO files_index (id, project_id, path, content_excerpt) VALUES ('old', 'p1', 'old.py', "
             "'inline gamma')");
    EXPECT_EQ(excerpt_of("old.py"), "inline gamma");
    EXPECT_EQ(paths(db_.search_file_index("p1", "gamma")), std::vector<std::string>{"old.py"});
    FileIndexEntry rewritten = entry("old.py");
    rewritten.content_excerpt = "delta";
    db_.upsert_file_index(rewritten);  // keeps the id 'old', moves the excerpt out
    EXPECT_EQ(excerpt_of("old.py"), "delta");
    // The inline copy has to be emptied when the excerpt moves out. Otherwise the old text would
    // remain beside the new, and the search for "gamma" below would still match.
    EXPECT_EQ(raw.scalar("SELECT content_excerpt FROM files_index WHERE id = 'old'"), "");
    EXPECT_TRUE(db_.search_file_index("p1", "gamma").empty());

    db_.delete_file_index_paths("p1", {"b.py"});
    // Before the deletion there were two excerpts, for b.py and old.py, as that of a.py is empty.
    // Removing b.py leaves one, and clearing the project leaves none.
    EXPECT_EQ(excerpt_rows(), "1");
    db_.clear_file_index("p1");
    EXPECT_EQ(excerpt_rows(), "0");
}

// Should an excerpt fail after its row was written (here a trigger aborts
// it), the entry goes rather than keep the new row with the old excerpt.
TEST_F(DatabaseTest, UpsertFileIndexManyDropsAnEntryWhoseExcerptFails) {
    FileIndexEntry existing = entry("existing.py", "before");
    existing.content_excerpt = "old text";
    db_.upsert_file_index(existing);
    // ABORT undoes only the statement that failed and keeps the transaction open, unlike the
    // ROLLBACK used above. The files_index row written just before would therefore stay, with its
    // new summary beside the old excerpt.
    RawDb(file_).exec(
        "CREATE TRIGGER poison BEFORE UPDATE ON files_index_excerpts WHEN NEW.content_excerpt = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'poisoned excerpt'); END");
    FileIndexEntry changed = entry("existing.py", "after");
    changed.content_excerpt = "poison";
    FileIndexEntry fresh = entry("fresh.py");
    fresh.content_excerpt = "fine";

    const auto failures = db_.upsert_file_index_many({changed, fresh});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, "existing.py");
    const auto stored = db_.list_file_index("p1");
    // Not even the earlier version of existing.py is left, since the failed entry is removed as a
    // whole. The entry after it in the batch is stored as usual.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].path, "fresh.py");
    EXPECT_EQ(stored[0].content_excerpt, "fine");
}

// ---- reading damaged or sparse rows ----

TEST_F(DatabaseTest, SparseAndDamagedCellsReadAsDefaults) {
    // Fills nullable columns with null, empty or malformed values through the raw connection.
    // Reads must turn these into usable defaults, so that one bad cell does not make a whole list
    // unreadable.
    RawDb raw(file_);
    raw.exec("INSERT INTO projects (id, name, root_path, project_type, description, metadata) "
             "VALUES ('p', 'n', '/r', '', NULL, 'not json')");
    raw.exec("INSERT INTO sessions (id, title, autonomy_level, metadata) VALUES ('s', '', 'warp_speed', '[1, 2]')");
    raw.exec("INSERT INTO messages (id, session_id, role, content, metadata) VALUES ('m', 's', 'user', NULL, '')");
    raw.exec("INSERT INTO tool_calls (id, session_id, name, arguments, status, output, risky) "
             "VALUES ('t', 'q', 'x', '{bad', '', NULL, 7)");
    raw.exec("INSERT INTO command_approvals (id, command, category, decision, always) "
             "VALUES ('a', 'c', NULL, NULL, NULL)");
    raw.exec("INSERT INTO files_index (id, project_id, path, language, size, mtime, symbols, indexed_at) "
             "VALUES ('f1', 'P', 'a', NULL, NULL, NULL, '{}', NULL), ('f2', 'P', 'b', '', 3, 1.5, 'oops', 2), "
             "('f3', 'P', 'c', 'c', 1, 1, '[\"x\", 5]', 2)");

    const Project p = *db_.get_project("p");
    EXPECT_EQ(p.project_type, "unknown");
    EXPECT_EQ(p.description, "");
    EXPECT_EQ(p.last_opened_at, 0.0);
    EXPECT_EQ(p.metadata, Json::object());

    const Session s = *db_.get_session("s");
    EXPECT_EQ(s.title, "New Chat");
    // An autonomy level that is not known reads as SUGGEST rather than failing. The metadata cell
    // holds valid JSON, but an array, and anything other than an object becomes an empty object.
    EXPECT_EQ(s.autonomy_level, AutonomyLevel::SUGGEST);
    EXPECT_EQ(s.created_at, 0.0);
    EXPECT_EQ(s.metadata, Json::object());

    const Message m = db_.list_messages("s").at(0);
    EXPECT_EQ(m.content, "");
    EXPECT_EQ(m.token_count, std::nullopt);
    EXPECT_EQ(m.metadata, Json::object());

    const auto calls = db_.list_tool_calls("q");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, Json::object());
    EXPECT_EQ(calls[0].status, ToolStatus::PENDING);
    EXPECT_EQ(calls[0].output, "");
    // The cell holds 7: any number other than zero counts as true.
    EXPECT_TRUE(calls[0].risky);
    EXPECT_EQ(calls[0].finished_at, std::nullopt);

    const CommandApproval a = db_.list_command_approvals().at(0);
    EXPECT_EQ(a.category, "general");
    // A null decision reads as an approval for one time, and a null always flag as false, so an
    // incomplete row does not turn into a standing permission.
    EXPECT_EQ(a.decision, ApprovalDecision::APPROVE_ONCE);
    EXPECT_FALSE(a.always);

    const auto files = db_.list_file_index("P");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].language, "");
    EXPECT_EQ(files[0].size, 0);
    EXPECT_EQ(files[0].mtime, 0.0);
    EXPECT_TRUE(files[0].symbols.empty());  // "{}" reads as an empty list
    EXPECT_TRUE(files[1].symbols.empty());
    // Only the strings of a list are kept: from "x" and 5 the number is dropped, and the rest of
    // the list is still used.
    EXPECT_EQ(files[2].symbols, std::vector<std::string>{"x"});

    // An empty list is written as "[]".
    db_.upsert_file_index(entry("empty.py"));
    EXPECT_EQ(raw.scalar("SELECT symbols FROM files_index WHERE path = 'empty.py'"), "[]");
}

// An empty status and a null decision had defaults above, but a text that names no known value
// must fail the read with SQLITE_MISMATCH. The autonomy level of a session is different and falls
// back.
TEST_F(DatabaseTest, UnknownEnumerationTextsFailTheRead) {
    const Session s = make_session();
    // Each table needs a row before the texts are damaged. The error arises when a row is
    // converted, so an empty table would read without one.
    db_.add_message(message(s.id, "x", 1.0));
    logged_call(s.id, "n");
    CommandApproval approval;
    approval.command = "c";
    db_.add_command_approval(approval);

    RawDb raw(file_);
    raw.exec("UPDATE messages SET role = 'System'");
    raw.exec("UPDATE tool_calls SET status = 'done'");
    raw.exec("UPDATE command_approvals SET decision = 'maybe'");
    EXPECT_EQ(error_code_of([&] { db_.list_messages(s.id); }), SQLITE_MISMATCH);
    EXPECT_EQ(error_code_of([&] { db_.list_tool_calls(s.id); }), SQLITE_MISMATCH);
    EXPECT_EQ(error_code_of([&] { db_.list_command_approvals(); }), SQLITE_MISMATCH);
}

}  // namespace
