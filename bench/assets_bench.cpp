// needs: pb_frontend_assets
// Serving an interface file: table lookup plus Brotli decoding, against a bare Brotli decode of
// the same stream into a buffer of the known size. The lookup must add almost nothing.
#include <benchmark/benchmark.h>

#include <brotli/decode.h>

#include <algorithm>
#include <string>

#include "platform/shell/frontend_assets.hpp"

namespace {

using pellumbrax::shell::Asset;
using pellumbrax::shell::frontend_assets;

const Asset& largest() {
    const auto& rows = frontend_assets().rows;
    return *std::max_element(rows.begin(), rows.end(),
                             [](const Asset& a, const Asset& b) { return a.plain_size < b.plain_size; });
}

void BM_BareBrotliDecode(benchmark::State& state) {
    const Asset& asset = largest();
    for (auto _ : state) {
        std::string out(asset.plain_size, '\0');
        size_t size = out.size();
        BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * asset.plain_size));
}

void BM_ServeLargestAsset(benchmark::State& state) {
    const std::string path(largest().path);
    for (auto _ : state) {
        auto bytes = frontend_assets().read(path);
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * largest().plain_size));
}

}  // namespace

BENCHMARK(BM_BareBrotliDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
