// needs: pb_app
// The store on the path the program runs, opened as start-up opens it (with the document rules):
// saving a project with one changed card against a bare SQLite insert of the same compact text;
// edit_card through the command table against the same insert; listing stored projects against
// get_project of each; the command-line import of the 12 MiB document against get_project of it;
// reading a project from the store against parsing its compact text.
// Each at 100, 1,000 and 10,000 cards where that says how the cost grows. Prints the ratios of the
// medians at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "bench/documents.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/store/store.hpp"
#include "platform/json/json.hpp"

namespace {
using namespace pellumbrax;
namespace fs = std::filesystem;

constexpr int sizes[] = {100, 1000, 10000};
// Bodies of about 400 bytes: 10,000 such cards (9.9 MB) stay under the 12 MiB limit.
constexpr size_t body_bytes = 300;

fs::path temp_dir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// A data directory opened as the program opens it, with `projects` maps of `cards` cards.
struct World {
    fs::path dir = temp_dir("pb-store-bench");
    app::Application app;
    std::vector<std::string> ids;

    World(int cards, int projects = 1) {
        app.state = app::open_state(dir.string(), "bench");
        for (int i = 0; i < projects; ++i) {
            ids.push_back(projects == 1 ? "bench" : "bench-" + std::to_string(i));
            app.state->store.import(bench_documents::project(cards, body_bytes, ids.back()));
        }
    }
    ~World() {
        app.tasks.shutdown();
        fs::remove_all(dir);
    }
    const store::Store& store() const { return app.state->store; }
    app::Outcome call(const std::string& name, const nlohmann::json& args) {
        app::Outcome outcome = app::dispatch(app, name, args, "main").wait();
        if (!outcome.ok) {
            std::fprintf(stderr, "%s failed: %s\n", name.c_str(), outcome.body.c_str());
            std::abort();
        }
        return outcome;
    }
};

World& world(int cards) {
    static std::map<int, std::unique_ptr<World>> worlds;
    auto& w = worlds[cards];
    if (!w) w = std::make_unique<World>(cards);
    return *w;
}

// The compact text of the stored project inserted into a bare WAL table, one statement.
void bare_insert(benchmark::State& state, int cards) {
    World& w = world(cards);
    const std::string text = json::to_text(w.store().get("bench").project);
    const fs::path file = w.dir / "bare.db";
    store::Connection c = store::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    c.execute("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t(id TEXT PRIMARY KEY, value TEXT NOT NULL)");
    for (auto _ : state) {
        store::Statement s = c.prepare("INSERT OR REPLACE INTO t(id, value) VALUES(?1, ?2)");
        s.bind(1, "bench").bind(2, text).run();
    }
}

void save_one_card(benchmark::State& state, int cards) {
    World& w = world(cards);
    store::StoredProject stored = w.store().get("bench");
    int round = 0;
    for (auto _ : state) {
        stored.project.cards[cards / 2].body = "changed " + std::to_string(++round);
        w.store().save(stored);
    }
}

void edit_card(benchmark::State& state, int cards) {
    World& w = world(cards);
    const std::string card = bench_documents::card_id(cards / 2);
    int round = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(w.call("edit_card", {{"id", "bench"}, {"cardId", card}, {"title", "Edited"},
                                                     {"body", "edited " + std::to_string(++round)}}));
}

// Reading a project from the store, against parsing its compact text.
void get_project(benchmark::State& state, int cards) {
    World& w = world(cards);
    for (auto _ : state) benchmark::DoNotOptimize(w.store().get("bench"));
}

void parse_text(benchmark::State& state, int cards) {
    World& w = world(cards);
    const std::string text = json::to_text(w.store().get("bench").project);
    for (auto _ : state) benchmark::DoNotOptimize(json::from_text<model::Project>(text));
}

// Ten (or a hundred) projects: list_projects once against get_project of every one.
World& shelf(int cards, int projects) {
    static std::map<std::pair<int, int>, std::unique_ptr<World>> shelves;
    auto& w = shelves[{cards, projects}];
    if (!w) w = std::make_unique<World>(cards, projects);
    return *w;
}

void list_projects(benchmark::State& state, int cards, int projects) {
    World& w = shelf(cards, projects);
    for (auto _ : state) benchmark::DoNotOptimize(w.call("list_projects", nlohmann::json::object()));
}

void get_every_project(benchmark::State& state, int cards, int projects) {
    World& w = shelf(cards, projects);
    for (auto _ : state)
        for (const std::string& id : w.ids) benchmark::DoNotOptimize(w.call("get_project", {{"id", id}}));
}

// The start-up import of the 12 MiB document into a store that does not hold it yet.
struct Import {
    fs::path dir = temp_dir("pb-import-bench");
    app::Application app;
    fs::path file = dir / "document.json";
    Import() {
        app.state = app::open_state((dir / "data").string(), "bench");
        std::ofstream(file, std::ios::binary) << bench_documents::twelve_mebibytes();
    }
    ~Import() {
        app.tasks.shutdown();
        fs::remove_all(dir);
    }
};

Import& import_world() {
    static Import i;
    return i;
}

void import_document(benchmark::State& state) {
    Import& w = import_world();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.app.state->import_file(w.file));
        state.PauseTiming();
        w.app.state->store.remove_project("bench");
        state.ResumeTiming();
    }
}

void get_imported(benchmark::State& state) {
    Import& w = import_world();
    w.app.state->import_file(w.file);
    for (auto _ : state) {
        app::Outcome outcome = app::dispatch(w.app, "get_project", {{"id", "bench"}}, "main").wait();
        if (!outcome.ok) std::abort();
        benchmark::DoNotOptimize(outcome);
    }
    w.app.state->store.remove_project("bench");
}

void add(const std::string& name, auto&& f) {
    benchmark::RegisterBenchmark(name.c_str(), f)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int n : sizes) {
        const std::string at = "/" + std::to_string(n);
        add("bare_insert" + at, [n](benchmark::State& s) { bare_insert(s, n); });
        add("save" + at, [n](benchmark::State& s) { save_one_card(s, n); });
        add("edit_card" + at, [n](benchmark::State& s) { edit_card(s, n); });
    }
    add("get/1000", [](benchmark::State& s) { get_project(s, 1000); });
    add("parse_text/1000", [](benchmark::State& s) { parse_text(s, 1000); });
    for (int n : sizes) {
        const std::string at = "/10x" + std::to_string(n);
        add("list_projects" + at, [n](benchmark::State& s) { list_projects(s, n, 10); });
        add("get_project_each" + at, [n](benchmark::State& s) { get_every_project(s, n, 10); });
    }
    add("list_projects/100x1000", [](benchmark::State& s) { list_projects(s, 1000, 100); });
    add("get_project_each/100x1000", [](benchmark::State& s) { get_every_project(s, 1000, 100); });
    add("import_12MiB", import_document);
    add("get_project_12MiB", get_imported);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int n : sizes) {
        const std::string at = "/" + std::to_string(n);
        reporter.print_ratio("save" + at, "bare_insert" + at);
        reporter.print_ratio("edit_card" + at, "bare_insert" + at);
    }
    reporter.print_ratio("get/1000", "parse_text/1000");
    for (int n : sizes) reporter.print_ratio("list_projects/10x" + std::to_string(n), "get_project_each/10x" + std::to_string(n));
    reporter.print_ratio("list_projects/100x1000", "get_project_each/100x1000");
    reporter.print_ratio("import_12MiB", "get_project_12MiB");
    benchmark::Shutdown();
    return 0;
}
