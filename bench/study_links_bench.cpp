// needs: pb_core_study_links pb_core_model
// Relocating the related-cards blocks of a stored project on read, for a 1,000-card project
// without blocks, against a plain copy of the same project, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"

#include "core/model/records.hpp"
#include "core/study_links/related_cards.hpp"

namespace {
using namespace pellumbrax;

std::string card_id(int i) {
    std::string id = "c";
    id += std::to_string(i);
    return id;
}

// 1,000 cards with bodies of about 6 KiB: English and Russian paragraphs, some beginning like a
// lead-in ("Read", "Related", "Подробности", "Связанные"), lists, code blocks and card links.
const model::Project& project() {
    static const model::Project p = [] {
        model::Project p;
        p.schemaVersion = 1;
        p.projectId = "bench";
        p.title = "Benchmark map";
        p.rootCardId = "c0";
        const char* paragraphs[] = {
            "The store keeps every project as compact JSON text, so that equal cards always give equal fingerprints.",
            "Подробности хранения: хранилище держит каждую карточку в компактном виде, чтобы отпечатки совпадали.",
            "Read the [writer](card:c%d) for how keys are ordered and which fields are left out — it is short.",
            "Related work: a \"question card\" is answered in place; its origin names the card it was asked about.",
            "Связанные зависимости обновляются в порядке зависимостей, начиная со свободных карточек, в ширину.",
            "- `records.cpp` declares the fields once;\n- the reader checks every key;\n- the writer follows the order.",
            "```cpp\nconst auto text = json::to_text(card);\nif (hash != stored) refresh(card);\n```",
        };
        for (int i = 0; i < 1000; ++i) {
            model::Card c;
            c.id = card_id(i);
            c.title = "Card number ";
            c.title += std::to_string(i);
            for (int n = 0; c.body.size() < 6 * 1024; ++n) {
                char paragraph[512];
                std::snprintf(paragraph, sizeof paragraph, paragraphs[(n + i) % 7], (i * 7 + n) % 1000);
                if (!c.body.empty()) c.body += "\n\n";
                c.body += paragraph;
            }
            if (i > 0) {
                c.dependsOn = {card_id(i - 1)};
                c.dependencyHashes = {{card_id(i - 1), std::string(64, 'a')}};
            }
            p.cards.push_back(std::move(c));
        }
        return p;
    }();
    return p;
}

void BM_CopyProject(benchmark::State& state) {
    for (auto _ : state) {
        model::Project copy = project();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyProject)->Unit(benchmark::kMillisecond);

void BM_RelocateSavedLinks(benchmark::State& state) {
    model::Project p = project();
    for (auto _ : state) {
        study_links::relocate_saved_links(p);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_RelocateSavedLinks)->Unit(benchmark::kMillisecond);

// The two above, alternated so that a change of machine load hits both alike.
void BM_RelocateOverCopyInterleaved(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    clock::duration ours{}, base{};
    model::Project p = project();
    for (auto _ : state) {
        const auto t0 = clock::now();
        model::Project copy = project();
        benchmark::DoNotOptimize(copy);
        const auto t1 = clock::now();
        study_links::relocate_saved_links(p);
        benchmark::DoNotOptimize(p);
        const auto t2 = clock::now();
        base += t1 - t0;
        ours += t2 - t1;
    }
    state.counters["ratio"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(base);
}
BENCHMARK(BM_RelocateOverCopyInterleaved)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    size_t bytes = 0;
    for (const auto& c : project().cards) bytes += c.body.size();
    std::printf("project: %zu cards, %zu bytes of bodies\n", project().cards.size(), bytes);
    model::Project check = project();
    study_links::relocate_saved_links(check);
    if (check != project()) {
        std::fprintf(stderr, "relocation changed a project without blocks\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_RelocateSavedLinks", "BM_CopyProject");
    benchmark::Shutdown();
    return 0;
}
