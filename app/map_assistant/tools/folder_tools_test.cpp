// The folder tools over a real folder: listing, searching, budgeted reading, evidence that cites
// only what was read, and the file-text replacement allowed only after a read.
#include <gtest/gtest.h>

#include "app/map_assistant/tools/tool_test_support.hpp"
#include "testing/failure.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::tools {
namespace {

using nlohmann::json;

class FolderTools : public ::testing::Test {
protected:
    FolderTools() {
        std::string forty;
        for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + "\n";
        testing::put_file(dir / "README.md", "# Title\nneedle here\nneedle again\n");
        testing::put_file(dir / "src/forty.cpp", forty);
        testing::put_file(dir / "src/empty.cpp", "");
        testing::put_file(dir / "src/quoted.cpp", "say \"hi\" \\ there\n");
    }

    MapTools tools(const std::string& kind = "edit") {
        MapTools t = MapTools::with_folders(small_map(), Language::en, {folder_record(dir.string())});
        if (kind == "read") t.read_only = true;
        return t;
    }

    json range(const std::string& path, uint64_t start, uint64_t end) {
        return {{"folderId", "primary"}, {"path", path}, {"startLine", start}, {"endLine", end}};
    }

    testing::TempDir dir{"pb-map-folder"};
};

TEST_F(FolderTools, ListsAndSearches) {
    MapTools t = tools("read");
    json all = t.call("list_folder_files", json{{"folderId", "primary"}, {"offset", 0}});
    EXPECT_EQ(all["totalFiles"], 4);
    EXPECT_EQ(all["nextOffset"], nullptr);
    EXPECT_EQ(all["folderId"], "primary");
    json src = t.call("list_folder_files", json{{"folderId", "primary"}, {"prefix", "sr"}, {"offset", 0}});
    EXPECT_EQ(src["totalFiles"], 3);
    json beyond = t.call("list_folder_files", json{{"folderId", "primary"}, {"offset", 9}});
    EXPECT_EQ(beyond["files"], json::array());
    EXPECT_EQ(beyond["totalFiles"], 4);
    EXPECT_EQ(outcome(t, "list_folder_files", json{{"folderId", "other"}, {"offset", 0}}),
              "This folder is outside the selected scope");

    json found = t.call("search_folder_files", json{{"folderId", "primary"}, {"query", " needle "}, {"offset", 0}});
    EXPECT_EQ(found["matches"], json::parse(R"([{"line":2,"path":"README.md"},{"line":3,"path":"README.md"}])"));
    EXPECT_EQ(t.call("search_folder_files", json{{"folderId", "primary"}, {"query", "NEEDLE"}, {"offset", 0}})["matches"],
              json::array());
    EXPECT_EQ(outcome(t, "search_folder_files", json{{"folderId", "primary"}, {"query", "  "}, {"offset", 0}}),
              "Use a search term of 1–160 characters");
}

TEST_F(FolderTools, ReadsWithinLimitsAndRecords) {
    MapTools t = tools();
    struct Case {
        json args;
        std::string expected;
    };
    const std::vector<Case> refused = {
        {range("src/forty.cpp", 0, 1), "Read at most 100 lines per call, starting at line 1 or later"},
        {range("src/forty.cpp", 1, 101), "Read at most 100 lines per call, starting at line 1 or later"},
        {range("src/forty.cpp", 5, 4), "Read at most 100 lines per call, starting at line 1 or later"},
        {range("src/missing.cpp", 1, 1), "Choose a file from list_folder_files or search_folder_files"},
        {range("src/forty.cpp", 41, 50), "Start line exceeds the indexed file length (40)"},
        {range("src/empty.cpp", 2, 2), "Start line exceeds the indexed file length (0)"},
    };
    for (const Case& c : refused) EXPECT_EQ(outcome(t, "read_folder_file", c.args), c.expected) << c.args;

    json forty = t.call("read_folder_file", range("src/forty.cpp", 1, 100));
    EXPECT_EQ(forty["lines"].size(), 40u);
    EXPECT_EQ(forty["endLine"], 40);
    EXPECT_EQ(forty["totalLines"], 40);
    EXPECT_EQ(forty["nextLine"], nullptr);
    json part = t.call("read_folder_file", range("src/forty.cpp", 3, 4));
    EXPECT_EQ(part["lines"], json::array({"line 3", "line 4"}));
    EXPECT_EQ(part["nextLine"], 5);
    json empty = t.call("read_folder_file", range("src/empty.cpp", 1, 1));
    EXPECT_EQ(empty["lines"], json::array());
    EXPECT_EQ(empty["endLine"], 0);
    EXPECT_EQ(empty["totalLines"], 0);
}

TEST_F(FolderTools, BudgetCountsJsonEscapes) {
    // One 24,000-byte line of quotes costs 48,003 bytes as a JSON string: more than a call may read.
    testing::put_file(dir / "src/wide.cpp", std::string(24000, '"') + "\n");
    // A 24,000-byte plain line costs 24,003: readable, and ten of them exhaust the request.
    testing::put_file(dir / "src/plain.cpp", std::string(24000, 'p') + "\n");
    MapTools t = tools();
    EXPECT_EQ(outcome(t, "read_folder_file", range("src/wide.cpp", 1, 1)), "This line is longer than the available reading budget");
    int reads = 0;
    std::string last;
    for (; reads < 20; ++reads) {
        last = outcome(t, "read_folder_file", range("src/plain.cpp", 1, 1));
        if (last.front() != '{') break;
    }
    // 10 reads spend 240,030; the 11th fits no longer in what is left (22,114).
    EXPECT_EQ(reads, 10);
    EXPECT_EQ(last, "This line is longer than the available reading budget");
    EXPECT_EQ(outcome(t, "read_folder_file", range("src/quoted.cpp", 1, 1)).front(), '{');
}

TEST_F(FolderTools, EvidenceCitesOnlyWhatWasRead) {
    MapTools t = tools();
    t.call("read_folder_file", range("src/forty.cpp", 1, 15));
    t.call("read_folder_file", range("src/forty.cpp", 16, 30));
    EXPECT_EQ(outcome(t, "attach_folder_evidence", json{{"cardId", "a"}, {"files", {range("src/forty.cpp", 10, 20)}}}),
              "Read the entire cited range first");
    EXPECT_EQ(outcome(t, "attach_folder_evidence", json{{"cardId", "a"}, {"files", json::array()}}),
              "Attach between one and twelve read excerpts");
    EXPECT_EQ(outcome(t, "attach_folder_evidence", json{{"cardId", "zz"}, {"files", {range("src/forty.cpp", 2, 3)}}}),
              "Unknown card ID: zz");
    const json twice = {{"cardId", "a"}, {"files", {range("src/forty.cpp", 2, 3), range("src/forty.cpp", 2, 3)}}};
    EXPECT_EQ(outcome(t, "attach_folder_evidence", twice), R"({"id":"a"})");
    EXPECT_EQ(outcome(t, "attach_folder_evidence", twice), R"({"id":"a"})");
    const model::Project p = t.edited_project();
    ASSERT_EQ(p.card("a")->sources.size(), 1u);
    const model::Source& s = p.card("a")->sources[0];
    EXPECT_EQ(s.path, "src/forty.cpp");
    EXPECT_FALSE(s.folderId);
    EXPECT_EQ(s.excerpt, "line 2\nline 3");
    EXPECT_EQ(s.startLine, 2u);
    EXPECT_FALSE(p.card("a")->edited);
}

// A cited range is checked against the read before any line is taken from it: a reversed, a
// zero-based or an overlong range is refused and the card keeps its sources.
TEST_F(FolderTools, EvidenceRefusesARangeOutsideTheReadBeforeTakingLines) {
    MapTools t = tools();
    t.call("read_folder_file", range("src/forty.cpp", 5, 10));
    for (const json& bad : {range("src/forty.cpp", 8, 6), range("src/forty.cpp", 0, 6), range("src/forty.cpp", 4, 6),
                            range("src/forty.cpp", 5, 11), range("src/forty.cpp", 5, UINT64_MAX),
                            range("src/forty.cpp", UINT64_MAX, UINT64_MAX)}) {
        EXPECT_EQ(outcome(t, "attach_folder_evidence", json{{"cardId", "a"}, {"files", {bad}}}),
                  "Read the entire cited range first")
            << bad.dump();
    }
    EXPECT_TRUE(t.edited_project().card("a")->sources.empty());
    EXPECT_EQ(outcome(t, "attach_folder_evidence", json{{"cardId", "a"}, {"files", {range("src/forty.cpp", 10, 10)}}}),
              R"({"id":"a"})");
    EXPECT_EQ(t.edited_project().card("a")->sources.at(0).excerpt, "line 10");
}

TEST_F(FolderTools, ReplaceTextNeedsAFreshRead) {
    MapTools t = tools();
    std::vector<desktop::FileChange> changes;
    const std::string args = R"({"folderId":"primary","path":"README.md","oldText":"needle here","newText":"pin here"})";
    EXPECT_EQ(testing::failure([&] { t.replace_text(args, changes); }), "Read this file before editing it");
    EXPECT_EQ(testing::failure([&] {
                  t.replace_text(R"({"folderId":"x","path":"README.md","oldText":"a","newText":"b"})", changes);
              }),
              "This folder is outside the selected scope");
    EXPECT_EQ(testing::failure([&] { t.replace_text("{}", changes); }).substr(0, 29), "Invalid file edit arguments: ");

    t.call("read_folder_file", range("README.md", 1, 3));
    t.replace_text(args, changes);
    EXPECT_EQ(testing::file_text(dir / "README.md"), "# Title\npin here\nneedle again\n");
    ASSERT_EQ(changes.size(), 1u);

    testing::put_file(dir / "src/forty.cpp", "changed\n");
    t.call("read_folder_file", range("src/forty.cpp", 1, 1));
    testing::put_file(dir / "src/forty.cpp", "changed by someone else\n");
    EXPECT_EQ(testing::failure([&] {
                  t.replace_text(R"({"folderId":"primary","path":"src/forty.cpp","oldText":"changed","newText":"x"})",
                                 changes);
              }),
              "The file changed since it was read. Read it again before editing.");
}

}  // namespace
}  // namespace pellumbrax::tools
