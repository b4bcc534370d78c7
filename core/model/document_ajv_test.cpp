// Our validator and Ajv (draft 2020-12), a real Node child process, give the same verdict on the
// document schema for a table of valid and invalid documents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/model/document.hpp"
#include "platform/json/read.hpp"
#include "platform/os/process.hpp"

namespace pellumbrax::model {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Valid against the schema with several values right at their limits: x and y at -200000 and
// 200000, selectionOccurrence at 12000, empty texts where no minimum applies. The graph rules are
// not met and need not be: the dependencyHashes entry "any key" names no dependency of root, so
// Project::parse would refuse this document.
json valid_document() {
    return json::parse(R"j({
      "schemaVersion": 1, "projectId": "proj-1", "title": "Карта", "rootCardId": "root", "topic": "Rust",
      "cards": [
        {"id": "root", "title": "Корень", "body": "[a](card:a)", "position": {"x": -200000, "y": 200000, "suggested": true},
         "relations": [{"target": "a", "kind": "flow", "direction": "both", "label": "x"}],
         "layerTitle": "Слой", "layerIcon": "database-2", "children": ["a"], "sequence": ["a"],
         "sources": [{"folderId": "f1", "path": "src/main.rs", "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                      "startLine": 1, "endLine": 2, "excerpt": ""}],
         "dependsOn": ["a"], "dependencyHashes": {"any key": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
         "edited": false, "editorialNote": ""},
        {"id": "a", "title": "A", "body": "",
         "origin": {"parentId": "root", "selection": "", "selectionOccurrence": 12000, "question": "Почему?"}}
      ]})j");
}

// The valid document with one change at a JSON pointer (a null value removes the member).
json changed(const std::string& pointer, const json& value) {
    json doc = valid_document();
    // Tokens that are numbers index arrays, so "/cards/0/position/x" reaches the first card. A
    // last token that does not exist yet, as in "/extra", is created by the assignment below,
    // which is how unknown members get in.
    const json::json_pointer at(pointer);
    // Erasing goes by member name, so a pointer used with null has to end in an object member, not
    // an array index. It also means that this helper cannot put a literal null into a document.
    if (value.is_null()) doc[at.parent_pointer()].erase(at.back());
    else doc[at] = value;
    return doc;
}

std::vector<json> documents() {
    // One scalar value of four bytes. 12000 of them make 48000 bytes and still meet the body's
    // limit of 12000, so a validator that counted bytes or UTF-16 units would give another
    // verdict.
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string chars160, chars12000;
    for (int i = 0; i < 160; ++i) chars160 += "ж";
    for (int i = 0; i < 12000; ++i) chars12000 += emoji;
    // 49 entries are one over the limit of 48. Each hash is well formed, so the count is the
    // single rule broken.
    json many_hashes = json::object();
    for (int i = 0; i < 49; ++i) many_hashes["k" + std::to_string(i)] = std::string(64, 'a');
    json many_sources = json::array();
    for (int i = 0; i < 49; ++i) many_sources.push_back({{"path", "a"}});
    // The unchanged document has to stay first, since the test expects index 0 to pass. Many
    // entries come in pairs around a limit: ids of 96 and 97 characters, titles of 160 and 161,
    // icons of 32 and 33 ("a" plus 31 or 32 more). The id "a\n" checks that the pattern's end does
    // not match before a final newline.
    return {
        valid_document(),
        json::array(),
        "text",
        changed("/schemaVersion", 2),
        changed("/schemaVersion", "1"),
        changed("/projectId", nullptr),
        changed("/extra", true),
        changed("/projectId", "-starts-with-dash"),
        changed("/projectId", "a\n"),
        changed("/projectId", "ünicode"),
        changed("/projectId", std::string(96, 'a')),
        changed("/projectId", std::string(97, 'a')),
        changed("/title", chars160),
        changed("/title", chars160 + "ж"),
        changed("/title", ""),
        changed("/topic", ""),
        changed("/cards", json::array()),
        changed("/cards/0/body", chars12000),
        changed("/cards/0/body", chars12000 + "x"),
        changed("/cards/0/unknown", 1),
        changed("/cards/0/title", nullptr),
        changed("/cards/0/position/x", 200001),
        changed("/cards/0/position/y", 1.5),
        changed("/cards/0/position/z", 1),
        changed("/cards/0/position/suggested", "yes"),
        changed("/cards/0/relations/0/kind", "other"),
        changed("/cards/0/relations/0/direction", "up"),
        changed("/cards/0/relations/0/label", ""),
        changed("/cards/0/relations/0/target", nullptr),
        changed("/cards/0/layerIcon", "Database"),
        changed("/cards/0/layerIcon", "a" + std::string(31, 'b')),
        changed("/cards/0/layerIcon", "a" + std::string(32, 'b')),
        changed("/cards/0/children", json::array({"a", "a"})),
        changed("/cards/0/sequence", json::array({"a", "a"})),
        changed("/cards/0/dependsOn", json::array({"a", "a"})),
        changed("/cards/0/dependencyHashes", many_hashes),
        changed("/cards/0/dependencyHashes/any key", std::string(64, 'A')),
        changed("/cards/0/sources", many_sources),
        changed("/cards/0/sources/0/startLine", 0),
        changed("/cards/0/sources/0/path", ""),
        changed("/cards/0/sources/0/fragmentAnchor", "abc"),
        changed("/cards/0/sources/0/extra", 1),
        changed("/cards/0/edited", 1),
        changed("/cards/1/origin/selectionOccurrence", 12001),
        changed("/cards/1/origin/selectionOccurrence", -1),
        changed("/cards/1/origin/question", ""),
        changed("/cards/1/origin/parentId", nullptr),
    };
}

TEST(DocumentSchemaAgainstAjv, SameVerdicts) {
    const fs::path source_dir = PB_SOURCE_DIR;
    const fs::path checker = source_dir / "testing/ajv_check";
    // Without the installed packages the test is skipped, not failed, so a green run on such a
    // machine says nothing about agreement with Ajv.
    if (!fs::exists(checker / "node_modules/ajv"))
        GTEST_SKIP() << "testing/ajv_check/node_modules is missing: run `npm ci` in testing/ajv_check";
    const auto node = os::find_program("node");
    if (!node) GTEST_SKIP() << "node is not on the search path";

    const std::vector<json> docs = documents();
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const fs::path file = fs::temp_directory_path() / ("ajv-documents-" + std::to_string(getpid()) + ".json");
    {
        // The stream lives in its own block so that it is flushed and closed before Node opens the
        // file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << json(docs).dump();
    }
    os::Command command;
    command.program = *node;
    // Node gets the schema file from the source tree, while map_validator compiles the embedded
    // text. If the two differ in a rule this table touches, the verdicts differ too.
    command.args = {(checker / "check.mjs").string(), (source_dir / "core/model/project_schema.json").string(),
                    file.string()};
    command.timeout = std::chrono::seconds(60);
    const os::RunResult result = os::run(command);
    // Removed before the assertion, which leaves the test on failure and would leave the file
    // behind.
    fs::remove(file);
    ASSERT_TRUE(result.status.success()) << result.err;

    const json verdicts = json::parse(result.out);
    // Verdicts are matched to documents by position, and the loop indexes both arrays, so a short
    // answer has to stop the test here.
    ASSERT_EQ(verdicts.size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
        const auto ours = map_validator().validate(docs[i]);
        // validate returns the violation, so an empty result means valid. A mismatch does not end
        // the loop, and one run lists all the documents in dispute.
        EXPECT_EQ(!ours.has_value(), verdicts[i].at("valid").get<bool>())
            << "document " << i << ": ours " << (ours ? ours->pointer + " " + ours->description : "valid")
            << ", Ajv " << verdicts[i].dump();
    }
    // Two validators that both refused everything would agree throughout; this line rules that
    // out.
    EXPECT_TRUE(verdicts[0].at("valid").get<bool>()) << "the full valid document must pass";
}

}  // namespace
}  // namespace pellumbrax::model
