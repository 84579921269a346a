// Patch application on large files (100 hunks spread over the file; time
// should grow linearly with the file's size) and system prompt assembly with
// the full tool catalogue.

#include "agent/patch.h"
#include "agent/prompts.h"
#include "agent/tool_specs.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace brenvik;

struct Fixture {
    std::string old_text;
    std::string diff;
};

// `lines` lines of code-like text and a git-style diff with 100 hunks, each
// with three lines of context around one changed line.
Fixture make_fixture(int lines) {
    Fixture f;
    for (int i = 1; i <= lines; ++i) {
        f.old_text += "    value_" + std::to_string(i) + " = compute(value_" + std::to_string(i - 1) + ", " +
                      std::to_string(i % 97) + ");\n";
    }
    f.diff = "diff --git a/f.cpp b/f.cpp\n--- a/f.cpp\n+++ b/f.cpp\n";
    const int step = lines / 100;
    for (int h = 0; h < 100; ++h) {
        const int changed = h * step + step / 2;  // 1-based line that changes
        const int start = changed - 3;
        f.diff += "@@ -" + std::to_string(start) + ",7 +" + std::to_string(start) + ",7 @@\n";
        for (int c = start; c < changed; ++c) f.diff += " context " + std::to_string(c) + "\n";
        f.diff += "-old " + std::to_string(changed) + "\n";
        f.diff += "+    value_" + std::to_string(changed) + " = patched();\n";
        for (int c = changed + 1; c <= changed + 3; ++c) f.diff += " context " + std::to_string(c) + "\n";
    }
    return f;
}

void BM_ApplyUnifiedDiff100Hunks(benchmark::State& state) {
    const Fixture f = make_fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string out = _apply_unified_diff(f.old_text, f.diff);
        benchmark::DoNotOptimize(out);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.old_text.size()));
    state.counters["file_bytes"] = static_cast<double>(f.old_text.size());
}
BENCHMARK(BM_ApplyUnifiedDiff100Hunks)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

Json all_tools() {
    Json tools = Json::array();
    for (const ToolSpec& spec : TOOL_SPECS) tools.push_back(spec.to_openai());
    return tools;
}

void BM_RenderToolCatalog(benchmark::State& state) {
    const Json tools = all_tools();
    for (auto _ : state) {
        std::string catalog = render_tool_catalog(tools);
        benchmark::DoNotOptimize(catalog);
    }
}
BENCHMARK(BM_RenderToolCatalog)->Unit(benchmark::kMicrosecond);

void BM_BuildSystemPrompt(benchmark::State& state) {
    const Json tools = all_tools();
    const std::optional<std::string> persona = std::string("  You are a careful engineer.  ");
    for (auto _ : state) {
        std::string prompt = build_system_prompt(tools, persona, true);
        benchmark::DoNotOptimize(prompt);
    }
}
BENCHMARK(BM_BuildSystemPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
