// Throughput of the project walks on a large real tree: a copy of
// /usr/include (or BRENVIK_BENCH_TREE) made once into a temporary project.
// ReadLoop is the physical limit: it only opens and reads the bytes the
// indexer reads (up to 64000 per file, nothing from files over 512000).
// Goals: Scan (a rebuild over the stored index) reaches a quarter of
// ReadLoop's files_per_s, and UpdateUnchanged takes at most a tenth of Scan's
// time. FirstScan is the same scan into an empty index.
//
//   build/bench/bench_scan --benchmark_min_time=2

#include "db/database.h"
#include "workspace/indexer.h"
#include "workspace/indexer_p.h"
#include "workspace/project_service.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using brenvik::Database;
using brenvik::Indexer;
using brenvik::ProjectService;

struct Tree {
    fs::path base;
    fs::path root;
    std::vector<std::pair<std::string, std::size_t>> reads;  // path, bytes the indexer reads
    std::unique_ptr<Database> db;
    std::unique_ptr<ProjectService> service;
    std::unique_ptr<ProjectService> service_no_db;
    std::string project_id;

    Tree() {
        const char* env = std::getenv("BRENVIK_BENCH_TREE");
        const fs::path source = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/usr/include");
        std::string templ = (fs::temp_directory_path() / "brenvik-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        base = fs::canonical(templ);
        root = base / "project";
        fs::copy(source, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

        // The same candidate files the indexer examines.
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (it->is_directory() && !it->is_symlink()) {
                if (Indexer::is_ignored(name)) {
                    it.disable_recursion_pending();
                }
                continue;
            }
            std::error_code ec;
            if (!it->is_regular_file(ec) || Indexer::is_ignored(name)) {
                continue;
            }
            const auto size = static_cast<std::int64_t>(it->file_size(ec));
            if (ec) {
                continue;
            }
            reads.emplace_back(it->path().string(),
                               size > Indexer::MAX_INDEX_BYTES ? 0 : std::min<std::size_t>(size, Indexer::READ_BYTES));
        }

        db = std::make_unique<Database>(base / "studio.db");
        service = std::make_unique<ProjectService>(db.get(), base / "snapshots");
        project_id = service->open_project(root.string()).id;
        service_no_db = std::make_unique<ProjectService>(nullptr, base / "snapshots");
        service_no_db->open_project(root.string());
    }

    ~Tree() {
        service.reset();
        service_no_db.reset();
        db.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

Tree& tree() {
    static Tree instance;
    return instance;
}

void set_rate(benchmark::State& state, std::size_t files) {
    state.counters["files"] = static_cast<double>(files);
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(files) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_ReadLoop(benchmark::State& state) {
    const auto& reads = tree().reads;
    std::string buf(Indexer::READ_BYTES, '\0');
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& [path, bytes] : reads) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            if (bytes > 0) {
                const ssize_t n = ::read(fd, buf.data(), bytes);
                total += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(total);
    }
    set_rate(state, reads.size());
}

void BM_Scan(benchmark::State& state) {
    Tree& t = tree();
    Indexer indexer(*t.service, t.db.get());
    int files = 0;
    for (auto _ : state) {
        files = indexer.scan(t.project_id);
    }
    set_rate(state, static_cast<std::size_t>(files));
}

// A project indexed for the first time: every entry is a new row.
void BM_FirstScan(benchmark::State& state) {
    Tree& t = tree();
    Indexer indexer(*t.service, t.db.get());
    int files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.db->clear_file_index(t.project_id);
        state.ResumeTiming();
        files = indexer.scan(t.project_id);
    }
    set_rate(state, static_cast<std::size_t>(files));
}

// Re-indexing the unchanged tree: every entry is kept after one status call.
void BM_UpdateUnchanged(benchmark::State& state) {
    Tree& t = tree();
    Indexer indexer(*t.service, t.db.get());
    indexer.scan(t.project_id);
    Indexer::UpdateResult result;
    for (auto _ : state) {
        result = indexer.update(t.project_id);
    }
    if (result.indexed != 0 || result.removed != 0) state.SkipWithError("the unchanged tree was re-indexed");
    set_rate(state, static_cast<std::size_t>(result.kept));
}

void BM_ScanWithoutDatabase(benchmark::State& state) {
    Tree& t = tree();
    Indexer indexer(*t.service_no_db);
    int files = 0;
    for (auto _ : state) {
        files = indexer.scan(t.project_id);
    }
    set_rate(state, static_cast<std::size_t>(files));
}

// The database share of a scan: clearing and storing the same entries again.
void BM_DatabaseStoreOnly(benchmark::State& state) {
    Tree& t = tree();
    std::vector<brenvik::FileIndexEntry> entries;
    for (const auto& [path, bytes] : t.reads) {
        (void)bytes;
        try {
            if (auto entry = brenvik::detail::_build_entry(t.project_id, path, t.service->relative(path))) {
                entries.push_back(std::move(*entry));
            }
        } catch (const brenvik::Error&) {
            // a link leading out of the project: the scan skips it too
        }
    }
    for (auto _ : state) {
        t.db->clear_file_index(t.project_id);
        benchmark::DoNotOptimize(t.db->upsert_file_index_many(entries));
    }
    set_rate(state, entries.size());
}

std::size_t count_files(const brenvik::Json& nodes) {
    std::size_t n = 0;
    for (const auto& node : nodes) {
        n += node["is_dir"].get<bool>() ? count_files(node["children"]) : 1;
    }
    return n;
}

void BM_FileTree(benchmark::State& state) {
    Tree& t = tree();
    std::size_t files = 0;
    for (auto _ : state) {
        const auto nodes = t.service->file_tree();
        files = count_files(nodes);
    }
    set_rate(state, files);
}

void BM_SummarizeProject(benchmark::State& state) {
    Tree& t = tree();
    std::string text;
    for (auto _ : state) {
        text = t.service->summarize_project();
    }
    // "Files: N (in ..." names the count the walk covered.
    const auto at = text.find("Files: ");
    const std::size_t files = at == std::string::npos ? 0 : std::stoul(text.substr(at + 7));
    set_rate(state, files);
}

BENCHMARK(BM_ReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanWithoutDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DatabaseStoreOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SummarizeProject)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
