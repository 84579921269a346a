// Throughput of redact on 1 MB of mixed text (source code, build and HTTP
// logs, JSON, prose with non-ASCII letters), once clean and once with a
// secret in about every eighth line.

#include "core/redact.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr std::size_t TEXT_SIZE = 1 << 20;
const std::string CONFIGURED_KEY = "sk-bvk-7f3a9c2e5b1d4f6a8c0e";

const std::vector<std::string> CLEAN_LINES = {
    "    for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight * scale;",
    "[2026-12-15 09:14:02] INFO  indexer: 412 files scanned, 38 changed, 0 errors (1.84 s)",
    R"({"id": "9f1c2d3e4b5a69788796a5b4c3d2e1f0", "role": "assistant", "content": "Done.", "created_at": 1765790042.51})",
    "The build succeeded after the linker flags were reordered; tests take about twelve seconds now.",
    "def load_config(path: str) -> dict:  # reads the YAML file and merges the defaults",
    "> GET /v1/models HTTP/1.1\r\n> Host: pool.brenvik.example\r\n> Accept: application/json",
    "Die Änderung übernimmt die Größe der Fenster; naïve café façade — 東京 ✓",
    "src/workspace/project_service.cpp:214:17: warning: unused variable 'count' [-Wunused-variable]",
    "  \"dependencies\": {\"react\": \"^18.2.0\", \"vite\": \"^5.0.8\", \"typescript\": \"~5.3.3\"},",
    "git log --oneline -n 20 | grep -v Merge | awk '{print $1}' | xargs -n1 git show --stat",
};

const std::vector<std::string> SECRET_LINES = {
    "> Authorization: Bearer " + CONFIGURED_KEY,
    "curl -H 'Authorization: Basic dXNlcjpodW50ZXIy' https://api.brenvik.example/v1/models",
    R"({"api_key": "sk-test-51HxQ2", "model": "bvk-large", "temperature": 0.3})",
    "export OPENAI_API_KEY=sk-proj-0123456789abcdefghij",
    "DATABASE_PASSWORD: \"correct-horse-battery\"",
    "request failed for key " + CONFIGURED_KEY + " (401 Unauthorized)",
    "client_secret=Zm9vYmFyYmF6cXV4 refresh_token=eyJhbGciOiJIUzI1NiJ9.e30.sig",
};

std::string build_text(bool with_secrets) {
    std::string text;
    text.reserve(TEXT_SIZE + 256);
    for (std::size_t line = 0; text.size() < TEXT_SIZE; ++line) {
        if (with_secrets && line % 8 == 7) {
            text += SECRET_LINES[(line / 8) % SECRET_LINES.size()];
        } else {
            text += CLEAN_LINES[line % CLEAN_LINES.size()];
        }
        text += '\n';
    }
    text.resize(TEXT_SIZE);
    return text;
}

void run(benchmark::State& state, bool with_secrets) {
    const std::string text = build_text(with_secrets);
    const std::vector<std::string> secrets = {CONFIGURED_KEY};
    for (auto _ : state) {
        std::string out = brenvik::redact(text, secrets);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_RedactCleanText(benchmark::State& state) { run(state, false); }
void BM_RedactTextWithSecrets(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_RedactCleanText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactTextWithSecrets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
