// Throughput of redact on 1 MB and 10 MB of mixed text (source code, build
// and HTTP logs, JSON, prose with non-ASCII letters), once clean and once
// with a secret in about every eighth line; and on texts shaped to make a
// backtracking matcher work hard (one huge quoted value, keywords followed by
// long white space, quoted keyword runs that never close). The time per byte
// should not grow with the size.

#include "core/redact.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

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

std::string build_text(bool with_secrets, std::size_t size) {
    std::string text;
    text.reserve(size + 256);
    for (std::size_t line = 0; text.size() < size; ++line) {
        if (with_secrets && line % 8 == 7) {
            text += SECRET_LINES[(line / 8) % SECRET_LINES.size()];
        } else {
            text += CLEAN_LINES[line % CLEAN_LINES.size()];
        }
        text += '\n';
    }
    text.resize(size);
    return text;
}

// `unit` repeated up to `size` bytes.
std::string repeated(const std::string& head, const std::string& unit, std::size_t size, const std::string& tail) {
    std::string text = head;
    text.reserve(size + tail.size());
    while (text.size() + unit.size() + tail.size() <= size) text += unit;
    return text + tail;
}

std::string hard_text(int shape, std::size_t size) {
    switch (shape) {
        case 0:  // a private key of `size` bytes as one JSON string value
            return repeated(R"({"private_key": ")", R"(MIIEvQIBADANBgkqhkiG9w0BAQEFAASC
)", size, R"("})");
        case 1:  // keywords each followed by long white space and no value
            return repeated("", "token" + std::string(4000, ' ') + "!\n", size, "");
        default:  // quoted runs full of keywords that never close
            return repeated("", "\"" + repeated("", "tokensecret", 4000, "") + " ", size, "");
    }
}

void run_text(benchmark::State& state, const std::string& text) {
    const std::vector<std::string> secrets = {CONFIGURED_KEY};
    for (auto _ : state) {
        std::string out = brenvik::redact(text, secrets);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

constexpr std::int64_t MB = 1 << 20;

void BM_RedactCleanText(benchmark::State& state) {
    run_text(state, build_text(false, static_cast<std::size_t>(state.range(0))));
}
void BM_RedactTextWithSecrets(benchmark::State& state) {
    run_text(state, build_text(true, static_cast<std::size_t>(state.range(0))));
}
// range(1): 0 one huge quoted value, 1 keywords before long white space,
// 2 unclosed quoted keyword runs.
void BM_RedactHardText(benchmark::State& state) {
    run_text(state, hard_text(static_cast<int>(state.range(1)), static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_RedactCleanText)->Arg(MB)->Arg(10 * MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactTextWithSecrets)->Arg(MB)->Arg(10 * MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactHardText)->ArgsProduct({{MB, 10 * MB}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
