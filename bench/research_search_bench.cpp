// needs: pb_app_map_assistant_tools
// The folder tool search_folder_files over a 50 MB tree on disk, called through the map tools
// server and paged to the end (every nextOffset followed), against `rg -F --threads 1` searching
// the same tree in the same run (a child process, as it is used). Every iteration runs both, one
// after the other, so that a change of the machine's load falls on both alike; the ratio of the
// summed times is printed at the end; the target is at most 1.0.
//
// Two rows: a new turn for every search (the folder is walked and every file read afresh), and
// one turn searching again (what a turn that asks several times pays for each later search).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "app/map_assistant/tools/map_tools.hpp"
#include "platform/os/process.hpp"
#include "testing/temp_dir.hpp"

namespace {
using namespace pellumbrax;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t tree_bytes = 50'000'000;
constexpr const char* literal = "read_sources(request, budget)";

// Code-like lines: indentation, identifiers that share the literal's first letters, calls.
std::string generated_line(std::mt19937& random) {
    static const char* words[] = {"read",   "reader", "request", "result", "return", "range",  "record",
                                  "source", "sources", "budget", "batch",  "line",   "lines",  "file",
                                  "path",   "snapshot", "session", "query", "match", "matches", "state"};
    std::string line(static_cast<size_t>(random() % 4) * 4, ' ');
    const int n = 2 + static_cast<int>(random() % 5);
    for (int i = 0; i < n; ++i) {
        line += words[random() % std::size(words)];
        line += i + 1 < n ? (random() % 3 == 0 ? "_" : (random() % 2 ? "(" : " = ")) : ");";
    }
    return line;
}

// Files of 4 to 100 KB in nested folders; one file in 40 holds the literal a few times, one in
// 200 is binary, so both searches skip it.
struct Tree {
    testing::TempDir dir{"pb-bench-search"};
    size_t bytes = 0;
    size_t files = 0;

    Tree() {
        std::mt19937 random(7);
        while (bytes < tree_bytes) {
            const size_t f = files++;
            const std::string path = "src/part" + std::to_string(f / 400) + "/mod" + std::to_string(f / 40) +
                                     "/file" + std::to_string(f) + (f % 5 == 0 ? ".hpp" : ".cpp");
            const size_t size = 4000 + random() % 96000;
            std::string text;
            if (f % 200 == 199) text.push_back('\0');
            while (text.size() < size) {
                text += f % 40 == 17 && random() % 300 == 0 ? "    auto batch = " + std::string(literal) + ";"
                                                            : generated_line(random);
                text += '\n';
            }
            bytes += text.size();
            fs::create_directories((dir.path() / path).parent_path());
            std::ofstream(dir.path() / path, std::ios::binary) << text;
        }
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

// Pages through the search as the model would; the number of hits over all pages.
size_t search_to_end(tools::MapToolsServer& handler) {
    size_t hits = 0;
    json args = {{"folderId", "f1"}, {"query", literal}, {"offset", 0}};
    for (;;) {
        mcp::CallToolResult result = handler.call_tool("search_folder_files", args, {});
        if (result.is_error.value_or(false)) throw std::runtime_error("search_folder_files failed");
        const json& answer = *result.structured_content;
        hits += answer["matches"].size();
        if (answer["nextOffset"].is_null()) return hits;
        args["offset"] = answer["nextOffset"];
    }
}

tools::MapTools turn() {
    store::ProjectFolder folder;
    folder.id = "f1";
    folder.name = "tree";
    folder.path = tree().dir.string();
    model::Project project;
    project.schemaVersion = 1;
    project.projectId = "bench";
    project.title = "Search";
    return tools::MapTools::with_folders(project, tools::Language::en, {folder});
}

size_t ripgrep() {
    os::Command command;
    command.program = "/usr/bin/rg";
    command.args = {"-F", "--threads", "1", "--no-config", "-n", literal, "src"};
    command.cwd = tree().dir.string();
    os::RunResult r = os::run(command);
    if (!r.status.success()) throw std::runtime_error("rg failed");
    return static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
}

// The last run of each row: the one the library reports.
std::map<std::string, double> ratios;

template <class Ours>
void alternate(benchmark::State& state, const char* name, Ours ours) {
    using clock = std::chrono::steady_clock;
    clock::duration mine{}, theirs{};
    size_t our_hits = 0, rg_hits = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        our_hits = ours();
        const auto t1 = clock::now();
        rg_hits = ripgrep();
        const auto t2 = clock::now();
        mine += t1 - t0;
        theirs += t2 - t1;
    }
    const double ratio = std::chrono::duration<double>(mine) / std::chrono::duration<double>(theirs);
    state.counters["ratio"] = ratio;
    state.counters["MB"] = static_cast<double>(tree().bytes) / 1e6;
    state.counters["files"] = static_cast<double>(tree().files);
    state.counters["hits"] = static_cast<double>(our_hits);
    state.counters["rg_hits"] = static_cast<double>(rg_hits);
    state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(mine).count() / state.iterations();
    state.counters["rg_ms"] = std::chrono::duration<double, std::milli>(theirs).count() / state.iterations();
    ratios[name] = ratio;
}

void BM_SearchNewTurnVsRipgrep(benchmark::State& state) {
    tree();
    alternate(state, "search_folder_files (new turn) / rg -F -j1", [] {
        tools::MapToolsServer server(turn());
        return search_to_end(server);
    });
}

void BM_SearchSameTurnVsRipgrep(benchmark::State& state) {
    tree();
    tools::MapToolsServer server(turn());
    search_to_end(server);
    alternate(state, "search_folder_files (same turn) / rg -F -j1", [&] { return search_to_end(server); });
}

BENCHMARK(BM_SearchNewTurnVsRipgrep)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SearchSameTurnVsRipgrep)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& [name, ratio] : ratios) std::printf("%s = %.3f\n", name.c_str(), ratio);
    benchmark::Shutdown();
    return 0;
}
