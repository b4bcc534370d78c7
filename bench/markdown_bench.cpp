// needs: pb_platform_markdown
// Parse time per byte of the Markdown parser: ordinary text against pathological inputs, each at
// 1x, 10x and 100x of a 10 KB base size. Flat ns/byte across sizes shows linear time;
// "vs_normal" is the cost per byte relative to ordinary text measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/markdown/markdown.hpp"

namespace {

using pellumbrax::markdown::parse;

constexpr std::size_t kBase = 10000;

std::string fill(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

const std::string_view kNormalUnit =
    "## A section about [the parser](card:parser-1)\n\n"
    "Some *emphasised* text with **strong** words, `code spans`, a [link](https://example.com \"t\")\n"
    "that continues on the next line, and an autolink <https://example.org/x>.\n\n"
    "- first item with [a reference][ref]\n- second item\n  continued lazily\n\n"
    "> A quote with _underscores_ and an ![image](pic.png).\n\n"
    "```cpp\nint main() { return 0; }\n```\n\n[ref]: card:ref-card\n\n";

std::string normal(std::size_t size) { return fill(kNormalUnit, size); }

double ns_per_byte(const std::string& text) {
  auto t0 = std::chrono::steady_clock::now();
  int rounds = 0;
  do {
    benchmark::DoNotOptimize(parse(text));
    ++rounds;
  } while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200));
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds / double(text.size());
}

double normal_baseline() {
  static const double value = ns_per_byte(normal(10 * kBase));
  return value;
}

void run(benchmark::State& state, const std::function<std::string(std::size_t)>& make) {
  std::string text = make(kBase * std::size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
  double per_byte = ns_per_byte(text);
  state.counters["ns_per_byte"] = per_byte;
  state.counters["vs_normal"] = per_byte / normal_baseline();
}

void BM_Normal(benchmark::State& s) { run(s, normal); }
void BM_OpenBrackets(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("[", n); });
}
void BM_NestedBrackets(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("[", n / 2) + "a" + fill("]", n / 2); });
}
void BM_BracketsAndLinks(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("[", n / 2) + fill("[a](b) ", n / 2); });
}
void BM_NestedQuotes(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill(">", n / 2) + " a\n" + fill(">", n / 2) + " b\n"; });
}
void BM_NestedLists(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("- ", n) + "a\n"; });
}
void BM_BlankLinesBelowLists(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("- ", n / 2) + "a\n" + fill("\n", n / 2); });
}
void BM_DelimiterRun(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("*", n); });
}
void BM_AlternatingDelimiters(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("*a _b ", n); });
}
void BM_RuleOfThree(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("a**b*", n); });
}
void BM_UnclosedLessThan(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("<", n); });
}
void BM_UnclosedComments(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("<!--", n); });
}
void BM_BacktickRuns(benchmark::State& s) {
  run(s, [](std::size_t n) {
    std::string out;
    for (std::size_t i = 1; out.size() < n; ++i) out += std::string(i, '`') + "a";
    return out;
  });
}
void BM_UnclosedLinks(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("[a](", n); });
}

#define PB_SIZES ->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Normal) PB_SIZES;
BENCHMARK(BM_OpenBrackets) PB_SIZES;
BENCHMARK(BM_NestedBrackets) PB_SIZES;
BENCHMARK(BM_BracketsAndLinks) PB_SIZES;
BENCHMARK(BM_NestedQuotes) PB_SIZES;
BENCHMARK(BM_NestedLists) PB_SIZES;
BENCHMARK(BM_BlankLinesBelowLists) PB_SIZES;
BENCHMARK(BM_DelimiterRun) PB_SIZES;
BENCHMARK(BM_AlternatingDelimiters) PB_SIZES;
BENCHMARK(BM_RuleOfThree) PB_SIZES;
BENCHMARK(BM_UnclosedLessThan) PB_SIZES;
BENCHMARK(BM_UnclosedComments) PB_SIZES;
BENCHMARK(BM_BacktickRuns) PB_SIZES;
BENCHMARK(BM_UnclosedLinks) PB_SIZES;

}  // namespace

BENCHMARK_MAIN();
