// Streams 100,000 small deltas from a local server through BrenvikClient and
// reports the client's own CPU cost per delta and the latency from the
// server writing a line to on_chunk receiving it.
//   flood:    the server writes as fast as it can (lines coalesce in reads)
//   paced:    the server pauses briefly after each line, as a model does, so
//             every line is a wake-up and a read of its own (worst case per delta)

#include "inference/brenvik_client.h"

#include <benchmark/benchmark.h>

// Like a real streaming server: each line leaves at once (no Nagle delay).
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using brenvik::BrenvikClient;
using brenvik::ChatOptions;
using brenvik::Json;
using brenvik::Settings;

constexpr std::size_t kDeltas = 100000;
const std::string kLine = "data: {\"choices\":[{\"delta\":{\"content\":\"tok \"}}]}\n";

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct CpuTimes {
    double user = 0.0;    // the client's own code (parsing, splitting, callbacks)
    double system = 0.0;  // the kernel's share (poll, recv)
};

CpuTimes thread_cpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

void run_stream(benchmark::State& state, bool paced) {
    std::vector<std::int64_t> written(kDeltas), received(kDeltas);
    std::size_t seen = 0;  // on_chunk calls so far (client thread only)

    httplib::Server server;
    server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&, next = std::size_t{0}](
                                                                  std::size_t, httplib::DataSink& sink) mutable {
            if (next == kDeltas) {
                const std::string done = "data: [DONE]\n";
                sink.write(done.data(), done.size());
                sink.done();
                return true;
            }
            if (paced) std::this_thread::sleep_for(std::chrono::microseconds(20));
            written[next] = now_ns();
            ++next;
            return sink.write(kLine.data(), kLine.size());
        });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto settings = std::make_shared<Settings>();
    settings->endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    const BrenvikClient client(settings);
    ChatOptions options;
    options.on_chunk = [&](const std::string&) {
        if (seen < kDeltas) received[seen] = now_ns();
        ++seen;
    };

    CpuTimes cpu;
    std::vector<double> latencies_us;
    for (auto _ : state) {
        seen = 0;
        const CpuTimes before = thread_cpu();
        const std::string text = client.chat({Json{{"role", "user"}, {"content", "go"}}}, options);
        const CpuTimes after = thread_cpu();
        cpu.user += after.user - before.user;
        cpu.system += after.system - before.system;
        if (seen != kDeltas || text.size() != kDeltas * 4) state.SkipWithError("stream incomplete");
        for (std::size_t i = 0; i < kDeltas; ++i) latencies_us.push_back((received[i] - written[i]) / 1000.0);
    }
    server.stop();
    listener.join();

    const auto iterations = static_cast<double>(state.iterations());
    std::nth_element(latencies_us.begin(), latencies_us.begin() + latencies_us.size() / 2, latencies_us.end());
    const double per_delta_us = 1e6 / (iterations * kDeltas);
    state.counters["client_us_per_delta"] = (cpu.user + cpu.system) * per_delta_us;
    state.counters["client_user_us_per_delta"] = cpu.user * per_delta_us;
    state.counters["client_sys_us_per_delta"] = cpu.system * per_delta_us;
    state.counters["median_latency_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["deltas"] = static_cast<double>(kDeltas);
}

void BM_StreamFlood(benchmark::State& state) { run_stream(state, false); }
void BM_StreamPaced(benchmark::State& state) { run_stream(state, true); }

BENCHMARK(BM_StreamFlood)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamPaced)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
