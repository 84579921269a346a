// What undo costs a turn: saving the state of files before the turn changes
// them, closing the turn, and preparing the undo preview. The history is a
// real database file (each row durable when written), the copies go to a
// snapshot folder on the same disk as the project.
//
//   build/bench/bench_agent_checkpoints
// BRENVIK_BENCH_DIR picks the disk.

#include "agent/checkpoints.h"
#include "db/database.h"
#include "workspace/project_service.h"

#include "common/bench_dir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace brenvik;

constexpr std::size_t FILE_BYTES = 100 * 1024;

struct Fixture {
    explicit Fixture(int files) : dir(make_bench_dir()) {
        fs::create_directories(dir / "project/src");
        for (int i = 0; i < files; ++i) {
            std::ofstream out(dir / "project/src" / ("f" + std::to_string(i) + ".py"), std::ios::binary);
            const std::string line = "value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
            std::string content;
            while (content.size() < FILE_BYTES) content += line;
            content.resize(FILE_BYTES);
            out << content;
        }
        db = std::make_unique<Database>(dir / "studio.db");
        project = std::make_unique<ProjectService>(db.get(), dir / "snapshots");
        project->open_project((dir / "project").string());
        checkpoints = std::make_unique<Checkpoints>(db.get(), dir / "snapshots");
    }
    ~Fixture() {
        checkpoints.reset();
        project.reset();
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // One turn that saves the first `files` files; returns its id.
    std::int64_t turn(int files) {
        checkpoints->begin_turn(std::string("s"), dir / "project");
        for (int i = 0; i < files; ++i) checkpoints->capture(*project, "src/f" + std::to_string(i) + ".py");
        return checkpoints->end_turn(std::nullopt)->id;
    }

    fs::path dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<ProjectService> project;
    std::unique_ptr<Checkpoints> checkpoints;
};

// One 100 KB file saved before its first change (the turn already open).
void BM_CaptureOneFile(benchmark::State& state) {
    Fixture fx(1);
    for (auto _ : state) {
        state.PauseTiming();
        fx.checkpoints->begin_turn(std::string("s"), fx.dir / "project");
        state.ResumeTiming();
        fx.checkpoints->capture(*fx.project, "src/f0.py");
        state.PauseTiming();
        fx.checkpoints->end_turn(std::nullopt);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CaptureOneFile)->Unit(benchmark::kMillisecond);

// Everything undo adds to a turn of 50 changed files: the saves and the close.
void BM_TurnOf50Files(benchmark::State& state) {
    Fixture fx(50);
    for (auto _ : state) fx.turn(50);
}
BENCHMARK(BM_TurnOf50Files)->Unit(benchmark::kMillisecond);

// The undo preview of a 50-file turn, after every file was changed.
void BM_Preview50Files(benchmark::State& state) {
    Fixture fx(50);
    const std::int64_t id = fx.turn(50);
    for (int i = 0; i < 50; ++i) {
        std::ofstream(fx.dir / "project/src" / ("f" + std::to_string(i) + ".py"), std::ios::app) << "# changed\n";
    }
    for (auto _ : state) benchmark::DoNotOptimize(fx.checkpoints->preview(id, *fx.project));
}
BENCHMARK(BM_Preview50Files)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
