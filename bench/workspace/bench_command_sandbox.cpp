// Start cost of an agent command in the command sandbox: `true` run through
// the blocking runner unconfined, then under bubblewrap as run_command runs
// it (network off) and as an install runs it (network and caches on), in a
// project with a .git folder and a home with the usual secret stores. The
// difference between the two is what confinement adds to every command.

#include "common/bench_dir.h"

#include "workspace/command_runner.h"
#include "workspace/command_sandbox.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Fixture {
    Fixture() {
        for (const char* dir : {"project/.git", "home/.ssh", "home/.gnupg", "home/.cache", "home/.npm", "data"}) {
            fs::create_directories(root / dir);
        }
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    const fs::path root = make_bench_dir();
    const fs::path project = root / "project";
    brenvik::CommandSandbox sandbox{{root / "data"}};
    brenvik::CommandRunner runner;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void run_true(benchmark::State& state, const std::optional<brenvik::SandboxGrant>& grant) {
    Fixture& f = fixture();
    std::vector<std::string> launcher;
    if (grant) {
        if (!f.sandbox.support().works) {
            state.SkipWithError(("bubblewrap does not work here: " + f.sandbox.support().why).c_str());
            return;
        }
        launcher = f.sandbox.launcher(f.sandbox.plan(brenvik::CommandSandboxMode::REQUIRED, *grant), f.project,
                                      f.project.string());
    }
    for (auto _ : state) {
        const auto result = f.runner.run_blocking("true", f.project.string(), 30.0, {}, launcher);
        if (result.first != 0) {
            state.SkipWithError(("the command failed: " + result.second).c_str());
            return;
        }
    }
}

void BM_Unconfined(benchmark::State& state) { run_true(state, std::nullopt); }
void BM_Sandboxed(benchmark::State& state) { run_true(state, brenvik::SandboxGrant{}); }
void BM_SandboxedInstall(benchmark::State& state) {
    run_true(state, brenvik::command_grant("install_dependency", "install"));
}

}  // namespace

BENCHMARK(BM_Unconfined)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sandboxed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SandboxedInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
