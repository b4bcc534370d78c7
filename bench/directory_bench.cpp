// needs: pb_app_mcp pb_platform_markdown
// A public list of 5,000 servers read into listings, ranked for a query and cut to its first page,
// as one browse after a download does, against a bare CommonMark parse of the same text by our
// Markdown parser, both measured in the same run (target: at most 2x).
#include <benchmark/benchmark.h>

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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_ListParsedRankedPaged", "BM_BareCommonMark");  // target <= 2
    benchmark::Shutdown();
    return 0;
}
