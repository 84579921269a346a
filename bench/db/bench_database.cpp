// Speed of the store on a real file (set BRENVIK_BENCH_DIR to choose where;
// the default is the system temporary directory): one committed message per
// call, reading a long chat, searching a large file index, and a full index
// scan written in one transaction versus one commit per entry.

#include "db/database.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace brenvik;

namespace {

// Each benchmark builds its store in a BenchDir of its own, so no rows carry over from one to
// another. The dir is declared before the Database, which is therefore destroyed before its folder
// is deleted. The reading and searching benchmarks fill their store ahead of the timed loop,
// through bulk_insert or upsert_file_index_many. The scan benchmark also leaves its times in two
// namespace-level optionals, which main reads once the run is over.
class BenchDir {
public:
    BenchDir() {
        const char* root = std::getenv("BRENVIK_BENCH_DIR");
        std::string pattern =
            ((root != nullptr && *root != '\0') ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) /
            "brenvik-db-bench-XXXXXX";
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and on success
        // pattern holds the name of the new folder.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
        path_ = pattern;
    }
    ~BenchDir() {
        std::error_code ec;
        // With the error_code overload a failed removal is ignored; an exception leaving a
        // destructor would end the program.
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Loads many rows in one transaction through a second connection, so that
// building a fixture does not cost one disk sync per row.
void bulk_insert(const std::filesystem::path& file, const char* sql, int rows,
                 void (*bind_row)(sqlite3_stmt*, int)) {
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    for (int i = 0; i < rows; ++i) {
        bind_row(stmt, i);
        if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        // A stepped statement must be reset before new values can be bound; this lets one prepared
        // statement serve every row.
        sqlite3_reset(stmt);
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Entries depend only on project_id and i, and each i gives a different path: 4242 becomes
// src/module_42/file_4242.py with the symbols function_4242 and Class4242.
FileIndexEntry file_entry(const std::string& project_id, int i) {
    FileIndexEntry e;
    e.project_id = project_id;
    e.path = "src/module_" + std::to_string(i / 100) + "/file_" + std::to_string(i) + ".py";
    e.language = "python";
    e.size = 1000 + i;
    e.mtime = 1.7e9 + i;
    e.summary = "Module " + std::to_string(i) + " of the sample project";
    e.symbols = {"function_" + std::to_string(i), "Class" + std::to_string(i)};
    e.content_excerpt = "import os\n\ndef function_" + std::to_string(i) + "(path):\n    return os.path.join(path)\n";
    return e;
}

void BM_AddMessage(benchmark::State& state) {
    BenchDir dir;
    Database db(dir.file("studio.db"));
    const Session session = db.create_session();
    for (auto _ : state) {
        Message m;
        m.session_id = session.id;
        m.content = "A typical chat message of moderate length, with some detail about the change.";
        db.add_message(m);
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time is used because a commit mostly waits for the disk, which CPU time would leave out.
BENCHMARK(BM_AddMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_ListMessages10k(benchmark::State& state) {
    BenchDir dir;
    const auto file = dir.file("studio.db");
    std::optional<Database> db;
    // The store is opened and the session made before bulk_insert, which creates no table and
    // needs the session's id.
    db.emplace(file);
    const Session session = db->create_session();
    // bind_row is a plain function pointer, so the lambda cannot capture; a static is reachable
    // without that. It is assigned separately because an initializer would run only on the first
    // call, leaving a stale id on later ones.
    static std::string session_id;
    session_id = session.id;
    bulk_insert(file,
                "INSERT INTO messages (id, session_id, role, content, created_at, metadata) "
                "VALUES (?, ?, 'assistant', ?, ?, '{\"model\": \"m\"}')",
                10000, [](sqlite3_stmt* stmt, int i) {
                    const std::string id = new_id();
                    const std::string content = "Reply number " + std::to_string(i) + std::string(300, '.');
                    // SQLITE_TRANSIENT makes SQLite copy the text, since id and content are gone
                    // before bulk_insert steps the statement.
                    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(stmt, 2, session_id.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(stmt, 3, content.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_double(stmt, 4, 1.7e9 + i);
                });
    for (auto _ : state) {
        const auto messages = db->list_messages(session.id, 10000);
        if (messages.size() != 10000) state.SkipWithError("wrong message count");
        benchmark::DoNotOptimize(messages.data());
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListMessages10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: a query matching a handful of rows; 1: one matching nothing (a full scan).
void BM_SearchFileIndex50k(benchmark::State& state) {
    BenchDir dir;
    Database db(dir.file("studio.db"));
    std::vector<FileIndexEntry> entries;
    for (int i = 0; i < 50000; ++i) entries.push_back(file_entry("p", i));
    if (!db.upsert_file_index_many(entries).empty()) state.SkipWithError("fixture failed");
    // The text function_4242 occurs in 11 entries: 4242 itself and 42420 to 42429.
    const std::string query = state.range(0) == 0 ? "function_4242" : "no_such_word";
    for (auto _ : state) {
        const auto found = db.search_file_index("p", query);
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK(BM_SearchFileIndex50k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int SCAN_ENTRIES = 20000;
// Stays empty when its variant did not run, for example because of a benchmark filter.
std::optional<double> per_entry_seconds;
std::optional<double> batch_seconds;

// Arg 0: one upsert_file_index (one commit) per entry; 1: upsert_file_index_many.
void BM_FileIndexScan20k(benchmark::State& state) {
    std::vector<FileIndexEntry> entries;
    for (int i = 0; i < SCAN_ENTRIES; ++i) entries.push_back(file_entry("p", i));
    for (auto _ : state) {
        // Every iteration starts from an empty store, made off the clock, so both variants insert
        // new rows.
        state.PauseTiming();
        BenchDir dir;
        Database db(dir.file("studio.db"));
        state.ResumeTiming();
        // A separate clock around the upserts alone gives main a figure it can use after the run.
        const auto start = std::chrono::steady_clock::now();
        if (state.range(0) == 0) {
            for (const auto& e : entries) db.upsert_file_index(e);
        } else if (!db.upsert_file_index_many(entries).empty()) {
            state.SkipWithError("entries failed");
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (state.range(0) == 0 ? per_entry_seconds : batch_seconds) = seconds;
        state.PauseTiming();
        db.close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * SCAN_ENTRIES);
}
BENCHMARK(BM_FileIndexScan20k)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both variants must have run, and the divisor must be above zero. Times of 40 s and 0.2 s
    // would print a ratio of 200x.
    if (per_entry_seconds && batch_seconds && *batch_seconds > 0) {
        std::printf("file index, %d entries: per-entry upserts %.2f s, upsert_file_index_many %.3f s, ratio %.0fx\n",
                    SCAN_ENTRIES, *per_entry_seconds, *batch_seconds, *per_entry_seconds / *batch_seconds);
    }
    return 0;
}
