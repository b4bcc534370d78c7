// needs: pb_core_model pb_platform_json pb_platform_json_schema PkgConfig::PB_SIMDJSON
// Reading a valid 12 MiB project document with Project::parse (size limit, strict reading, schema,
// records, graph rules) against a bare nlohmann::json::parse of the same text, in the same run;
// and maps of 100, 1,000 and 10,000 cards, to show how the cost grows. Prints the ratios of the
// medians at the end. BM_ProjectParseOverSimdjsonInterleaved compares the document reader with a
// strict simdjson mapper into the same records (bench/simdjson_records.hpp), on the same text:
// the map read again, as when a check follows the reading or a document is imported once more.
// BM_FirstProjectParseOverSimdjsonInterleaved does the same for maps the process has not checked
// yet (three of them in turn, more than the graph check keeps), whose card bodies are all read
// for their links.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/documents.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/simdjson_records.hpp"
#include "core/model/document.hpp"
#include "core/model/fingerprint.hpp"
#include "core/model/records.hpp"
#include "platform/json/record.hpp"

namespace {
using namespace pellumbrax;

const std::string& text() { return bench_documents::twelve_mebibytes(); }

// How the cost grows: maps of 100, 1,000 and 10,000 cards with bodies of about 400 bytes (the
// last one near the 12 MiB limit).
const std::string& sized(int cards) {
    static std::map<int, std::string> texts;
    auto& t = texts[cards];
    if (t.empty()) t = json::to_text(bench_documents::project(cards, 300));
    return t;
}

constexpr int sizes[] = {100, 1000, 10000};

void nlohmann_parse_cards(benchmark::State& state, int cards) {
    const std::string& t = sized(cards);
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(t));
}

void project_parse_cards(benchmark::State& state, int cards) {
    const std::string& t = sized(cards);
    for (auto _ : state) benchmark::DoNotOptimize(model::Project::parse(t));
}

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ProjectParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(model::Project::parse(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ProjectParse)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The two above alternated, so that a change of machine load hits both alike.
void BM_ProjectParseOverNlohmannInterleaved(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    clock::duration ours{}, base{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(nlohmann::json::parse(text()));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(model::Project::parse(text()));
        const auto t2 = clock::now();
        base += t1 - t0;
        ours += t2 - t1;
    }
    state.counters["ratio"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(base);
}
BENCHMARK(BM_ProjectParseOverNlohmannInterleaved)->Unit(benchmark::kMillisecond);

const simdjson::padded_string& padded() {
    static const simdjson::padded_string p(text());
    return p;
}

double over_simdjson = 0, first_over_simdjson = 0;

void BM_ProjectParseOverSimdjsonInterleaved(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    simdjson::ondemand::parser parser;
    clock::duration ours{}, base{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(bench_simdjson::project(parser, padded()));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(model::Project::parse(text()));
        const auto t2 = clock::now();
        base += t1 - t0;
        ours += t2 - t1;
    }
    over_simdjson = std::chrono::duration<double>(ours) / std::chrono::duration<double>(base);
    state.counters["ratio"] = over_simdjson;
    state.counters["simdjson_MB_per_s"] = double(text().size()) * state.iterations() / 1e6 /
                                          std::chrono::duration<double>(base).count();
    state.counters["ours_MB_per_s"] = double(text().size()) * state.iterations() / 1e6 /
                                      std::chrono::duration<double>(ours).count();
}
BENCHMARK(BM_ProjectParseOverSimdjsonInterleaved)->Unit(benchmark::kMillisecond);

// The 12 MiB document under three other project ids.
const std::vector<std::string>& unseen() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const char* id : {"first", "other", "third"})
            out.push_back(json::to_text(bench_documents::project(1000, 12 * 1024 - 900, id)));
        return out;
    }();
    return texts;
}

void BM_FirstProjectParseOverSimdjsonInterleaved(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    simdjson::ondemand::parser parser;
    clock::duration ours{}, base{};
    size_t turn = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(bench_simdjson::project(parser, padded()));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(model::Project::parse(unseen()[turn++ % unseen().size()]));
        const auto t2 = clock::now();
        base += t1 - t0;
        ours += t2 - t1;
    }
    first_over_simdjson = std::chrono::duration<double>(ours) / std::chrono::duration<double>(base);
    state.counters["ratio"] = first_over_simdjson;
}
BENCHMARK(BM_FirstProjectParseOverSimdjsonInterleaved)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("document: %zu bytes (limit %zu)\n", text().size(), model::max_document_bytes);
    try {
        const model::Project read = model::Project::parse(text());
        if (read.cards.size() != 1000) throw Error("wrong card count");
        simdjson::ondemand::parser parser;
        if (bench_simdjson::project(parser, padded()) != read) throw Error("the simdjson mapper reads other records");
        (void)unseen();  // made before any timing, and not read: no check has seen them
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the benchmark document does not read: %s\n", e.what());
        return 1;
    }
    for (int n : sizes) {
        const std::string at = "/" + std::to_string(n);
        for (auto [name, f] : {std::pair{"nlohmann_parse", &nlohmann_parse_cards}, std::pair{"project_parse", &project_parse_cards}})
            benchmark::RegisterBenchmark((name + at).c_str(), [f, n](benchmark::State& st) { f(st, n); })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(3)
                ->ReportAggregatesOnly(true);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_ProjectParse", "BM_NlohmannParse");
    if (over_simdjson > 0) std::printf("Project::parse / simdjson mapper = %.3f\n", over_simdjson);
    if (first_over_simdjson > 0)
        std::printf("Project::parse of a map not checked before / simdjson mapper = %.3f\n", first_over_simdjson);
    for (int n : sizes) reporter.print_ratio("project_parse/" + std::to_string(n), "nlohmann_parse/" + std::to_string(n));
    benchmark::Shutdown();
    return 0;
}
