// needs: pb_core_model pb_platform_json pb_platform_json_schema
// Reading a valid 12 MiB project document with Project::parse (size limit, strict reading, schema,
// records, graph rules) against a bare nlohmann::json::parse of the same text, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/model/document.hpp"
#include "core/model/fingerprint.hpp"
#include "core/model/records.hpp"
#include "platform/json/record.hpp"

namespace {
using namespace pellumbrax;

std::string id(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "c%04d", i);  // fixed width, so ids sort as their numbers
    return buf;
}

// 1,000 cards with Markdown bodies of about 12 KiB (English and Russian paragraphs, lists, code,
// card links), relations, children, dependencies with hashes and cited sources; just under 12 MiB.
const std::string& text() {
    static const std::string t = [] {
        model::Project p;
        p.schemaVersion = 1;
        p.projectId = "bench";
        p.title = "Benchmark map";
        p.rootCardId = id(0);
        p.topic = "How a document is read";
        const char* sentences[] = {
            "The store keeps every project as compact JSON text, so that equal cards give equal fingerprints.",
            "Хранилище держит каждую карточку в компактном виде, чтобы отпечатки совпадали.",
            "See [the writer](card:%s) for how keys are ordered and which fields are left out.",
            "A \"question card\" is answered in place; its origin names the card and the passage.",
            "Зависимости обновляются в порядке зависимостей, начиная со свободных карточек.",
        };
        const char* blocks[] = {
            "- `records.cpp` declares the fields once;\n- the reader checks every key;\n- the writer follows the order.\n\n",
            "```cpp\nconst auto text = json::to_text(card);\nif (fingerprint(card) != stored) refresh(card);\n```\n\n",
        };
        const std::string excerpt = "int main() {\n    return 0;\n}\n";
        for (int i = 0; i < 1000; ++i) {
            model::Card c;
            c.id = id(i);
            c.title = "Card number " + std::to_string(i);
            for (int n = 0; c.body.size() < 12 * 1024 - 900; ++n) {
                for (int k = 0; k < 4; ++k) {
                    char sentence[256];
                    std::snprintf(sentence, sizeof sentence, sentences[(n + k) % 5], id((i * 7 + n) % 1000).c_str());
                    c.body += sentence;
                    c.body += k < 3 ? " " : "\n\n";
                }
                if (n % 3 == 2) c.body += blocks[n % 2];
            }
            c.position = model::Position{i * 10, -i * 5, i % 3 == 0};
            if (i + 1 < 1000) c.relations = {{id(i + 1), model::RelationKind::flow, model::Direction::forward, {}}};
            const int child = (i * 2 + 1) % 1000;
            c.children = std::vector<std::string>{id(child == i ? 0 : child)};
            if (i > 0) {
                c.dependsOn = {id(i - 1)};
                c.dependencyHashes = {{id(i - 1), std::string(64, 'a')}};
            }
            model::Source s;
            s.path = "src/file" + std::to_string(i) + ".cpp";
            s.sha256 = std::string(64, 'b');
            s.startLine = 10;
            s.endLine = 12;
            s.fragmentSha256 = model::digest(excerpt);
            s.excerpt = excerpt;
            c.sources = {s};
            c.edited = i % 5 == 0;
            p.cards.push_back(std::move(c));
        }
        return json::to_text(p);
    }();
    return t;
}

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ProjectParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(model::Project::parse(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ProjectParse)->Unit(benchmark::kMillisecond);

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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("document: %zu bytes (limit %zu)\n", text().size(), model::max_document_bytes);
    try {
        if (model::Project::parse(text()).cards.size() != 1000) throw Error("wrong card count");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the benchmark document does not read: %s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
