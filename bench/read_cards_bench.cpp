// needs: pb_app_map_assistant_tools
// read_cards of six cards on a 6,400-card map against the same call on a 200-card map, both on
// the map tools server's handler, one after the other in every iteration so that a change of the
// machine's load falls on both alike. The maps are read again and again within one turn, as the
// assistant does between edits; the first call of a turn builds the card index and is left out.
// Prints the ratio of the summed times; the target is at most 5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/map_assistant/tools/map_tools.hpp"

namespace {
using namespace pellumbrax;
using nlohmann::json;

std::string id(int i) {
    std::string out = "c";
    out += std::to_string(i);
    return out;
}

// `count` cards with bodies of about 2 KiB that link other cards; the root lists a branch card
// for every twenty cards, and each branch card lists its nineteen followers.
model::Project bench_map(int count) {
    model::Project p;
    p.schemaVersion = 1;
    p.projectId = "bench";
    p.title = "Benchmark map";
    p.rootCardId = "c0";
    for (int i = 0; i < count; ++i) {
        model::Card c;
        c.id = id(i);
        c.title = "Card number ";
        c.title += std::to_string(i);
        while (c.body.size() < 2048)
            c.body += "The store keeps every project as compact JSON text, so that equal cards give equal "
                      "fingerprints; see [the writer](card:" +
                      id(static_cast<int>((i * 7 + c.body.size()) % count)) + ").\n\n";
        if (i == 0 || i % 20 == 1) {
            std::vector<std::string> children;
            if (i == 0)
                for (int k = 1; k < count; k += 20) children.push_back(id(k));
            else
                for (int k = i + 1; k < count && k < i + 20; ++k) children.push_back(id(k));
            c.children = children;
        }
        if (i % 3 == 0 && i + 5 < count) {
            model::Relation r;
            r.target = id(i + 5);
            c.relations.push_back(r);
        }
        p.cards.push_back(std::move(c));
    }
    return p;
}

const json& six_ids() {
    static const json args = {{"ids", {"c1", "c2", "c21", "c40", "c99", "c150"}}};
    return args;
}

double ratio = 0;

void BM_ReadCardsLargeOverSmallMap(benchmark::State& state) {
    tools::MapToolsServer small(tools::MapTools::with_folders(bench_map(200), tools::Language::en, {}));
    tools::MapToolsServer large(tools::MapTools::with_folders(bench_map(6400), tools::Language::en, {}));
    for (auto* server : {&small, &large})
        if (server->call_tool("read_cards", six_ids(), {}).is_error.value_or(false)) state.SkipWithError("read_cards");
    using clock = std::chrono::steady_clock;
    clock::duration on_small{}, on_large{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(small.call_tool("read_cards", six_ids(), {}));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(large.call_tool("read_cards", six_ids(), {}));
        const auto t2 = clock::now();
        on_small += t1 - t0;
        on_large += t2 - t1;
    }
    ratio = std::chrono::duration<double>(on_large) / std::chrono::duration<double>(on_small);
    state.counters["ratio"] = ratio;
    state.counters["small_us"] = std::chrono::duration<double, std::micro>(on_small).count() / state.iterations();
    state.counters["large_us"] = std::chrono::duration<double, std::micro>(on_large).count() / state.iterations();
}
BENCHMARK(BM_ReadCardsLargeOverSmallMap)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (ratio > 0) std::printf("read_cards on 6,400 cards / on 200 cards = %.3f\n", ratio);
    benchmark::Shutdown();
    return 0;
}
