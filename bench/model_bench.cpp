// needs: pb_core_model pb_platform_json
// Reading, writing and fingerprinting a large project document, against nlohmann::json's parse and
// dump and a bare SHA-256 of the same bytes, measured in the same run. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"

#include "core/model/fingerprint.hpp"
#include "core/model/records.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/record.hpp"

namespace {
using namespace pellumbrax;

// About 12 MiB: 1,000 cards with bodies of 10 to 12 KiB of Markdown (English and Russian
// paragraphs, lists, code blocks, quotes, card links).
const model::Project& project() {
    // Built on the first call and then shared: text() and card_texts() are derived from this one
    // object, and the write and fingerprint rows take it directly. It is const, so no benchmark
    // can change what a later one measures.
    static const model::Project p = [] {
        model::Project p;
        p.schemaVersion = 1;
        p.projectId = "bench";
        p.title = "Benchmark map";
        p.rootCardId = "c0";
        // Markdown as cards hold it: paragraphs on one line each, lists, a code block, card links.
        const char* sentences[] = {
            "The store keeps every project as compact JSON text, so that equal cards always give equal fingerprints.",
            "Хранилище держит каждую карточку в компактном виде, чтобы отпечатки совпадали на любой машине.",
            "See [the writer](card:c%d) for how keys are ordered and which fields are left out.",
            "A \"question card\" is answered in place; its origin names the card and the passage it was asked about.",
            "Зависимости обновляются в порядке зависимостей, начиная со свободных карточек, в ширину.",
        };
        // These end in a blank line as the paragraphs do, so whatever is appended next starts a
        // new Markdown block.
        const char* blocks[] = {
            "- `records.cpp` declares the fields once;\n- the reader checks every key;\n- the writer follows the declared order.\n\n",
            "```cpp\nconst auto text = json::to_text(card);\nconst auto hash = model::fingerprint(card);\nif (hash != stored) refresh(card);\n```\n\n",
        };
        for (int i = 0; i < 1000; ++i) {
            model::Card c;
            c.id = "c" + std::to_string(i);
            c.title = "Card number " + std::to_string(i);
            // The size is tested before each round, so a body ends at 11,776 bytes or up to one
            // round above. Rounds differ through n: round 0 takes sentences 0 to 3, round 1 takes
            // 1 to 4, round 2 takes 2, 3, 4 and 0.
            for (int n = 0; c.body.size() < 11 * 1024 + 512; ++n) {
                for (int k = 0; k < 4; ++k) {
                    char sentence[256];
                    // Each sentence serves as the format, but only the one with %d uses the
                    // number; printf ignores surplus arguments. A literal percent sign in a
                    // sentence would have to be doubled. Cyrillic letters take two bytes each, and
                    // a sentence over 255 bytes would be cut, possibly inside a letter. The
                    // modulus keeps links on existing cards: i = 150, n = 3 gives 1053 % 1000, so
                    // c53.
                    std::snprintf(sentence, sizeof sentence, sentences[(n + k) % 5], (i * 7 + n) % 1000);
                    c.body += sentence;
                    c.body += k < 3 ? " " : "\n\n";
                }
                // Every third round adds a block, and the two take turns: n = 2 gives the list, n
                // = 5 the code, n = 8 the list again.
                if (n % 3 == 2) c.body += blocks[n % 2];
            }
            c.position = model::Position{i * 10, -i * 5, i % 3 == 0};
            // The last card gets no relation, since c1000 does not exist.
            if (i + 1 < 1000) c.relations = {{"c" + std::to_string(i + 1), model::RelationKind::flow, model::Direction::forward, {}}};
            // The modulus keeps the id within the 1,000 cards: card 10 names c21, card 600 names
            // c201.
            c.children = std::vector<std::string>{"c" + std::to_string((i * 2 + 1) % 1000)};
            if (i > 0) {
                // Dependencies point only to the card before, so they form one chain without a
                // cycle, starting at c0.
                c.dependsOn = {"c" + std::to_string(i - 1)};
                // 64 characters is the length of a SHA-256 digest in hex.
                c.dependencyHashes = {{"c" + std::to_string(i - 1), std::string(64, 'a')}};
            }
            model::Source s;
            s.path = "src/file" + std::to_string(i) + ".cpp";
            s.startLine = 10;
            s.endLine = 20;
            s.excerpt = "int main() {\n    return 0;\n}\n";
            c.sources = {s};
            c.edited = i % 5 == 0;
            p.cards.push_back(std::move(c));
        }
        return p;
    }();
    return p;
}

// The whole document as JSON, written once. It is the input of both reading rows, and its size is
// the byte count behind the throughput of all six plain rows, so their rates share one
// denominator.
const std::string& text() {
    static const std::string t = json::to_text(project());
    return t;
}

// One JSON text per card, in the order of project().cards; the interleaved benchmark pairs the two
// by index and depends on that order.
const std::vector<std::string>& card_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const auto& c : project().cards) out.push_back(json::to_text(c));
        return out;
    }();
    return texts;
}

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ReadProject(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::from_text<model::Project>(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadProject)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
    // Parsed before the loop, so that only dump() is timed.
    const nlohmann::json value = nlohmann::json::parse(text());
    for (auto _ : state) benchmark::DoNotOptimize(value.dump());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Starts from the typed records, where BM_NlohmannDump starts from a parsed JSON value; each side
// writes from its own in-memory form.
void BM_WriteProject(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::to_text(project()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_WriteProject)->Unit(benchmark::kMillisecond);

void BM_Sha256Cards(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& t : card_texts()) benchmark::DoNotOptimize(crypto::sha256_hex(t));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Sha256Cards)->Unit(benchmark::kMillisecond);

// Takes the records, while BM_Sha256Cards hashes text that is already written, so the ratio of the
// two shows what a fingerprint costs beyond the bare hash.
void BM_FingerprintCards(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& c : project().cards) benchmark::DoNotOptimize(model::fingerprint(c));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_FingerprintCards)->Unit(benchmark::kMillisecond);

// The two above, alternated card by card so that a change of machine load hits both alike.
void BM_FingerprintOverSha256Interleaved(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    // The braces start both sums at zero; without them they would be indeterminate.
    clock::duration ours{}, base{};
    const auto& cards = project().cards;
    const auto& texts = card_texts();
    for (auto _ : state)
        for (size_t i = 0; i < cards.size(); ++i) {
            const auto t0 = clock::now();
            benchmark::DoNotOptimize(crypto::sha256_hex(texts[i]));
            // This reading ends the hash's span and starts the fingerprint's, so no time between
            // the two goes uncounted.
            const auto t1 = clock::now();
            benchmark::DoNotOptimize(model::fingerprint(cards[i]));
            const auto t2 = clock::now();
            base += t1 - t0;
            ours += t2 - t1;
        }
    // Converted to double first, because dividing two integer durations gives a whole number: 30
    // ms over 20 ms would come out as 1 instead of 1.5. Above 1 means the fingerprint is slower
    // than the hash.
    state.counters["ratio"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(base);
}
BENCHMARK(BM_FingerprintOverSha256Interleaved)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Besides reporting the size, this builds the project and its text before any timing starts.
    std::printf("document: %zu bytes, %zu cards\n", text().size(), project().cards.size());
    // A document that does not survive writing and reading unchanged ends the program with status
    // 1 before anything is measured, as timings of a lossy round trip would mean nothing.
    if (json::from_text<model::Project>(text()) != project()) {
        std::fprintf(stderr, "read-back differs\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Our row comes first and the baseline second. The names must match the registered functions,
    // and the calls must follow the run, which hands the reporter its results.
    reporter.print_ratio("BM_ReadProject", "BM_NlohmannParse");
    reporter.print_ratio("BM_WriteProject", "BM_NlohmannDump");
    reporter.print_ratio("BM_FingerprintCards", "BM_Sha256Cards");
    benchmark::Shutdown();
    return 0;
}
