// needs: pb_app pb_testing_account_service
// sync_now on the path the program runs (the command table, the store, the HTTP client and the
// account service's stand-in on 127.0.0.1) for a signed-in account whose projects are all in step
// but one, in which one card changed since the last sync; against a bare SQLite read of the rows
// a sync has to look at (every project and its last server copy). At 20, 60 and 200 projects of
// 100 cards, so that the growth shows. Prints the ratios of the medians at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/account/account.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "bench/documents.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/store/store.hpp"
#include "platform/json/json.hpp"
#include "testing/account_service/account_service.hpp"

namespace {
using namespace pellumbrax;
namespace fs = std::filesystem;

constexpr int project_counts[] = {20, 60, 200};
constexpr int cards = 100;
constexpr size_t body_bytes = 300;

fs::path temp_dir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// A signed-in installation with `projects` maps, all sent to the service once.
struct World {
    testing::AccountService service;
    fs::path dir = temp_dir("pb-sync-bench");
    app::Application app;
    std::vector<std::string> ids;
    std::string scope;
    int round = 0;

    explicit World(int projects) {
        const std::string token = service.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
        setenv("PELLUMBRAX_API_URL", service.api_base().c_str(), 1);
        setenv("PELLUMBRAX_WEB_URL", service.web_base().c_str(), 1);
        unsetenv("PELLUMBRAX_ENDPOINTS");
        {
            auto first = app::open_state(dir.string(), "bench");
            app::account::write_private_file(first->account.token_path(), token);
        }
        app.state = app::open_state(dir.string(), "bench");
        call("account_profile");
        // Sent twenty at a time: the service echoes what it takes in, and one reply holding every
        // card of every project would pass the client's body limit.
        for (int i = 0; i < projects; ++i) {
            ids.push_back("bench-" + std::to_string(i));
            app.state->store.import(bench_documents::project(cards, body_bytes, ids.back()));
            if (i % 20 == 19 || i + 1 == projects) call("sync_now");
        }
        scope = app.state->account.sync_access().scope;
    }
    ~World() {
        app.tasks.shutdown();
        fs::remove_all(dir);
    }
    app::Outcome call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        app::Outcome outcome = app::dispatch(app, name, args, "main").wait();
        if (!outcome.ok) {
            std::fprintf(stderr, "%s failed: %s\n", name.c_str(), outcome.body.c_str());
            std::abort();
        }
        return outcome;
    }
    // One card of one project changed since the last sync, as an edit leaves it.
    void change_one_card() {
        const std::string& id = ids[static_cast<size_t>(round) % ids.size()];
        app.state->store.update(id, [&](store::StoredProject& stored) {
            stored.project.cards[cards / 2].body = "changed " + std::to_string(++round);
            return true;
        });
    }
};

World& world(int projects) {
    static std::map<int, std::unique_ptr<World>> worlds;
    auto& w = worlds[projects];
    if (!w) w = std::make_unique<World>(projects);
    return *w;
}

void sync_now(benchmark::State& state, int projects) {
    World& w = world(projects);
    for (auto _ : state) {
        state.PauseTiming();
        w.change_one_card();
        state.ResumeTiming();
        benchmark::DoNotOptimize(w.call("sync_now"));
    }
}

// Every project's stored text and the scope's server copy of it, read on a bare connection opened
// for the read, as every store operation opens its own.
void bare_read(benchmark::State& state, int projects) {
    World& w = world(projects);
    for (auto _ : state) {
        store::Connection c = store::Connection::open(w.app.state->store.path(), SQLITE_OPEN_READWRITE);
        size_t bytes = 0;
        {
            store::Statement rows = c.prepare("SELECT id, value FROM projects");
            while (rows.step()) bytes += rows.column_text_view(0).size() + rows.column_text_view(1).size();
        }
        {
            store::Statement rows = c.prepare("SELECT id, value FROM remote_maps WHERE scope = ?1");
            rows.bind(1, w.scope);
            while (rows.step()) bytes += rows.column_text_view(0).size() + rows.column_text_view(1).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void add(const std::string& name, auto&& f) {
    benchmark::RegisterBenchmark(name.c_str(), f)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int n : project_counts) {
        const std::string at = "/" + std::to_string(n) + "x" + std::to_string(cards);
        add("bare_read" + at, [n](benchmark::State& s) { bare_read(s, n); });
        add("sync_now" + at, [n](benchmark::State& s) { sync_now(s, n); });
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int n : project_counts) {
        const std::string at = "/" + std::to_string(n) + "x" + std::to_string(cards);
        reporter.print_ratio("sync_now" + at, "bare_read" + at);
    }
    reporter.print_ratio("sync_now/200x100", "sync_now/20x100");
    reporter.print_ratio("bare_read/200x100", "bare_read/20x100");
    benchmark::Shutdown();
    return 0;
}
