// needs: pb_app_research
// Walking and ranking a generated tree of 30,000 entries with nested ignore files, against
// `rg --files --threads 1` listing the same tree in the same run (a child process, as it is used).
// Prints the ratio at the end; the target is at most 1.0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/research/repository.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/os/process.hpp"
#include "testing/temp_dir.hpp"

namespace {
using namespace pellumbrax;
namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// 10 × 10 × 5 folders under a git root, each leaf holding 59 files of mixed kinds; ignore files at
// the root, in every top folder and in every second-level folder, with negations and "**".
struct Tree {
    testing::TempDir dir{"pb-bench-walk"};
    size_t entries = 3;  // the root, .git and the root's .gitignore

    Tree() {
        const fs::path root = dir.path();
        fs::create_directories(root / ".git");
        put(root / ".gitignore", "*.log\n!keep.log\n**/tmp/**\n/top-only.md\n");
        const char* kinds[] = {".rs", ".ts", ".md", ".png", ".log", ".json", ".py", ".o"};
        for (int a = 0; a < 10; ++a) {
            const fs::path pa = root / ("pkg" + std::to_string(a));
            fs::create_directories(pa);
            put(pa / ".gitignore", "*.o\nbuild/\nnotes-*.md\n!notes-keep.md\n");
            entries += 2;
            for (int b = 0; b < 10; ++b) {
                const fs::path pb = pa / ("mod" + std::to_string(b));
                fs::create_directories(pb);
                put(pb / ".gitignore", "generated_*\n!generated_keep.rs\nsub3/**/x*.py\n");
                entries += 2;
                for (int c = 0; c < 5; ++c) {
                    const fs::path pc = pb / ("sub" + std::to_string(c));
                    fs::create_directories(pc);
                    ++entries;
                    for (int f = 0; f < 59; ++f) {
                        const std::string stem = f % 7 == 0 ? "generated_" + std::to_string(f)
                                               : f % 11 == 0 ? "notes-" + std::to_string(f)
                                                             : "file" + std::to_string(f);
                        put(pc / (stem + kinds[f % 8]), "x\n");
                        ++entries;
                    }
                }
            }
        }
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_RepositoryFiles(benchmark::State& state) {
    Tree& t = tree();
    size_t listed = 0;
    for (auto _ : state) {
        auto files = research::repository_files(t.dir.path());
        listed = files.size();
        benchmark::DoNotOptimize(files);
    }
    state.counters["entries"] = static_cast<double>(t.entries);
    state.counters["listed"] = static_cast<double>(listed);
}

void BM_RipgrepFiles(benchmark::State& state) {
    Tree& t = tree();
    os::Command c;
    c.program = "/usr/bin/rg";
    c.args = {"--files", "--threads", "1"};
    c.cwd = t.dir.string();
    size_t listed = 0;
    for (auto _ : state) {
        os::RunResult r = os::run(c);
        if (!r.status.success()) state.SkipWithError("rg failed");
        listed = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
        benchmark::DoNotOptimize(r);
    }
    state.counters["entries"] = static_cast<double>(t.entries);
    state.counters["listed"] = static_cast<double>(listed);
}

BENCHMARK(BM_RepositoryFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// Wall time: the baseline's work is done in a child process, not on this thread.
BENCHMARK(BM_RipgrepFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.times.find("BM_RepositoryFiles"), base = reporter.times.find("BM_RipgrepFiles");
    if (ours != reporter.times.end() && base != reporter.times.end() && base->second > 0)
        std::printf("BM_RepositoryFiles / BM_RipgrepFiles = %.3f\n", ours->second / base->second);
    benchmark::Shutdown();
    return 0;
}
