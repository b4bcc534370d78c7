// needs: pb_app
// get_project of a 1,000-card project through the command table, against the same store calls
// (the link check, the read) and the serialisation made directly; the table's share is the ratio
// of the two. BM_StoreReadOnly is the read and serialisation alone, without the link check.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "platform/json/record.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellumbrax;

struct World {
    fs::path dir;
    app::Application app;

    World() {
        std::string pattern = (fs::temp_directory_path() / "pb-dispatch-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        app.state = app::open_state(dir.string(), "bench");
        model::Project p;
        p.schemaVersion = 1;
        p.projectId = "bench";
        p.title = "Bench";
        p.rootCardId = "root";
        std::vector<std::string> children;
        for (int i = 0; i < 1000; ++i) {
            model::Card c;
            c.id = i == 0 ? "root" : "card-" + std::to_string(i);
            c.title = "Card " + std::to_string(i);
            c.body = std::string(200, 'x') + " body of card " + std::to_string(i);
            if (i > 0) children.push_back(c.id);
            p.cards.push_back(std::move(c));
        }
        p.cards.front().children = children;
        app.state->store.import(p);
    }
    ~World() {
        app.tasks.shutdown();
        fs::remove_all(dir);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_StoreDirect(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto stored = w.app.state->store.get_openable("bench", std::nullopt);
        if (!stored) std::abort();
        std::string text = json::to_text(*stored);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_StoreDirect)->Unit(benchmark::kMicrosecond);

void BM_StoreReadOnly(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        std::string text = json::to_text(w.app.state->store.get("bench"));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_StoreReadOnly)->Unit(benchmark::kMicrosecond);

void BM_DispatchGetProject(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        app::Outcome outcome = app::dispatch(w.app, "get_project", {{"id", "bench"}}, "main").wait();
        if (!outcome.ok) std::abort();
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_DispatchGetProject)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
