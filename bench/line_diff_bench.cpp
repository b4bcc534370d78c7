// The interface's line diff (run by node, as the web view runs the same module) on two
// 20,000-line files, against GNU diff on the same files. Two shapes: edits spread over the whole
// file (the diff falls back to one coarse block) and edits inside one 800-line stretch (the
// longest-common-subsequence table). The diff's time is measured inside node, without its start.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "platform/error/error.hpp"
#include "platform/os/process.hpp"

namespace fs = std::filesystem;
using pellumbrax::os::Child;
using pellumbrax::os::Command;

namespace {

constexpr int line_count = 20000;

struct Files {
    fs::path before, after;
};

// shape 0: every 97th line changed; shape 1: every 5th line of lines 9,600–10,399 changed.
Files files(int shape) {
    static fs::path folder = [] {
        char tmpl[] = "/tmp/pb-line-diff-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return fs::path(tmpl);
    }();
    Files f{folder / ("before-" + std::to_string(shape) + ".txt"), folder / ("after-" + std::to_string(shape) + ".txt")};
    if (fs::exists(f.after)) return f;
    std::ofstream a(f.before), b(f.after);
    for (int i = 0; i < line_count; ++i) {
        std::string line = "    const value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7 % 1000) + ");\n";
        a << line;
        const bool changed = shape == 0 ? i % 97 == 50 : (i >= 9600 && i < 10400 && i % 5 == 0);
        b << (changed ? "    const value_" + std::to_string(i) + " = recompute(" + std::to_string(i) + ", cache);\n" : line);
    }
    return f;
}

void BM_LineDiff(benchmark::State& state) {
    const Files f = files(static_cast<int>(state.range(0)));
    const std::optional<std::string> node = pellumbrax::os::find_program("node");
    if (!node) {
        state.SkipWithError("node not found");
        return;
    }
    Command command;
    command.program = *node;
    command.args = {std::string(PB_SOURCE_DIR) + "/bench/line_diff_runner.mjs", std::string(PB_SOURCE_DIR) + "/frontend",
                    f.before.string(), f.after.string()};
    command.stdin_mode = pellumbrax::os::Stdio::pipe;
    Child child = Child::spawn(command);
    if (child.read_line(std::chrono::seconds(60)).text != "ready") {
        state.SkipWithError("the diff runner did not start");
        return;
    }
    for (auto _ : state) {
        child.write_input("1\n");
        const Child::Line line = child.read_line(std::chrono::seconds(60));
        if (line.status != Child::ReadStatus::line) {
            state.SkipWithError("the diff runner gave no time");
            return;
        }
        state.SetIterationTime(std::stod(line.text) / 1e9);
    }
    child.close_input();
    child.wait();
}

void BM_GnuDiff(benchmark::State& state) {
    const Files f = files(static_cast<int>(state.range(0)));
    Command command;
    command.program = "/usr/bin/diff";
    command.args = {f.before.string(), f.after.string()};
    for (auto _ : state) {
        const auto result = pellumbrax::os::run(command);
        // diff exits 1 when the files differ.
        if (!result.status.code || *result.status.code != 1) state.SkipWithError("diff failed");
        benchmark::DoNotOptimize(result.out.size());
    }
}

}  // namespace

BENCHMARK(BM_LineDiff)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GnuDiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* shape : {"0", "1"})
        reporter.print_ratio(std::string("BM_LineDiff/") + shape, std::string("BM_GnuDiff/") + shape);
    benchmark::Shutdown();
    return 0;
}
