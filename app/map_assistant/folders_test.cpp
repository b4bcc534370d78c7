// The folders of one assistant turn: selection, the walk kept for the turn, pages of paths, the
// literal search with its bounds, citations from earlier reads, and the tools' argument records.
#include "app/map_assistant/folders.hpp"

#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/research/repository.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"
#include "testing/failure.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::folders {
namespace {

namespace fs = std::filesystem;
using testing::failure;
using testing::put_file;
using ::testing::ElementsAre;
using nlohmann::json;

std::string numbered(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.ts", i);
    return name;
}

class FoldersTest : public ::testing::Test {
protected:
    Folders make() { return Folders({{"folder-a", "repo", dir_.string()}}); }
    testing::TempDir dir_{"pb-folders"};
};

TEST_F(FoldersTest, SelectionKeepsTheLaterRecordAndRefusesOthers) {
    Folders folders({{"x", "first", "/nowhere"}, {"primary", "p", dir_.string()}, {"x", "second", dir_.string()}});
    ASSERT_NE(folders.find("x"), nullptr);
    EXPECT_EQ(folders.find("x")->name, "second");
    EXPECT_FALSE(folders.find("x")->files);
    EXPECT_EQ(folders.find("y"), nullptr);
    EXPECT_EQ(failure([&] { folders.folder("y"); }), "This folder is outside the selected scope");
    EXPECT_EQ(failure([&] { folders.list({"y", std::nullopt, 0}); }), "This folder is outside the selected scope");
}

TEST_F(FoldersTest, AFolderIsWalkedOnceAndAFailedWalkIsRetried) {
    Folders missing({{"m", "m", (dir_ / "later").string()}});
    EXPECT_THAT(failure([&] { missing.folder("m"); }), ::testing::StartsWith("Папка проекта недоступна: "));
    EXPECT_FALSE(missing.find("m")->files);
    put_file(dir_ / "later" / "a.md", "a");
    EXPECT_THAT(*missing.folder("m").files, ElementsAre("a.md"));
    put_file(dir_ / "later" / "b.md", "b");  // not seen until the next turn
    EXPECT_THAT(*missing.folder("m").files, ElementsAre("a.md"));
}

TEST_F(FoldersTest, PagesOfNinetyPaths) {
    for (int i = 0; i < 200; ++i) put_file(dir_ / numbered(i), "x");
    Folders folders = make();
    struct Case {
        uint64_t offset;
        size_t count;
        json next;
    };
    for (const Case& c : {Case{0, 90, 90}, Case{90, 90, 180}, Case{180, 20, nullptr}, Case{500, 0, nullptr},
                          Case{UINT64_MAX, 0, nullptr}}) {
        const json page = folders.list({"folder-a", std::nullopt, c.offset});
        EXPECT_EQ(page["files"].size(), c.count) << c.offset;
        EXPECT_EQ(page["nextOffset"], c.next) << c.offset;
        EXPECT_EQ(page["totalFiles"], 200) << c.offset;
        EXPECT_EQ(page["folderId"], "folder-a");
    }
    const json first = folders.list({"folder-a", std::nullopt, 0});
    EXPECT_EQ(first["files"][0], "f0000.ts");
    EXPECT_EQ(first["files"][89], "f0089.ts");
    EXPECT_EQ(first.dump().substr(0, 10), "{\"files\":[");  // keys written in byte order
}

TEST_F(FoldersTest, APrefixIsPlainTextAndExactlyNinetyLeaveNoNextPage) {
    put_file(dir_ / "src/a.ts", "x");
    put_file(dir_ / "srcgen/b.ts", "x");
    put_file(dir_ / "other.ts", "x");
    for (int i = 0; i < 90; ++i) put_file(dir_ / "n" / numbered(i), "x");
    Folders folders = make();
    const json src = folders.list({"folder-a", "src", 0});
    EXPECT_EQ(src["files"], json({"src/a.ts", "srcgen/b.ts"}));
    EXPECT_EQ(src["totalFiles"], 2);
    const json ninety = folders.list({"folder-a", "n/", 0});
    EXPECT_EQ(ninety["files"].size(), 90u);
    EXPECT_EQ(ninety["nextOffset"], nullptr);
}

TEST_F(FoldersTest, SearchTrimsTheQueryAndBoundsItsLength) {
    put_file(dir_ / "a.md", "one word here\n");
    Folders folders = make();
    EXPECT_EQ(folders.search({"folder-a", "  word\t", std::nullopt, 0})["matches"],
              json::parse(R"([{"line":1,"path":"a.md"}])"));
    std::string cyrillic;
    for (int i = 0; i < 160; ++i) cyrillic += "ж";
    EXPECT_EQ(folders.search({"folder-a", cyrillic, std::nullopt, 0})["matches"], json::array());
    for (const std::string& bad : {cyrillic + "ж", std::string("   "), std::string()})
        EXPECT_EQ(failure([&] { folders.search({"folder-a", bad, std::nullopt, 0}); }),
                  "Use a search term of 1–160 characters");
}

TEST_F(FoldersTest, SearchTakesThreeHitsAFileAndStopsAtTwentyFour) {
    // Nine files of 5 hits (27 hits possible) and a tenth: the 24th hit is in the eighth file.
    for (int i = 0; i < 10; ++i) {
        std::string text;
        for (int line = 1; line <= 6; ++line) text += line == 2 ? "other\n" : "needle " + std::to_string(line) + "\n";
        put_file(dir_ / numbered(i), text);
    }
    Folders folders = make();
    const json page = folders.search({"folder-a", "needle", std::nullopt, 0});
    ASSERT_EQ(page["matches"].size(), 24u);
    EXPECT_EQ(page["matches"][0], json::parse(R"({"line":1,"path":"f0000.ts"})"));
    EXPECT_EQ(page["matches"][1], json::parse(R"({"line":3,"path":"f0000.ts"})"));
    EXPECT_EQ(page["matches"][2], json::parse(R"({"line":4,"path":"f0000.ts"})"));
    EXPECT_EQ(page["matches"][23]["path"], "f0007.ts");
    EXPECT_EQ(page["nextOffset"], 8);
    const json rest = folders.search({"folder-a", "needle", std::nullopt, 8});
    EXPECT_EQ(rest["matches"].size(), 6u);
    EXPECT_EQ(rest["nextOffset"], nullptr);
}

TEST_F(FoldersTest, SearchScans450FilesACallCountingSkippedOnesAndSeesOnly6000Lines) {
    for (int i = 0; i < 1000; ++i) put_file(dir_ / numbered(i), i == 3 ? std::string("a\0b", 3) : "nothing\n");
    std::string long_file;
    for (int i = 1; i <= 6001; ++i) long_file += i == 6001 ? "needle\n" : "\n";
    put_file(dir_ / "z/long.md", long_file);
    Folders folders = make();
    struct Case {
        uint64_t offset;
        json next;
    };
    for (const Case& c : {Case{0, 450}, Case{450, 900}, Case{900, nullptr}}) {
        const json page = folders.search({"folder-a", "needle", std::nullopt, c.offset});
        EXPECT_EQ(page["matches"], json::array()) << c.offset;
        EXPECT_EQ(page["nextOffset"], c.next) << c.offset;
    }
}

// What the search must find in one file: the first three lines of the file as the reader keeps
// them that contain the term, or nothing when the file does not read as text.
std::vector<uint64_t> expected_lines(const fs::path& root, const std::string& path, const std::string& term) {
    std::vector<uint64_t> out;
    try {
        const research::ReadFile file = research::read_repository_file(fs::canonical(root), path);
        for (size_t i = 0; i < file.lines.size() && out.size() < hits_per_file; ++i)
            if (file.lines[i].find(term) != std::string::npos) out.push_back(i + 1);
    } catch (const std::exception&) {
    }
    return out;
}

std::vector<uint64_t> found_lines(Folders& folders, const std::string& path, const std::string& term) {
    std::vector<uint64_t> out;
    const json page = folders.search({"folder-a", term, path, 0});
    for (const json& hit : page["matches"]) {
        EXPECT_EQ(hit["path"], path);
        out.push_back(hit["line"].get<uint64_t>());
    }
    return out;
}

TEST_F(FoldersTest, SearchFindsTheLinesTheReaderKeeps) {
    std::string beyond(6000, '\n');
    struct Case {
        std::string text;
        std::string term;
        std::vector<uint64_t> lines;
    };
    const std::vector<Case> cases = {
        {"ab\r\nab\rc\n", "b\rc", {2}},
        {"a\nb\n", "a\nb", {}},                   // a term never spans lines
        {"needle needle\nneedle\n", "needle", {1, 2}},
        {"aaaa\n", "aaa", {1}},
        {"x\ny\n" + std::string(40, 'z') + "0123456789abcdefghij", "0123456789abcdefghij", {3}},
        {std::string(33, 'q') + "w", "qw", {1}},
        {"первая\nвторая строка\n", "строка", {2}},
        {beyond + "needle\n", "needle", {}},        // line 6,001 is not searched
        {std::string(5999, '\n') + "needle\n", "needle", {6000}},
        {"needle\n\xff\n", "needle", {}},           // not UTF-8
        {std::string("needle\n\0\n", 9), "needle", {}},  // binary
        {"n\nneedle\nneedle\nneedle\nneedle\n", "needle", {2, 3, 4}},
    };
    for (size_t i = 0; i < cases.size(); ++i) put_file(dir_ / ("c" + std::to_string(10 + i) + ".md"), cases[i].text);
    Folders folders = make();
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = "c" + std::to_string(10 + i) + ".md";
        EXPECT_EQ(found_lines(folders, path, cases[i].term), cases[i].lines) << i;
        EXPECT_EQ(expected_lines(dir_, path, cases[i].term), cases[i].lines) << i;
    }
}

TEST_F(FoldersTest, SearchAgreesWithTheReaderOnRandomTexts) {
    // Few distinct bytes, so that terms occur often, near the ends of files and of the blocks in
    // which the bytes are compared.
    const std::string alphabet[] = {"a", "b", "b", "a", "\r", "\n", "\n", " ", "é"};
    std::mt19937 random(11);
    auto text_of = [&](size_t pieces) {
        std::string out;
        for (size_t i = 0; i < pieces; ++i) out += alphabet[random() % std::size(alphabet)];
        return out;
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        texts.push_back(text_of(random() % 90));
        put_file(dir_ / ("r" + std::to_string(100 + i) + ".md"), texts.back());
    }
    Folders folders = make();
    for (int i = 0; i < 60; ++i) {
        const std::string path = "r" + std::to_string(100 + i) + ".md";
        for (int k = 0; k < 8; ++k) {
            std::string term = text_of(1 + random() % 4);
            if (unicode::trim(term).size() != term.size() || term.empty()) continue;
            EXPECT_EQ(found_lines(folders, path, term), expected_lines(dir_, path, term)) << path << " " << term;
        }
    }
}

TEST(FoldersCitations, RangesInsideOneReadBecomeSources) {
    Reads reads;
    ReadFragment first{"aaaa", {}, 1}, second{"bbbb", {}, 51};
    for (int i = 1; i <= 50; ++i) first.lines.push_back("line " + std::to_string(i));
    for (int i = 51; i <= 100; ++i) second.lines.push_back("line " + std::to_string(i));
    reads[{"folder-a", "a.ts"}] = {first, second};
    ReadFragment newer{"cccc", {"new 10", "new 11"}, 10};
    reads[{"folder-a", "a.ts"}].push_back(newer);
    reads[{"primary", "p.md"}] = {{"pppp", {"p1", "p2"}, 1}};

    EXPECT_EQ(failure([&] { Folders::citations({{"folder-a", "a.ts", 40, 60}}, reads); }),
              "Read the entire cited range first");
    EXPECT_EQ(failure([&] { Folders::citations({{"folder-a", "a.ts", 20, 10}}, reads); }),
              "Read the entire cited range first");
    EXPECT_EQ(failure([&] { Folders::citations({{"folder-a", "b.ts", 1, 1}, {"primary", "p.md", 1, 1}}, reads); }),
              "Read the entire cited range first");

    const auto sources = Folders::citations(
        {{"folder-a", "a.ts", 12, 13}, {"folder-a", "a.ts", 10, 11}, {"folder-a", "a.ts", 12, 13}, {"primary", "p.md", 1, 2}},
        reads);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].sha256, "aaaa");
    EXPECT_EQ(sources[0].excerpt, "line 12\nline 13");
    EXPECT_EQ(sources[0].folderId, "folder-a");
    EXPECT_EQ(sources[0].fragmentSha256, model::digest("line 12\nline 13"));
    EXPECT_EQ(sources[0].fragmentAnchor, model::digest("line 12"));
    EXPECT_EQ(sources[0].startLine, 12u);
    EXPECT_EQ(sources[0].endLine, 13u);
    EXPECT_EQ(sources[1].sha256, "cccc");  // the newest read that covers the range
    EXPECT_EQ(sources[1].excerpt, "new 10\nnew 11");
    EXPECT_FALSE(sources[2].folderId);
    EXPECT_EQ(sources[2].path, "p.md");
}

TEST(FoldersCitations, AnExcerptOver16000CharactersIsLeftOut) {
    Reads reads;
    reads[{"f", "x"}] = {{"dddd", {std::string(16000, 'a'), std::string(16000, 'b')}, 1}};
    const auto exact = Folders::citations({{"f", "x", 1, 1}}, reads);
    EXPECT_EQ(exact[0].excerpt->size(), 16000u);
    const auto longer = Folders::citations({{"f", "x", 1, 2}}, reads);
    EXPECT_FALSE(longer[0].excerpt);
    EXPECT_EQ(longer[0].fragmentSha256, model::digest(std::string(16000, 'a') + "\n" + std::string(16000, 'b')));
    EXPECT_EQ(longer[0].fragmentAnchor, model::digest(std::string(16000, 'a')));
}

TEST(FoldersArguments, ReadLikeTheMapToolRecords) {
    const Range r = pellumbrax::json::from_text<Range>(R"({"folderId":"f","path":"a.ts","startLine":1,"endLine":5,"extra":1})");
    EXPECT_EQ(r.endLine, 5u);
    const List l = pellumbrax::json::from_text<List>(R"(["f", null, 3])");
    EXPECT_FALSE(l.prefix);
    EXPECT_EQ(l.offset, 3u);
    const Evidence e = pellumbrax::json::from_text<Evidence>(R"({"cardId":"c","files":[["f","a",1,2]]})");
    ASSERT_EQ(e.files.size(), 1u);
    EXPECT_EQ(e.files[0].path, "a");
    EXPECT_THAT(failure([] { pellumbrax::json::from_text<List>(R"({"folderId":"f","offset":-1})"); }),
                ::testing::HasSubstr("invalid"));
    EXPECT_THAT(failure([] { pellumbrax::json::from_text<Search>(R"({"folderId":"f","offset":0})"); }),
                ::testing::HasSubstr("missing field `query`"));
    EXPECT_THAT(failure([] { pellumbrax::json::from_text<List>(R"({"folderId":"f","folderId":"g","offset":0})"); }),
                ::testing::HasSubstr("duplicate field `folderId`"));
}

}  // namespace
}  // namespace pellumbrax::folders
