// needs: pb_core_sources
// Finding a moved fragment again in files of 10,000 and 100,000 lines that are mostly blank, by its
// excerpt and by its anchor line, against digesting the same text once (SHA-256 of the whole file).
// Time per line should stay flat from 10k to 100k lines; prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "core/model/fingerprint.hpp"
#include "core/sources/source_cache.hpp"

namespace {
using namespace pellumbrax;

constexpr int blank_run = 200;

// Every hundredth line is code, the rest blank; near the end, 200 blank lines and a marker: the
// fragment, cited ten lines above where it now is.
struct File {
    std::string text;
    std::vector<std::string_view> lines;
    model::Source source;

    explicit File(int n) {
        const int at = n - 1000;
        for (int i = 1; i <= n; ++i) {
            if (i >= at && i < at + blank_run) text += "\n";
            else if (i == at + blank_run) text += "marker\n";
            else text += (i % 100 == 0 ? "code " + std::to_string(i) : std::string()) + "\n";
        }
        lines = sources::split_lines(text);
        source.path = "f";
        source.startLine = at - 10;
        source.endLine = at - 10 + blank_run;
        source.excerpt = sources::extract(lines, std::pair<uint64_t, uint64_t>(at, at + blank_run));
        source.fragmentSha256 = model::digest(*source.excerpt);
        source.fragmentAnchor = model::digest("");
    }
};

File& file(int n) {
    static std::map<int, File> files;
    return files.try_emplace(n, n).first->second;
}

void per_line(benchmark::State& state) {
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_Digest(benchmark::State& state) {
    File& f = file(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(model::digest(f.text));
    per_line(state);
}

void BM_ByExcerpt(benchmark::State& state) {
    File& f = file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::string> hashes;
        auto found = sources::relocate(f.lines, f.source, hashes);
        if (!found || found->first != *f.source.startLine + 10) state.SkipWithError("not found");
        benchmark::DoNotOptimize(found);
    }
    per_line(state);
}

void BM_ByAnchor(benchmark::State& state) {
    File& f = file(static_cast<int>(state.range(0)));
    model::Source source = f.source;
    source.excerpt.reset();  // straight to the anchor search, line digests built each time
    for (auto _ : state) {
        std::vector<std::string> hashes;
        benchmark::DoNotOptimize(sources::relocate(f.lines, source, hashes));
    }
    per_line(state);
}

BENCHMARK(BM_Digest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ByExcerpt)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ByAnchor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"BM_Digest", "BM_ByExcerpt", "BM_ByAnchor"}) {
        // Per line: the 100k-line run's time per line over the 10k-line run's.
        const double r = reporter.ratio(std::string(name) + "/100000", std::string(name) + "/10000");
        if (r > 0) std::printf("%s per line: 100k / 10k = %.2f\n", name, r / 10);
    }
    for (const char* name : {"BM_ByExcerpt", "BM_ByAnchor"})
        for (const char* n : {"/10000", "/100000"})
            reporter.print_ratio(name + std::string(n), "BM_Digest" + std::string(n));
    benchmark::Shutdown();
    return 0;
}
