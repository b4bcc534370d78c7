// needs: pb_app_generation pb_platform_http_sse pb_core_ai_providers
// Card generation against its baselines in the same run:
// - a 10 MiB structured answer streamed through AnswerPreview against the bare SSE cutter on the
//   same bytes (one run each: the preview keeps 256 KiB and flushes at most every 32 ms, so its
//   cost must stay a small share of reading the stream);
// - the generation context of one card of a 1,000-card project (collected, bounded, written)
//   against writing that whole project's compact JSON.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/generation/answer_preview.hpp"
#include "app/generation/context.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/ai/providers/streaming.hpp"
#include "platform/http/sse/sse.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace pellumbrax;

// The delta events of a structured answer whose body holds 10 MiB of plain text: apart from the
// first and the last, the pieces need no escaping, so their delta is the bytes between the fixed
// prefix and suffix (reading event JSON is the provider layer's cost, compared separately).
constexpr std::string_view event_prefix = R"({"type":"response.output_text.delta","delta":")";
constexpr std::string_view event_suffix = R"("})";

// Every event but the first and the last carries this piece.
const std::string& plain_piece() {
    static const std::string piece = [] {
        std::string out;
        while (out.size() < 192) out += "Streamed text of a long answer, written piece by piece as the model goes on. ";
        return out;
    }();
    return piece;
}

std::string answer_stream() {
    std::string out;
    auto event = [&](std::string_view delta) {
        out += "event: response.output_text.delta\ndata: ";
        out += event_prefix;
        out += delta;
        out += event_suffix;
        out += "\n\n";
    };
    event(R"({\"title\":\"A long answer\",\"body\":\")");
    const std::string& delta = plain_piece();
    for (std::size_t written = 0; written < 10u * 1024 * 1024; written += delta.size()) event(delta);
    event(R"(\",\"sourceIndexes\":[],\"cardIndexes\":[]})");
    return out;
}

const std::string& stream() {
    static const std::string text = answer_stream();
    return text;
}

constexpr std::size_t chunk = 16 * 1024;

void BM_SseCutter(benchmark::State& state) {
    stream();
    std::size_t events = 0;
    for (auto _ : state) {
        http::sse::Cutter cutter;
        for (std::size_t at = 0; at < stream().size(); at += chunk)
            events += cutter.feed(std::string_view(stream()).substr(at, chunk)).size();
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream().size()));
}

void BM_AnswerPreviewStream(benchmark::State& state) {
    stream();
    runtime::Channel channel(1, [](std::string message) { benchmark::DoNotOptimize(message); });
    std::size_t sent = 0;
    for (auto _ : state) {
        app::AnswerPreview preview(&channel, "body");
        http::sse::Cutter cutter;
        for (std::size_t at = 0; at < stream().size(); at += chunk)
            for (const std::string& data : cutter.feed(std::string_view(stream()).substr(at, chunk))) {
                const std::string_view delta = std::string_view(data).substr(
                    event_prefix.size(), data.size() - event_prefix.size() - event_suffix.size());
                // Plain pieces are their own text; the two with escapes are decoded.
                if (delta.size() == plain_piece().size()) {
                    preview.push(delta);
                } else {
                    std::string literal(1, '"');
                    literal.append(delta).push_back('"');
                    preview.push(nlohmann::json::parse(literal).get<std::string>());
                }
            }
        // As in card generation, the preview ends with the stream, without a final flush.
        sent += preview.last_sent ? 1 : 0;
    }
    benchmark::DoNotOptimize(sent);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream().size()));
}

// For comparison: the provider layer's event reader (cutting and JSON), without and with the preview.
void BM_ResponseEvents(benchmark::State& state) {
    stream();
    std::size_t events = 0;
    for (auto _ : state) {
        ai::ResponseEvents reader;
        for (std::size_t at = 0; at < stream().size(); at += chunk)
            events += reader.read(std::string_view(stream()).substr(at, chunk)).size();
    }
    benchmark::DoNotOptimize(events);
}

void BM_ResponseEventsPreview(benchmark::State& state) {
    stream();
    runtime::Channel channel(1, [](std::string message) { benchmark::DoNotOptimize(message); });
    for (auto _ : state) {
        app::AnswerPreview preview(&channel, "body");
        ai::ResponseEvents reader;
        for (std::size_t at = 0; at < stream().size(); at += chunk)
            for (const nlohmann::json& event : reader.read(std::string_view(stream()).substr(at, chunk)))
                preview.push(event["delta"].get_ref<const std::string&>());
        preview.flush();
    }
}

model::Project thousand_cards() {
    model::Project project;
    project.schemaVersion = 1;
    project.projectId = "p";
    project.title = "Bench";
    project.rootCardId = "c0";
    const std::string prose(900, 'w');
    for (int i = 0; i < 1000; ++i) {
        model::Card card;
        card.id = "c" + std::to_string(i);
        card.title = "Card number " + std::to_string(i);
        card.body = prose;
        for (int k = 1; k <= 10; ++k) card.body += " [link](card:c" + std::to_string((i + k * 37) % 1000) + ")";
        card.dependsOn = {"c" + std::to_string((i + 1) % 1000), "c" + std::to_string((i + 2) % 1000)};
        for (int s = 0; s < 2; ++s) {
            model::Source source;
            source.path = "src/file" + std::to_string((i + s) % 200) + ".cpp";
            source.startLine = 10;
            source.endLine = 40;
            source.excerpt = std::string(600, 'x');
            card.sources.push_back(source);
        }
        project.cards.push_back(std::move(card));
    }
    return project;
}

const model::Project& project() {
    static const model::Project p = thousand_cards();
    return p;
}

void BM_ProjectCompactJson(benchmark::State& state) {
    project();
    std::size_t bytes = 0;
    for (auto _ : state) bytes += json::to_text(project()).size();
    benchmark::DoNotOptimize(bytes);
}

void BM_GenerationContext(benchmark::State& state) {
    const model::Card& card = project().cards[500];
    model::Question request{card.id, "", std::nullopt, "Why?"};
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Without folders the cache hands sources back as stored, so no file is read.
        sources::SourceCache cache = sources::SourceCache::create(std::nullopt);
        app::generation::ContextData context = app::generation::ContextData::collect(project(), card, nullptr, cache);
        nlohmann::json prompt = context.prompt(project(), &card, request, std::nullopt);
        prompt["language"] = "Russian";
        bytes += json::dump(prompt).size();
    }
    benchmark::DoNotOptimize(bytes);
}

}  // namespace

BENCHMARK(BM_SseCutter)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerPreviewStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseEvents)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseEventsPreview)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectCompactJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerationContext)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_AnswerPreviewStream", "BM_SseCutter");  // target <= 1.2
    reporter.print_ratio("BM_ResponseEventsPreview", "BM_ResponseEvents");
    reporter.print_ratio("BM_GenerationContext", "BM_ProjectCompactJson");  // target <= 0.5
    benchmark::Shutdown();
    return 0;
}
