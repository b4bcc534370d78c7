// needs: pb_app_map_assistant_tools
// One map tool call, read_cards of six cards of a 200-card map and of a 10-card map, over the
// in-process MCP session (our client, the 16 KiB in-memory pipe, the server session) against the
// same call made on the server's handler directly, measured in the same run. The small map shows
// the session's own cost, which the large map's slower handler hides. A third row makes the same
// call and writes and reads its JSON-RPC answer line on one thread: what the session costs at
// the least without any pipe or hand-off between threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "platform/mcp/jsonrpc.hpp"

#include "app/map_assistant/tools/map_tools.hpp"

namespace {
using namespace pellumbrax;
using nlohmann::json;

// `cards` cards with bodies of about 2 KiB; at 200 the root links ten branches of nineteen cards
// each, at 10 one branch of nine.
model::Project bench_map(int cards) {
    model::Project p;
    p.schemaVersion = 1;
    p.projectId = "bench";
    p.title = "Benchmark map";
    p.rootCardId = "c0";
    for (int i = 0; i < cards; ++i) {
        model::Card c;
        c.id = "c" + std::to_string(i);
        c.title = "Card number " + std::to_string(i);
        while (c.body.size() < 2048)
            c.body +=
                "The store keeps every project as compact JSON text, so that equal cards give equal "
                "fingerprints; see [the writer](card:c" +
                std::to_string((i * 7 + c.body.size()) % cards) + ").\n\n";
        if (i == 0 || i % 20 == 1) {
            std::vector<std::string> children;
            for (int k = i + 1; k < cards && k < i + 20 && (i == 0 ? k % 20 == 1 : true); k += (i == 0 ? 20 : 1))
                children.push_back("c" + std::to_string(k));
            c.children = children;
        }
        p.cards.push_back(std::move(c));
    }
    return p;
}

// Six cards of the map, spread over its branches.
const json& six_ids(int cards) {
    static const json large = {{"ids", {"c1", "c2", "c21", "c40", "c99", "c150"}}};
    static const json small = {{"ids", {"c1", "c2", "c3", "c5", "c7", "c9"}}};
    return cards >= 200 ? large : small;
}

void BM_HandlerReadCards(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    tools::MapToolsServer handler(tools::MapTools::with_folders(bench_map(cards), tools::Language::en, {}));
    for (auto _ : state) {
        mcp::CallToolResult result = handler.call_tool("read_cards", six_ids(cards), {});
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_HandlerReadCards)->Arg(200)->Arg(10)->Unit(benchmark::kMicrosecond);

// The handler's call, its answer written as the server writes it and read as the client over the
// in-memory pipe reads it.
mcp::CallToolResult call_through_line(tools::MapToolsServer& handler, int cards) {
    nlohmann::json answer = mcp::make_result(1, handler.call_tool("read_cards", six_ids(cards), {}).to_json());
    std::string line = mcp::encode_line(answer);
    line.pop_back();  // the line feed, which the client's reading cuts off
    return mcp::CallToolResult::from_json(std::move(mcp::decode_line(line, mcp::StructuredText::passed)["result"]));
}

// What the assistant's tool call does with an answer before it goes on (calls.cpp invoke), no
// more and no less: it looks at the error flag and takes the structured content out of the
// result, as the text it came in when the reading of the line found that text to be what writing
// the value gives (our server's always is), else read into its value. The direct call's value is
// there already, so that row does not take it.
nlohmann::json taken(mcp::CallToolResult result) {
    if (result.is_error.value_or(false)) return nullptr;
    if (result.structured_content) return std::move(result.structured_content).take_written();
    return {{"ok", true}};
}

void BM_LineReadCards(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    tools::MapToolsServer handler(tools::MapTools::with_folders(bench_map(cards), tools::Language::en, {}));
    for (auto _ : state) {
        benchmark::DoNotOptimize(taken(call_through_line(handler, cards)));
    }
}
BENCHMARK(BM_LineReadCards)->Arg(200)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_SessionReadCards(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    tools::MapTools map = tools::MapTools::with_folders(bench_map(cards), tools::Language::en, {});
    tools::LocalSession session(map);
    for (auto _ : state) {
        mcp::CallToolResult result = session.client().call_tool("read_cards", six_ids(cards));
        if (result.is_error != false) state.SkipWithError("read_cards failed");
        benchmark::DoNotOptimize(taken(std::move(result)));
    }
}
BENCHMARK(BM_SessionReadCards)->Arg(200)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A ping over the same session: the two hand-offs between the threads and the JSON-RPC lines
// of a request and an answer that are almost empty.
void BM_SessionPing(benchmark::State& state) {
    tools::MapTools map = tools::MapTools::with_folders(bench_map(10), tools::Language::en, {});
    tools::LocalSession session(map);
    for (auto _ : state) benchmark::DoNotOptimize(session.client().request("ping", nullptr));
}
BENCHMARK(BM_SessionPing)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The three calls in every iteration, so that a change of the machine's load falls on all alike.
// The line and session rows include taking the structured content out as invoke does, the
// direct row not.
void BM_SessionOverHandlerInterleaved(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    tools::MapTools map = tools::MapTools::with_folders(bench_map(cards), tools::Language::en, {});
    tools::MapToolsServer handler(map);
    tools::LocalSession session(map);
    std::chrono::steady_clock::duration ours{}, base{}, line{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(handler.call_tool("read_cards", six_ids(cards), {}));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(taken(call_through_line(handler, cards)));
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(taken(session.client().call_tool("read_cards", six_ids(cards))));
        auto t3 = std::chrono::steady_clock::now();
        base += t1 - t0;
        line += t2 - t1;
        ours += t3 - t2;
    }
    auto us = [&](auto d) { return std::chrono::duration<double, std::micro>(d).count() / state.iterations(); };
    state.counters["ratio"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(base);
    state.counters["line_ratio"] = std::chrono::duration<double>(line) / std::chrono::duration<double>(base);
    state.counters["session_us"] = us(ours);
    state.counters["line_us"] = us(line);
    state.counters["direct_us"] = us(base);
}
BENCHMARK(BM_SessionOverHandlerInterleaved)->Arg(200)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_SessionReadCards/200", "BM_HandlerReadCards/200");
    reporter.print_ratio("BM_SessionReadCards/10", "BM_HandlerReadCards/10");
    reporter.print_ratio("BM_LineReadCards/200", "BM_HandlerReadCards/200");
    reporter.print_ratio("BM_LineReadCards/10", "BM_HandlerReadCards/10");
    benchmark::Shutdown();
    return 0;
}
