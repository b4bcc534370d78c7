// The research source tools over an in-memory snapshot: range checks, the per-call share and the
// run budget, recorded ranges, the argument records, literal search and the starting ranges.
#include "app/research/sources.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::research {
namespace {

using nlohmann::json;
using testing::failure;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> numbered(size_t count, std::string_view stem = "line ") {
    std::vector<std::string> lines;
    for (size_t i = 1; i <= count; ++i) lines.push_back(std::string(stem) + std::to_string(i));
    return lines;
}

Snapshot snapshot_of(std::vector<std::pair<std::string, std::vector<std::string>>> files) {
    Snapshot snapshot;
    for (auto& [path, lines] : files) {
        snapshot.files.push_back(path);
        snapshot.contents[path] = ReadFile{"digest", std::move(lines)};
    }
    return snapshot;
}

ReadSources reads(std::vector<SourceRange> ranges) { return ReadSources{std::move(ranges)}; }

std::string range_error(std::string_view path) {
    return prompts::render("research_read_range", {{"path", path}, {"max_lines", "120"}});
}

TEST(ReadSources, ChecksCountsPathsAndRanges) {
    ResearchSession session{snapshot_of({{"a.txt", numbered(200)}})};
    EXPECT_EQ(session.read_sources(reads({{"a.txt", 5, 124}}))["files"][0]["lines"].size(), 120u);
    EXPECT_EQ(session.read_sources(reads({{"a.txt", 200, 200}}))["files"][0]["lines"], json::array({"line 200"}));
    const uint64_t counted = session.answered_bytes;
    const auto read_ranges = session.read_ranges;

    for (const SourceRange& bad : {SourceRange{"a.txt", 5, 125}, SourceRange{"a.txt", 0, 3},
                                   SourceRange{"a.txt", 9, 8}, SourceRange{"a.txt", 190, 201}}) {
        EXPECT_EQ(failure([&] { session.read_sources(reads({{"a.txt", 1, 2}, bad})); }), range_error("a.txt"));
    }
    const std::string count = prompts::render("research_read_count", {{"max_reads", "8"}});
    EXPECT_EQ(failure([&] { session.read_sources(reads({})); }), count);
    EXPECT_EQ(failure([&] { session.read_sources(reads(std::vector<SourceRange>(9, {"a.txt", 1, 1}))); }), count);
    EXPECT_EQ(failure([&] { session.read_sources(reads({{"A.txt", 1, 1}})); }), prompts::text("research_read_path"));
    // Errors count nothing and record nothing.
    EXPECT_EQ(session.answered_bytes, counted);
    EXPECT_EQ(session.read_ranges, read_ranges);

    ResearchSession topic;
    EXPECT_EQ(failure([&] { topic.read_sources(reads({{"a.txt", 1, 1}})); }), prompts::text("research_read_path"));
}

TEST(ReadSources, FrameTooLargeForOneCall) {
    const std::string path(5000, 'p');
    ResearchSession session{snapshot_of({{path, numbered(3)}})};
    EXPECT_EQ(failure([&] { session.read_sources(reads(std::vector<SourceRange>(7, {path, 1, 1}))); }),
              prompts::text("research_read_paths"));
}

TEST(ReadSources, AnswersLinesCutAndCountsTheAnswer) {
    std::vector<std::string> lines = numbered(5);
    lines[1] = std::string(700, 'x');
    lines[2] = "quote \" and ж";
    ResearchSession session{snapshot_of({{"f", lines}})};
    const json batch = session.read_sources(reads({{"f", 1, 3}}));
    EXPECT_EQ(batch, (json{{"contextLimitReached", false},
                           {"files", {{{"path", "f"}, {"startLine", 1}, {"requestedEndLine", 3},
                                       {"lines", {"line 1", std::string(600, 'x'), "quote \" and ж"}}}}}}));
    EXPECT_FALSE(batch["files"][0].contains("nextLine"));
    EXPECT_EQ(session.answered_bytes, batch.dump().size());
}

TEST(ReadSources, SharesTheCallBudgetInOrder) {
    // 40 lines of 100 bytes each (102 with quotes, 103 with the comma) per file.
    ResearchSession session{snapshot_of({{"a", std::vector<std::string>(40, std::string(100, 'a'))},
                                         {"b", std::vector<std::string>(40, std::string(100, 'b'))}})};
    const json frame_only = json{{"contextLimitReached", false},
                                 {"files",
                                  {{{"path", "a"}, {"startLine", 1}, {"requestedEndLine", 40}, {"lines", json::array()}, {"nextLine", 40}},
                                   {{"path", "b"}, {"startLine", 1}, {"requestedEndLine", 40}, {"lines", json::array()}, {"nextLine", 40}}}}};
    const size_t frame = frame_only.dump().size();
    // Leave room for the frame and 1,000 bytes: 500 for each excerpt, 4 lines (102 + 3 × 103 = 411)
    // for the first; the second gets its 500 plus the 89 the first left: 5 lines (514).
    session.answered_bytes = run_budget - frame - 1000;
    const json batch = session.read_sources(reads({{"a", 1, 40}, {"b", 1, 40}}));
    EXPECT_EQ(batch["files"][0]["lines"].size(), 4u);
    EXPECT_EQ(batch["files"][0]["nextLine"], 5);
    EXPECT_EQ(batch["files"][1]["lines"].size(), 5u);
    EXPECT_EQ(batch["files"][1]["nextLine"], 6);
    EXPECT_LE(session.answered_bytes, run_budget);
    EXPECT_THAT(session.read_ranges["a"], ElementsAre(LineRange{1, 4}));
    EXPECT_THAT(session.read_ranges["b"], ElementsAre(LineRange{1, 5}));
}

TEST(ReadSources, AfterTheRunBudgetNothingMoreIsRead) {
    ResearchSession session{snapshot_of({{"a", numbered(100)}, {"long", {std::string(500, 'l'), "short"}}})};
    session.answered_bytes = run_budget;
    const json spent = session.read_sources(reads({{"a", 1, 10}}));
    EXPECT_EQ(spent, (json{{"files", json::array()}, {"contextLimitReached", true}}));
    EXPECT_EQ(session.answered_bytes, run_budget);
    EXPECT_TRUE(session.read_ranges.empty());
    // The checks still run before the empty answer.
    EXPECT_EQ(failure([&] { session.read_sources(reads({{"a", 1, 200}})); }), range_error("a"));

    // Close to the end: an excerpt whose first line does not fit hands out nothing and names it.
    session.answered_bytes = run_budget - 200;
    const json tight = session.read_sources(reads({{"long", 1, 2}, {"a", 1, 2}}));
    EXPECT_TRUE(tight["files"][0]["lines"].empty());
    EXPECT_EQ(tight["files"][0]["nextLine"], 1);
    EXPECT_FALSE(tight["files"][1]["lines"].empty());
    EXPECT_LE(session.answered_bytes, run_budget);
    EXPECT_FALSE(session.read_ranges.contains("long"));
}

TEST(ReadSources, RecordsMergedRanges) {
    ResearchSession session{snapshot_of({{"f", numbered(100)}, {"g", numbered(100)}})};
    session.read_sources(reads({{"f", 10, 20}, {"g", 10, 20}}));
    session.read_sources(reads({{"f", 21, 30}, {"g", 22, 30}}));
    EXPECT_THAT(session.read_ranges["f"], ElementsAre(LineRange{10, 30}));
    EXPECT_THAT(session.read_ranges["g"], ElementsAre(LineRange{10, 20}, LineRange{22, 30}));
    session.read_sources(reads({{"g", 1, 5}, {"g", 15, 25}}));
    EXPECT_THAT(session.read_ranges["g"], ElementsAre(LineRange{1, 5}, LineRange{10, 30}));
    EXPECT_EQ(session.read_ranges.size(), 2u);
}

TEST(SourceArguments, RefuseUnknownDuplicateAndMissingKeys) {
    const ReadSources read = pellumbrax::json::from_text<ReadSources>(R"({"files":[{"path":"a","startLine":1,"endLine":2}]})");
    EXPECT_EQ(read.files, (std::vector<SourceRange>{{"a", 1, 2}}));
    EXPECT_THAT(failure([] { pellumbrax::json::from_text<ReadSources>(R"({"files":[],"extra":1})"); }), HasSubstr("`extra`"));
    EXPECT_THAT(failure([] { pellumbrax::json::from_text<ReadSources>(R"({"files":[{"path":"a","startLine":1,"endLine":2,"x":0}]})"); }),
                HasSubstr("`startLine`"));
    EXPECT_THAT(failure([] { pellumbrax::json::from_text<ReadSources>(R"({"files":[{"path":"a","startLine":-1,"endLine":2}]})"); }),
                HasSubstr("line 1"));
    EXPECT_THAT(failure([] { pellumbrax::json::from_text<SearchSources>(R"({"query":"a","query":"b"})"); }), HasSubstr("duplicate field `query`"));
    EXPECT_THAT(failure([] { pellumbrax::json::from_text<SearchSources>(R"({"pathPrefix":null})"); }), HasSubstr("missing field `query`"));
    EXPECT_EQ(pellumbrax::json::from_text<SearchSources>(R"({"query":"q","pathPrefix":null})").pathPrefix, std::nullopt);
}

TEST(SearchSources, LiteralMatchesWithinLimits) {
    std::vector<std::string> ten(10, "needle here");
    ResearchSession session{snapshot_of({{"src/main.rs", ten}, {"srcgen/x.rs", {"a needle"}}, {"docs/n.md", {"Needle"}}})};
    const json found = session.search_sources("  needle ", std::string("src"));
    EXPECT_EQ(found, (json{{"limitReached", false},
                           {"matches", {{{"path", "src/main.rs"}, {"line", 1}}, {{"path", "src/main.rs"}, {"line", 2}},
                                        {{"path", "src/main.rs"}, {"line", 3}}, {{"path", "srcgen/x.rs"}, {"line", 1}}}}}));
    EXPECT_TRUE(session.search_sources("needle", std::string("Src"))["matches"].empty());
    EXPECT_EQ(session.search_sources("needle", std::string())["matches"].size(), 4u);
    EXPECT_EQ(session.search_sources("Needle", std::nullopt)["matches"].size(), 1u);

    EXPECT_EQ(failure([&] { session.search_sources(" \t ", std::nullopt); }), std::string(prompts::text("research_search_phrase")));
    EXPECT_EQ(failure([&] { session.search_sources(std::string(161, 'q'), std::nullopt); }),
              std::string(prompts::text("research_search_phrase")));
    EXPECT_FALSE(session.search_sources("  " + std::string(160, 'q') + "  ", std::nullopt)["limitReached"]);

    // Exactly 24 matches over eight files still ends the search as limited.
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (int i = 0; i < 8; ++i) files.push_back({"f" + std::to_string(i), {"hit", "hit", "hit"}});
    ResearchSession many{snapshot_of(files)};
    const json limited = many.search_sources("hit", std::nullopt);
    EXPECT_EQ(limited["matches"].size(), 24u);
    EXPECT_EQ(limited["limitReached"], true);
}

model::Card cited(std::string id, std::vector<model::Source> sources) {
    model::Card card;
    card.id = std::move(id);
    card.title = card.id;
    card.body = "b";
    card.sources = std::move(sources);
    return card;
}

model::Source source(std::string path, std::optional<uint64_t> start, std::optional<std::string> folder = std::nullopt) {
    model::Source result;
    result.path = std::move(path);
    result.startLine = start;
    result.folderId = std::move(folder);
    return result;
}

TEST(StartingExcerpts, CitedLinesFirstThenIndexedFiles) {
    const Snapshot snapshot = snapshot_of({{"first", numbered(5)}, {"big", numbered(200)}, {"small", numbered(30)}});
    model::Project project;
    project.cards = {cited("a", {source("big", 190), source("other", 1)}), cited("b", {source("small", 0)}),
                     cited("c", {source("small", std::nullopt)}), cited("d", {source("first", 2, "elsewhere")})};
    EXPECT_EQ(starting_excerpts(project, {"missing", "a", "b"}, snapshot),
              (std::vector<SourceRange>{{"big", 190, 200}, {"small", 1, 24}}));
    EXPECT_EQ(starting_excerpts(project, {"c"}, snapshot), (std::vector<SourceRange>{{"small", 1, 24}, {"first", 1, 5}}));
    // Two cards on one file give one range; a source of another folder does not count.
    EXPECT_EQ(starting_excerpts(project, {"b", "c", "d"}, snapshot),
              (std::vector<SourceRange>{{"small", 1, 24}, {"first", 1, 5}}));
    EXPECT_EQ(starting_excerpts(project, {}, snapshot), (std::vector<SourceRange>{{"first", 1, 5}, {"big", 1, 24}}));
}

}  // namespace
}  // namespace pellumbrax::research
