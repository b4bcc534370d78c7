// needs: pb_platform_http_sse
// Cutting a server-sent event stream fed in chunks of different sizes. 64 KiB chunks of a 10 MiB
// stream are the baseline. Small chunks add a fixed cost per call, but the cost per byte must not
// grow with the stream: 1-byte feeding of 1 MiB and of 10 MiB run at the same bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/http/sse/sse.hpp"

namespace {

std::string make_stream(std::size_t mebibytes) {
    std::string out;
    const std::string event =
        "event: response.output_text.delta\n"
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"some streamed text of an answer\"}\n\n";
    while (out.size() < mebibytes * 1024 * 1024) out += event;
    return out;
}

void BM_SseCut(benchmark::State& state) {
    const std::string text = make_stream(static_cast<std::size_t>(state.range(1)));
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::size_t events = 0;
    for (auto _ : state) {
        pellumbrax::http::sse::Cutter cutter;
        for (std::size_t at = 0; at < text.size(); at += chunk)
            events += cutter.feed(std::string_view(text).substr(at, chunk)).size();
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Arguments: chunk bytes, stream MiB.
BENCHMARK(BM_SseCut)
    ->Args({65536, 10})
    ->Args({4096, 10})
    ->Args({16, 10})
    ->Args({1, 10})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
