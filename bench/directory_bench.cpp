// needs: pb_app_mcp pb_platform_markdown PkgConfig::PB_CMARK
// A public list of 5,000 servers read into listings, ranked for a query and cut to its first page,
// as one browse after a download does, against a bare CommonMark parse of the same text by our
// Markdown parser, both measured in the same run (target: at most 2x); and against cmark's parse of
// the same text (building its tree), alternated in every iteration.
#include <benchmark/benchmark.h>
#include <cmark.h>

#include <chrono>
#include <cstdio>

#include <random>
#include <string>

#include "app/mcp/listing.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/markdown/markdown.hpp"

namespace {

using pellumbrax::app::mcp::directory::Source;

// Sections of items as the community list writes them: owner/name links, emoji, a description.
const std::string& list_text() {
    static const std::string text = [] {
        static const char* words[] = {"git",      "files",  "database",   "search", "browser", "cloud", "notes",
                                      "calendar", "design", "monitoring", "python", "rust",    "docs",  "chat"};
        std::mt19937 random(7);
        auto word = [&] { return std::string(words[random() % std::size(words)]); };
        std::string out = "# Awesome MCP Servers\n\nA curated list.\n\n## Server Implementations\n\n";
        for (int i = 0; i < 5000; ++i) {
            if (i % 250 == 0) out += "\n### <a name=\"s" + std::to_string(i) + "\"></a>🔧 " + word() + " tools\n\n";
            const std::string name = "owner" + std::to_string(i) + "/" + word() + "-" + word() + "-mcp";
            out += "- [" + name + "](https://github.com/" + name + ") 🐍 ☁️ - A server for " + word() + " and " +
                   word() + " that works with " + word() + " over the " + word() + " API.\n";
        }
        return out;
    }();
    return text;
}

void BM_ListParsedRankedPaged(benchmark::State& state) {
    const std::string& text = list_text();
    for (auto _ : state) {
        const auto listings = pellumbrax::app::mcp::parse_readme(text, Source::community);
        benchmark::DoNotOptimize(pellumbrax::app::mcp::search(listings, "git tools", 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ListParsedRankedPaged)->Unit(benchmark::kMillisecond);

void BM_BareCommonMark(benchmark::State& state) {
    const std::string& text = list_text();
    for (auto _ : state) benchmark::DoNotOptimize(pellumbrax::markdown::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareCommonMark)->Unit(benchmark::kMillisecond);

double over_cmark = 0;

void BM_ListOverCmarkInterleaved(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const std::string& text = list_text();
    clock::duration ours{}, base{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        cmark_node* doc = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
        benchmark::DoNotOptimize(doc);
        cmark_node_free(doc);
        const auto t1 = clock::now();
        const auto listings = pellumbrax::app::mcp::parse_readme(text, Source::community);
        benchmark::DoNotOptimize(pellumbrax::app::mcp::search(listings, "git tools", 0));
        const auto t2 = clock::now();
        base += t1 - t0;
        ours += t2 - t1;
    }
    over_cmark = std::chrono::duration<double>(ours) / std::chrono::duration<double>(base);
    state.counters["ratio"] = over_cmark;
}
BENCHMARK(BM_ListOverCmarkInterleaved)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_ListParsedRankedPaged", "BM_BareCommonMark");  // target <= 2
    if (over_cmark > 0) std::printf("list parsed, ranked and paged / cmark parse = %.3f\n", over_cmark);
    benchmark::Shutdown();
    return 0;
}
