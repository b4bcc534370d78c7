// needs: pb_platform_markdown PkgConfig::PB_CMARK PkgConfig::PB_MD4C
// Parse time per byte of the Markdown parser: ordinary text against pathological inputs, each at
// 1x, 10x, 100x and 1000x of a 10 KB base size. Flat ns/byte across sizes shows linear time;
// "vs_normal" is the cost per byte relative to ordinary text measured in the same run.
// "peak_x" is the most memory a parse held at once (the events it returns and the parser's working
// lists included) over the input's size, counted by this program's allocation functions; the
// largest is printed at the end.
// BM_CardsVsCmark parses a 12 MiB corpus of card bodies, one card at a time, with our event
// parser and with cmark_parse_document (libcmark, building its tree); "vs_cmark" is our time
// divided by cmark's, both measured in the same run. BM_CardsVsMd4c does the same against md4c's
// md_parse (CommonMark dialect, callbacks that do nothing: md4c builds no tree of its own).
#include <benchmark/benchmark.h>
#include <cmark.h>
#include <md4c.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/markdown/markdown.hpp"

namespace {

// While `counting`, the bytes held through operator new, now and at most; counted only then, so
// that the timed parses pay nothing that cmark's and md4c's allocations do not.
std::atomic<bool> counting{false};
std::atomic<std::size_t> held_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const std::size_t now = held_bytes += malloc_usable_size(p);
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  if (counting.load(std::memory_order_relaxed)) held_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using pellumbrax::markdown::parse;

// The most memory one parse of `text` holds at once, over the size of the text. The parse runs on
// a thread of its own, so that the working lists the parser keeps from one parse to the next on a
// thread are made, and counted, within it.
double peak_ratio(const std::string& text) {
  held_bytes = 0;
  peak_bytes = 0;
  std::thread([&] {
    counting = true;
    benchmark::DoNotOptimize(parse(text));
    counting = false;
  }).join();
  return double(peak_bytes.load()) / double(text.size());
}

double worst_peak = 0;
std::map<std::string, double> card_ratios;  // printed at the end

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
  const double peak = peak_ratio(text);
  state.counters["peak_x"] = peak;
  worst_peak = std::max(worst_peak, peak);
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
void BM_LinksAmongClosers(benchmark::State& s) {
  run(s, [](std::size_t n) { return fill("[b](c)** [x\n", n); });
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

// Card bodies as people write them: headings, paragraphs in English and Russian with emphasis,
// code spans and links to other cards, lists, quotes and code blocks. Deterministic.
const std::vector<std::string>& cards() {
  static const std::vector<std::string> corpus = [] {
    static constexpr std::string_view kWords[] = {
        "the", "parser", "reads", "every", "block", "and", "keeps", "its", "byte", "range",
        "карточка", "связывает", "узлы", "карты", "изучения", "исходного", "кода", "и", "темы",
        "function", "returns", "a", "value", "when", "called", "with", "an", "argument",
        "модуль", "хранит", "данные", "в", "файле", "проекта"};
    constexpr std::size_t kWordCount = std::size(kWords);
    std::mt19937 rng(12345);
    auto below = [&](std::size_t n) { return std::size_t(rng() % n); };
    auto word = [&]() -> std::string {
      std::string w(kWords[below(kWordCount)]);
      switch (below(40)) {
        case 0: return "*" + w + "*";
        case 1: return "**" + w + "**";
        case 2: return "`" + w + "()`";
        case 3: return "[" + w + "](card:" + std::to_string(below(5000)) + ")";
        case 4: return "[" + w + " " + std::string(kWords[below(kWordCount)]) + "](https://example.com/" + w + ")";
        case 5: return "_" + w + "_";
        default: return w;
      }
    };
    auto sentence = [&](std::size_t words) {
      std::string s;
      for (std::size_t i = 0; i < words; ++i) {
        if (i) s += (i % 12 == 0) ? "\n" : " ";
        s += word();
      }
      return s + ".";
    };
    std::vector<std::string> out;
    std::size_t total = 0;
    while (total < 12u * 1024 * 1024) {
      std::string card = "# " + sentence(3 + below(4)) + "\n\n";
      for (std::size_t blocks = 3 + below(8); blocks > 0; --blocks) {
        switch (below(8)) {
          case 0:
            for (std::size_t i = 1 + below(5); i > 0; --i) card += "- " + sentence(4 + below(10)) + "\n";
            break;
          case 1:
            for (std::size_t i = 1, n = 1 + below(4); i <= n; ++i) card += std::to_string(i) + ". " + sentence(4 + below(10)) + "\n";
            break;
          case 2: card += "> " + sentence(8 + below(20)) + "\n"; break;
          case 3:
            card += "```cpp\nint main() {\n  return parse(\"" + std::string(kWords[below(kWordCount)]) +
                    "\");\n}\n```\n";
            break;
          case 4: card += "## " + sentence(2 + below(4)) + "\n"; break;
          default: card += sentence(15 + below(50)) + "\n"; break;
        }
        card += "\n";
      }
      total += card.size();
      out.push_back(std::move(card));
    }
    return out;
  }();
  return corpus;
}

void parse_cards_ours() {
  for (const std::string& card : cards()) benchmark::DoNotOptimize(parse(card));
}

void parse_cards_cmark() {
  for (const std::string& card : cards()) {
    cmark_node* doc = cmark_parse_document(card.data(), card.size(), CMARK_OPT_DEFAULT);
    benchmark::DoNotOptimize(doc);
    cmark_node_free(doc);
  }
}

void parse_cards_md4c() {
  static const MD_PARSER parser = [] {
    MD_PARSER p{};
    p.abi_version = 0;
    p.flags = MD_DIALECT_COMMONMARK;
    p.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    p.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    p.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    p.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    p.text = [](MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; };
    return p;
  }();
  for (const std::string& card : cards()) {
    const int failed = md_parse(card.data(), MD_SIZE(card.size()), &parser, nullptr);
    benchmark::DoNotOptimize(failed);
  }
}

std::int64_t corpus_bytes() {
  std::int64_t n = 0;
  for (const std::string& card : cards()) n += std::int64_t(card.size());
  return n;
}

double seconds_of(void (*work)()) {
  auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CardsOurs(benchmark::State& state) {
  corpus_bytes();  // builds the corpus outside the timing
  for (auto _ : state) parse_cards_ours();
  state.SetBytesProcessed(std::int64_t(state.iterations()) * corpus_bytes());
}

void BM_CardsCmark(benchmark::State& state) {
  for (auto _ : state) parse_cards_cmark();
  state.SetBytesProcessed(std::int64_t(state.iterations()) * corpus_bytes());
}

// Alternates the two parsers and compares their best rounds, so that both see the same machine.
void BM_CardsVsCmark(benchmark::State& state) {
  double ours = 1e9, theirs = 1e9;
  for (auto _ : state) {
    ours = std::min(ours, seconds_of(parse_cards_ours));
    theirs = std::min(theirs, seconds_of(parse_cards_cmark));
  }
  state.counters["vs_cmark"] = ours / theirs;
  state.counters["ours_MiB_per_s"] = double(corpus_bytes()) / ours / (1024.0 * 1024.0);
  state.counters["cmark_MiB_per_s"] = double(corpus_bytes()) / theirs / (1024.0 * 1024.0);
  card_ratios["cards: ours / cmark"] = ours / theirs;
}

void BM_CardsVsMd4c(benchmark::State& state) {
  double ours = 1e9, theirs = 1e9;
  for (auto _ : state) {
    ours = std::min(ours, seconds_of(parse_cards_ours));
    theirs = std::min(theirs, seconds_of(parse_cards_md4c));
  }
  state.counters["vs_md4c"] = ours / theirs;
  state.counters["ours_MiB_per_s"] = double(corpus_bytes()) / ours / (1024.0 * 1024.0);
  state.counters["md4c_MiB_per_s"] = double(corpus_bytes()) / theirs / (1024.0 * 1024.0);
  card_ratios["cards: ours / md4c"] = ours / theirs;
}

BENCHMARK(BM_CardsOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardsCmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardsVsCmark)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardsVsMd4c)->Iterations(5)->Unit(benchmark::kMillisecond);

#define PB_SIZES ->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Normal) PB_SIZES;
BENCHMARK(BM_OpenBrackets) PB_SIZES;
BENCHMARK(BM_NestedBrackets) PB_SIZES;
BENCHMARK(BM_BracketsAndLinks) PB_SIZES;
BENCHMARK(BM_LinksAmongClosers) PB_SIZES;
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [name, ratio] : card_ratios) std::printf("%s = %.3f\n", name.c_str(), ratio);
  if (worst_peak > 0) std::printf("largest peak memory of a parse / input size = %.2f\n", worst_peak);
  benchmark::Shutdown();
  return 0;
}
