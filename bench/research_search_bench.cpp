// needs: pb_app_research
// The research tool search_sources over a 50 MB snapshot, called as the tool loop calls it,
// against `rg -F --threads 1` searching the same files on disk in the same run (a child process,
// as it is used). The literal occurs once, in the last file, so both read everything. Prints the
// ratio at the end; the target is at most 1.0.
//
// A snapshot that the folder walk builds holds at most 120 files of 256 KiB, so this one is made
// directly: 230 files of 6,000 generated source lines each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/research/sources.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/os/process.hpp"
#include "testing/temp_dir.hpp"

namespace {
using namespace pellumbrax;
namespace fs = std::filesystem;

constexpr int file_count = 230;
constexpr int lines_per_file = 6000;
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

struct Corpus {
    testing::TempDir dir{"pb-bench-search"};
    research::ResearchSession session;
    size_t bytes = 0;

    Corpus() {
        std::mt19937 random(7);
        for (int f = 0; f < file_count; ++f) {
            const std::string path = "src/mod" + std::to_string(f / 30) + "/file" + std::to_string(f) + ".cpp";
            research::ReadFile file;
            std::string text;
            for (int l = 0; l < lines_per_file; ++l) {
                std::string line = generated_line(random);
                if (f == file_count - 1 && l == lines_per_file - 10) line = "    auto batch = " + std::string(literal) + ";";
                text += line;
                text += '\n';
                file.lines.push_back(std::move(line));
            }
            file.digest = model::digest(text);
            bytes += text.size();
            fs::create_directories((dir.path() / path).parent_path());
            std::ofstream(dir.path() / path, std::ios::binary) << text;
            session.snapshot.files.push_back(path);
            session.snapshot.contents.emplace(path, std::move(file));
        }
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

void BM_SearchSources(benchmark::State& state) {
    Corpus& c = corpus();
    size_t found = 0;
    for (auto _ : state) {
        nlohmann::json answer = c.session.search_sources(literal, std::nullopt);
        found = answer["matches"].size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
    state.counters["matches"] = static_cast<double>(found);
}

void BM_RipgrepFixed(benchmark::State& state) {
    Corpus& c = corpus();
    os::Command command;
    command.program = "/usr/bin/rg";
    command.args = {"-F", "--threads", "1", "--no-config", "-n", literal, "src"};
    command.cwd = c.dir.string();
    size_t found = 0;
    for (auto _ : state) {
        os::RunResult r = os::run(command);
        if (!r.status.success()) state.SkipWithError("rg failed");
        found = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
        benchmark::DoNotOptimize(r);
    }
    state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
    state.counters["matches"] = static_cast<double>(found);
}

BENCHMARK(BM_SearchSources)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// Wall time: the baseline's work is done in a child process, not on this thread.
BENCHMARK(BM_RipgrepFixed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_SearchSources", "BM_RipgrepFixed");
    benchmark::Shutdown();
    return 0;
}
