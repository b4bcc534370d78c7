// needs: pb_core_store
// Saving a 1,000-card project with one changed card, against inserting the same compact text into a
// bare SQLite table; reading that project from the store, against parsing its compact text.
// Measured in the same run; prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sqlite3.h>
#include <filesystem>
#include <map>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "core/store/store.hpp"
#include "platform/json/record.hpp"

namespace {
using namespace pellumbrax;
namespace fs = std::filesystem;

// 1,000 cards of about 1.5 KiB of Markdown each.
model::Project make_project() {
    model::Project p;
    p.schemaVersion = 1;
    p.projectId = "bench";
    p.title = "Benchmark map";
    p.rootCardId = "c0";
    std::string body;
    for (int i = 0; i < 12; ++i)
        body += "The store keeps every project as compact JSON text; Хранилище держит карточки в компактном виде. ";
    for (int i = 0; i < 1000; ++i) {
        model::Card c;
        c.id = "c" + std::to_string(i);
        c.title = "Card " + std::to_string(i);
        c.body = body + "[next](card:c" + std::to_string((i + 1) % 1000) + ")";
        c.position = model::Position{i * 10, i * 5, false};
        if (i > 0) c.dependsOn = {"c" + std::to_string(i - 1)};
        p.cards.push_back(std::move(c));
    }
    return p;
}

struct Fixture {
    fs::path dir;
    std::optional<store::Store> db;
    store::StoredProject stored;
    std::string text;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "pb-store-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        db.emplace(store::Store::open(dir / store::database_file_name));
        stored = db->import(make_project());
        text = json::to_text(stored.project);
        store::Connection c = store::Connection::open(dir / "bare.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        c.execute("PRAGMA journal_mode = WAL; CREATE TABLE t(id TEXT PRIMARY KEY, value TEXT NOT NULL)");
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BareInsert(benchmark::State& state) {
    Fixture& f = fixture();
    store::Connection c = store::Connection::open(f.dir / "bare.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    c.set_busy_timeout(std::chrono::seconds(5));
    for (auto _ : state) {
        store::Statement s = c.prepare("INSERT OR REPLACE INTO t(id, value) VALUES(?1, ?2)");
        s.bind(1, "bench").bind(2, f.text).run();
    }
}

void BM_StoreSave(benchmark::State& state) {
    Fixture& f = fixture();
    int round = 0;
    for (auto _ : state) {
        f.stored.project.cards[500].body = "changed " + std::to_string(++round);
        f.db->save(f.stored);
    }
}

void BM_ParseText(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(json::from_text<model::Project>(f.text));
}

void BM_StoreGet(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.db->get("bench"));
}

BENCHMARK(BM_BareInsert)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreSave)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreGet)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_StoreSave", "BM_BareInsert");
    reporter.print_ratio("BM_StoreGet", "BM_ParseText");
    benchmark::Shutdown();
    return 0;
}
