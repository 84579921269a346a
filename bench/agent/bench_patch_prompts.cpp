// Patch application on large files (1 MB and 10 MB of code-like text, 100
// hunks spread over the file; time should grow linearly with the size): hunks
// at their stated lines, the same hunks with stale line numbers (each found
// by its lines), and a loose diff that removes every line of the file. Then
// system prompt assembly with the full tool catalogue.

#include "agent/patch.h"
#include "agent/patch_p.h"
#include "agent/prompts.h"
#include "agent/tool_specs.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace brenvik;
using detail::_apply_unified_diff;
using detail::_apply_loose_diff;

constexpr int HUNKS = 100;

std::string code_line(int i) {
    return "    value_" + std::to_string(i) + " = compute(value_" + std::to_string(i - 1) + ", " + std::to_string(i % 97) +
           ");";
}

struct Fixture {
    std::string old_text;
    std::string diff;
    int lines = 0;
};

// At least `bytes` of code-like text and a git-style diff with 100 hunks,
// each with three lines of context around one changed line. `shift` moves
// every stated start by that many lines.
Fixture make_fixture(std::size_t bytes, int shift) {
    Fixture f;
    while (f.old_text.size() < bytes) f.old_text += code_line(++f.lines) + "\n";
    f.diff = "diff --git a/f.cpp b/f.cpp\n--- a/f.cpp\n+++ b/f.cpp\n";
    const int step = f.lines / HUNKS;
    for (int h = 0; h < HUNKS; ++h) {
        const int changed = h * step + step / 2;  // 1-based line that changes
        const int start = changed - 3;
        f.diff += "@@ -" + std::to_string(start + shift) + ",7 +" + std::to_string(start + shift) + ",7 @@\n";
        for (int c = start; c < changed; ++c) f.diff += " " + code_line(c) + "\n";
        f.diff += "-" + code_line(changed) + "\n";
        f.diff += "+    value_" + std::to_string(changed) + " = patched();\n";
        for (int c = changed + 1; c <= changed + 3; ++c) f.diff += " " + code_line(c) + "\n";
    }
    return f;
}

void run_unified(benchmark::State& state, int shift) {
    const Fixture f = make_fixture(static_cast<std::size_t>(state.range(0)) << 20, shift);
    for (auto _ : state) {
        std::string out = _apply_unified_diff(f.old_text, f.diff);
        benchmark::DoNotOptimize(out);
    }
    state.SetComplexityN(static_cast<int64_t>(f.old_text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.old_text.size()));
    state.counters["file_bytes"] = static_cast<double>(f.old_text.size());
}

void BM_UnifiedDiff100Hunks(benchmark::State& state) { run_unified(state, 0); }
BENCHMARK(BM_UnifiedDiff100Hunks)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_UnifiedDiff100HunksStaleStarts(benchmark::State& state) { run_unified(state, 7); }
BENCHMARK(BM_UnifiedDiff100HunksStaleStarts)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_LooseDiffRemovesEveryLine(benchmark::State& state) {
    const Fixture f = make_fixture(static_cast<std::size_t>(state.range(0)) << 20, 0);
    std::vector<std::string> body;
    for (int i = 1; i <= f.lines; ++i) body.push_back("-" + code_line(i));
    for (auto _ : state) {
        std::string out = _apply_loose_diff(f.old_text, body, true);
        benchmark::DoNotOptimize(out);
    }
    state.SetComplexityN(static_cast<int64_t>(f.old_text.size()));
    state.counters["lines"] = f.lines;
}
BENCHMARK(BM_LooseDiffRemovesEveryLine)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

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
