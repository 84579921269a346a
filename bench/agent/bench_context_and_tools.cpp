// The agent's per-turn costs on a large project and a large reply:
//  - context build on a generated project of 50,000 files six folders deep
//    with an index of 50,000 rows, next to the same build reading the whole
//    file tree (and the two collaborator calls that dominate both);
//  - reading the tool calls of replies of 1/4 MB to 4 MB (200 calls per MB),
//    mended and plain reading side by side;
//  - what the executor adds to a read-only tool call (in-memory database).
//
//   build/bench/bench_agent_context_tools [--benchmark_filter=Context]
// BRENVIK_BENCH_DIR picks the disk for the generated project.

#include "agent/context_builder.h"
#include "agent/context_builder_p.h"
#include "agent/tool_executor.h"
#include "agent/tool_protocol.h"
#include "agent/tool_protocol_p.h"
#include "db/database.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include "common/bench_dir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace brenvik;

// FILES counts the generated sources and, equally, the index rows inserted for them; README.md is
// one file more and gets no row.
constexpr int FILES = 50000;
constexpr int BRANCHES = 3;      // folders per folder
// Three branches over five levels give 3^5 = 243 leaf folders. File i goes to leaf i % 243, so a
// leaf holds 205 or 206 files.
constexpr int FOLDER_LEVELS = 5;  // files sit at depth 6

// Generates the tree on disk, opens it as a project and inserts the index rows directly, so no
// indexing run has to finish before measuring. Member order matters: root is derived from base in
// its initializer.
struct Project {
    fs::path base = make_bench_dir();
    fs::path root = base / "project";
    std::unique_ptr<Database> db;
    std::shared_ptr<ProjectService> service;
    std::shared_ptr<Indexer> indexer;
    std::string project_id;
    ContextRequest request;

    Project() {
        // Grows breadth first: a pass replaces the current folders by their children, so leaf n
        // spells n in base 3 from the top folder down. unit_4711 lands in leaf 4711 % 243 = 94,
        // which is 10111 in base 3: pkg0_1/pkg1_0/pkg2_1/pkg3_1/pkg4_1.
        std::vector<std::string> leaves = {""};
        for (int level = 0; level < FOLDER_LEVELS; ++level) {
            std::vector<std::string> next;
            for (const auto& parent : leaves) {
                for (int b = 0; b < BRANCHES; ++b) {
                    next.push_back(parent + (parent.empty() ? "" : "/") + "pkg" + std::to_string(level) + "_" +
                                   std::to_string(b));
                }
            }
            leaves = std::move(next);
        }
        db = std::make_unique<Database>(base / "studio.db");
        std::vector<FileIndexEntry> rows;
        rows.reserve(FILES);
        for (int i = 0; i < FILES; ++i) {
            const std::string dir = leaves[static_cast<std::size_t>(i) % leaves.size()];
            const std::string rel = dir + "/unit_" + std::to_string(i) + ".cpp";
            const std::string content = "// unit " + std::to_string(i) + "\nint unit_" + std::to_string(i) +
                                        "() { return " + std::to_string(i) + "; }\n";
            fs::create_directories(root / dir);
            std::ofstream(root / rel) << content;
            FileIndexEntry entry;
            entry.path = rel;
            entry.language = "cpp";
            entry.size = static_cast<std::int64_t>(content.size());
            entry.summary = "// unit " + std::to_string(i);
            entry.symbols = {"unit_" + std::to_string(i)};
            entry.content_excerpt = content;
            rows.push_back(std::move(entry));
        }
        std::ofstream(root / "README.md") << "# Generated\n";
        // Snapshots and the database sit beside the project folder, not inside it, so they don't
        // become part of the tree being walked.
        service = std::make_shared<ProjectService>(db.get(), base / "snapshots");
        project_id = service->open_project(root.string()).id;
        // The id is known once open_project has returned, after the rows were built, so it has to
        // be filled in here, before the insert.
        for (auto& row : rows) row.project_id = project_id;
        db->upsert_file_index_many(rows);
        indexer = std::make_shared<Indexer>(*service, db.get());

        request.user_request = "add a retry to the unit_4711 helper";
        request.project_id = project_id;
        // Twelve messages of 300 characters, alternating and starting with the user, add 3,600
        // characters of history to the request.
        for (int i = 0; i < 12; ++i) {
            Message m;
            m.role = i % 2 == 0 ? MessageRole::USER : MessageRole::ASSISTANT;
            m.content = std::string(300, static_cast<char>('a' + i));
            request.history.push_back(std::move(m));
        }
    }

    // Releases the users before what they use, and the database before its file is deleted with
    // the folder; left to themselves, the members would be destroyed after this body. The
    // error_code overload keeps a failed delete from throwing out of a destructor.
    ~Project() {
        indexer.reset();
        service.reset();
        db.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// Built on the first call and kept until the process exits, so the context benchmarks and their
// repetitions share one tree, and a run filtered to the other benchmarks doesn't generate it.
// Callers fetch it before their timed loop, which keeps generation out of the figures.
Project& project() {
    static Project instance;
    return instance;
}

void BM_ContextBuild(benchmark::State& state) {
    Project& p = project();
    ContextBuilder builder(p.service, p.indexer, ContextBuilder::DEFAULT_MAX_CHARS, {"sk-bench"});
    std::size_t chars = 0;
    for (auto _ : state) chars = builder.build(p.request).size();
    state.counters["bytes"] = static_cast<double>(chars);
}

void BM_ContextBuildFullTree(benchmark::State& state) {
    Project& p = project();
    ContextBuilder builder(p.service, p.indexer, ContextBuilder::DEFAULT_MAX_CHARS, {"sk-bench"});
    // The fields come from a builder configured like the one in BM_ContextBuild, and the request
    // is the same, so the two figures can be compared; build_context is called directly because it
    // takes the walk mode as an argument.
    const ContextBuilder::Fields fields = builder.fields();
    for (auto _ : state) benchmark::DoNotOptimize(detail::build_context(fields, p.request, detail::TreeWalk::Full));
}

void BM_ContextTreeSection(benchmark::State& state) {
    Project& p = project();
    for (auto _ : state) benchmark::DoNotOptimize(detail::tree_text(*p.service));
}

void BM_ContextSummarizeProject(benchmark::State& state) {
    Project& p = project();
    for (auto _ : state) benchmark::DoNotOptimize(p.service->summarize_project());
}

void BM_ContextIndexSearch(benchmark::State& state) {
    Project& p = project();
    // Searches with the request text the context build also receives, so the time can be set
    // against BM_ContextBuild.
    for (auto _ : state) benchmark::DoNotOptimize(p.indexer->search(p.project_id, p.request.user_request, 12));
}

// A reply of about `megabytes` MB holding 200 write_file calls per MB, each
// with a source file full of braces, quotes and escapes, and prose around.
std::string big_reply(double megabytes, int& calls) {
    std::string content;
    // The 61-character block is repeated until 4,600 is passed: 76 copies, 4,636 characters. JSON
    // escaping adds 8 per copy (five newlines, two quotes, one backslash), so a call takes a
    // little over 5.2 KB, hence roughly 200 per MB. The brace inside the printf string has no
    // partner, so braces can't be matched without regard to quotes.
    while (content.size() < 4600) {
        content += "int main() {\n    printf(\"%d {\\n\", x[1]);\n    return 0;\n}\n```\n";
    }
    std::string reply;
    calls = 0;
    const auto target = static_cast<std::size_t>(megabytes * 1024 * 1024);
    // Whole calls are appended until the target is reached, so the reply may end slightly over it;
    // calls then holds the number a complete reading must find.
    while (reply.size() < target) {
        Json call = {{"tool", "write_file"},
                     {"arguments", {{"path", "src/f" + std::to_string(calls) + ".c"}, {"content", content}}}};
        reply += "Now writing file " + std::to_string(calls) + ":\n```tool_call\n" + call.dump() + "\n```\n\n";
        ++calls;
    }
    return reply;
}

void BM_ParseToolCalls(benchmark::State& state) {
    int calls = 0;
    // The argument counts quarter megabytes: 1, 2, 4, 8 and 16 become 0.25, 0.5, 1, 2 and 4 MB.
    const std::string reply = big_reply(static_cast<double>(state.range(0)) / 4.0, calls);
    std::size_t found = 0;
    for (auto _ : state) found = parse_tool_calls(reply).size();
    // The time of a reading that drops calls means nothing, so a mismatch turns the result into an
    // error. The check runs after the loop and isn't timed.
    if (found != static_cast<std::size_t>(calls)) state.SkipWithError("calls lost");
    state.counters["calls"] = static_cast<double>(found);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
    state.SetComplexityN(static_cast<std::int64_t>(reply.size()));
}

// The plain reading loses every call here (a fence inside each content).
void BM_ParseToolCallsPlain(benchmark::State& state) {
    int calls = 0;
    // The same 1 MB reply that BM_ParseToolCalls reads at argument 4. The count found is reported
    // but not compared with the expected one.
    const std::string reply = big_reply(1.0, calls);
    std::size_t found = 0;
    for (auto _ : state) found = detail::read_tool_calls(reply, detail::Reading::Plain).calls.size();
    state.counters["calls"] = static_cast<double>(found);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
}

// A one-file project behind the two tool call benchmarks. The tools receive raw pointers to
// service and db, so tools is declared after both and destroyed before them.
struct ExecutorFixture {
    fs::path dir = make_bench_dir();
    Database db{":memory:"};
    ProjectService service{&db, dir / "snapshots"};
    std::shared_ptr<ToolManager> tools;
    std::string reply = "```tool_call\n{\"tool\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n```\n";

    ExecutorFixture() {
        fs::create_directories(dir / "project");
        std::ofstream(dir / "project" / "a.txt") << "hello\n";
        service.open_project((dir / "project").string());
        ToolContext context;
        context.project_service = &service;
        context.db = &db;
        tools = std::make_shared<ToolManager>(context);
    }
    ~ExecutorFixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The baseline for BM_ExecuteReadOnlyCall: the same tool, file and arguments without the executor,
// so the difference between the two is what the executor adds.
void BM_ToolCallDirect(benchmark::State& state) {
    ExecutorFixture f;
    const Json args = {{"path", "a.txt"}};
    for (auto _ : state) benchmark::DoNotOptimize(f.tools->call("read_file", args));
}

// Parsing, gating, two database rows, two events and the tool message.
void BM_ExecuteReadOnlyCall(benchmark::State& state) {
    ExecutorFixture f;
    ToolExecutorOptions options;
    options.db = &f.db;
    options.session_id = "bench";
    // Empty handlers make the executor raise its events while adding next to no work of their own.
    options.on_tool_started = [](const ToolCall&) {};
    options.on_tool_finished = [](const ToolCall&) {};
    ToolExecutor executor(f.tools, options);
    for (auto _ : state) {
        const ExecutionResult result = executor.execute(f.reply);
        benchmark::DoNotOptimize(result.tool_messages());
    }
}

// CPU time of the whole process: the overview is made on a thread of its own.
BENCHMARK(BM_ContextBuild)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ContextBuildFullTree)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ContextTreeSection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContextSummarizeProject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContextIndexSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseToolCalls)->Unit(benchmark::kMillisecond)->RangeMultiplier(2)->Range(1, 16)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseToolCallsPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolCallDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecuteReadOnlyCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
