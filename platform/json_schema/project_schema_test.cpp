// The project document schema, compiled from the embedded file the way the model uses it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "embedded/test_project_schema.hpp"
#include "platform/error/error.hpp"
#include "platform/json_schema/json_schema.hpp"

namespace pellumbrax::json_schema {
namespace {

using json = nlohmann::json;

// The validator gets only the address of the schema accessor, and constinit makes the compiler
// reject any initializer that would have to run at startup, so the object does not depend on
// static initialization order. The tests share it and reach the Validator through get().
constinit LazyValidator map_validator{&embedded::test_project_schema};

// Sixty-four lowercase hex digits, the exact shape that ^[a-f0-9]{64}$ asks for. The sha256 case
// with 63 of them must be refused.
const std::string hash_a(64, 'a');
// Four runs of 0 to f, also 64 characters, so a passing document contains every digit the hash
// pattern admits.
const std::string hash_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a fresh document on each call, so a test can edit its copy freely. The edits reach into
// it by index: card 0 carries most of the optional keys, card 1 the required ones plus origin, so
// moving a card or a key breaks them. Some values already sit on a limit, such as x -200000, y
// 200000 and selectionOccurrence 12000, which checks that these bounds are inclusive. The raw
// string is closed and reopened wherever a hash is spliced in.
json valid_document() {
    return json::parse(R"({
      "schemaVersion": 1,
      "projectId": "proj-1",
      "title": "Карта проекта",
      "rootCardId": "root",
      "topic": "Как устроен проект",
      "cards": [
        {
          "id": "root",
          "title": "Обзор",
          "body": "Смотри [Детали](card:b.2).",
          "position": {"x": -200000, "y": 200000, "suggested": true},
          "relations": [{"target": "b.2", "kind": "flow", "direction": "forward", "label": "дальше"}],
          "layerTitle": "Слой",
          "layerIcon": "book-open",
          "children": ["b.2"],
          "sequence": ["b.2"],
          "sources": [{"folderId": "f1", "path": "src/main.cpp", "sha256": ")" + hash_a + R"(",
                       "startLine": 1, "endLine": 3, "fragmentSha256": ")" + hash_b + R"(",
                       "fragmentAnchor": ")" + hash_a + R"(", "excerpt": "int main() {}"}],
          "dependsOn": ["b.2"],
          "dependencyHashes": {"b.2": ")" + hash_b + R"("},
          "edited": false,
          "editorialNote": ""
        },
        {
          "id": "b.2",
          "title": "Детали",
          "body": "",
          "origin": {"parentId": "root", "selection": "", "selectionOccurrence": 12000, "question": "Что это?"}
        }
      ]
    })");
}

// Repeats a whole string because the std::string fill constructor takes a single char, and the
// letters used here need several bytes in UTF-8. repeat("ж", 160) is 160 characters but 320 bytes.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Gives c0, c1 and so on. The entries are distinct and each fits the id pattern, so strings(49)
// breaks the limit of 48 items and nothing else. None of them names a card of the document, yet
// strings(48) is expected to pass: the schema does not check that references resolve.
json strings(size_t n) {
    json a = json::array();
    for (size_t i = 0; i < n; ++i) a.push_back("c" + std::to_string(i));
    return a;
}

// One key above the limit of 48, with valid hashes as values so that the count is the only
// violation. Keys are kept sorted by nlohmann::json, so two calls dump to the same text, and the
// expected message can be built from a second call.
json many_hashes() {
    json h = json::object();
    for (int i = 0; i < 49; ++i) h["k" + std::to_string(i)] = hash_a;
    return h;
}

// One item above the limit of 48. An object with just a path is a valid source, so the expected
// message concerns the count, even though all the items are equal.
json many_sources() {
    json a = json::array();
    for (int i = 0; i < 49; ++i) a.push_back({{"path", "a"}});
    return a;
}

// Pins the identity of the embedded schema before its rules are tested.
TEST(ProjectSchema, EmbeddedSchemaCompiles) {
    const json schema = json::parse(embedded::test_project_schema());
    EXPECT_EQ(schema.at("title"), "Pellumbrax project");
    EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
    std::vector<std::string> defs;
    // Items come out in key order, since nlohmann::json stores objects in a sorted map. The
    // expected list must therefore be alphabetical, and adding, renaming or removing a definition
    // means changing it here.
    for (const auto& [name, _] : schema.at("$defs").items()) defs.push_back(name);
    EXPECT_EQ(defs, (std::vector<std::string>{"card", "hash", "id", "position", "question", "relation", "source"}));
    EXPECT_NO_THROW(map_validator.get());
}

// Checks the accepting side of the limits; the rejecting test goes one step beyond many of them.
// The title passes here with 160 characters and fails there with 161.
TEST(ProjectSchema, ValidDocumentsPass) {
    const Validator& v = map_validator.get();
    // The dereference after << is evaluated only when the expectation fails, so a passing run does
    // not touch the empty optional. The message in the loop below relies on the same rule.
    EXPECT_FALSE(v.validate(valid_document()).has_value()) << v.validate(valid_document())->description;

    // Each edit starts from its own valid document, so the edits do not add up. The emoji body
    // shows what is counted: 12000 characters take 48000 bytes in UTF-8 and 24000 units in UTF-16,
    // and must still pass.
    const std::vector<std::function<void(json&)>> edits = {
        // only the required keys
        [](json& d) {
            d = json::parse(R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r",
                                "cards":[{"id":"r","title":"t","body":""}]})");
        },
        // whole numbers written with a fraction pass the schema (the record reading refuses them)
        [](json& d) { d["schemaVersion"] = 1.0; },
        [](json& d) { d["cards"][0]["position"]["x"] = 5.0; },
        // lengths at their limits, counted in characters
        [](json& d) { d["title"] = repeat("ж", 160); },
        [](json& d) { d["cards"][0]["body"] = repeat("😀", 12000); },
        [](json& d) { d["projectId"] = "A" + std::string(95, '_'); },
        [](json& d) { d["cards"][0]["layerIcon"] = "a" + std::string(31, '9'); },
        [](json& d) { d["cards"][0]["dependsOn"] = strings(48); },
        [](json& d) { d["cards"][0]["relations"] = json::array(); },
        [](json& d) { d["cards"][0]["children"] = json::array(); },
        [](json& d) { d["cards"][1]["origin"]["selectionOccurrence"] = 0; },
        // dependencyHashes takes keys of any name
        [](json& d) { d["cards"][0]["dependencyHashes"] = {{"any key / ~ at all", hash_a}}; },
    };
    for (size_t i = 0; i < edits.size(); ++i) {
        json d = valid_document();
        edits[i](d);
        const auto got = v.validate(d);
        EXPECT_FALSE(got.has_value()) << "edit " << i << ": " << got->pointer << " " << got->description;
    }
}

// One way to break the valid document, with the exact violation expected in return.
struct Broken {
    std::function<void(json&)> edit;
    // A JSON Pointer to the offending value, empty for the document itself. A missing or
    // unexpected key is reported at the object that should or should not hold it. Inside a key, ~
    // is written ~0 and / is written ~1, so a/b~c becomes a~1b~0c.
    std::string pointer;
    // Compared as a whole string, so any rewording in the validator breaks these cases. Values are
    // quoted as JSON text, which is why a newline in an id shows up as a backslash and an n.
    std::string description;
};

// The validator returns one violation, so nearly every edit breaks a single rule. The empty
// projectId breaks two, minimum length and pattern, and the length message is the one expected;
// this pins which of them is reported.
TEST(ProjectSchema, EachViolationNamesItsPlaceAndRule) {
    // The inner quotes belong to the expected text, because the message shows the pattern as a
    // JSON string.
    const std::string id_pattern = "\"^[A-Za-z0-9][A-Za-z0-9_.-]*$\"";
    const std::string hash_pattern = "\"^[a-f0-9]{64}$\"";
    // One character over the body limit of 12000. A case below captures this string by reference,
    // so it has to be declared before the table and outlive it.
    const std::string long_body = repeat("й", 12001);
    const std::vector<Broken> cases = {
        {[](json& d) { d = json::array(); }, "", "[] is not of type \"object\""},
        {[](json& d) { d = "text"; }, "", "\"text\" is not of type \"object\""},
        {[](json& d) { d.erase("cards"); }, "", "\"cards\" is a required property"},
        {[](json& d) { d.erase("schemaVersion"); }, "", "\"schemaVersion\" is a required property"},
        {[](json& d) { d["extra"] = 1; }, "", "Additional properties are not allowed ('extra' was unexpected)"},
        {[](json& d) { d["b"] = 1, d["a"] = 2; }, "", "Additional properties are not allowed ('a', 'b' were unexpected)"},
        {[](json& d) { d["schemaVersion"] = 2; }, "/schemaVersion", "1 was expected"},
        {[](json& d) { d["schemaVersion"] = "1"; }, "/schemaVersion", "1 was expected"},
        {[](json& d) { d["projectId"] = ""; }, "/projectId", "\"\" is shorter than 1 character"},
        {[](json& d) { d["projectId"] = "-x"; }, "/projectId", "\"-x\" does not match " + id_pattern},
        {[](json& d) { d["projectId"] = "проект"; }, "/projectId", "\"проект\" does not match " + id_pattern},
        {[](json& d) { d["projectId"] = "a\n"; }, "/projectId", "\"a\\n\" does not match " + id_pattern},
        {[](json& d) { d["projectId"] = std::string(97, 'a'); }, "/projectId",
         "\"" + std::string(97, 'a') + "\" is longer than 96 characters"},
        {[](json& d) { d["projectId"] = 7; }, "/projectId", "7 is not of type \"string\""},
        {[](json& d) { d["title"] = ""; }, "/title", "\"\" is shorter than 1 character"},
        {[](json& d) { d["title"] = repeat("ж", 161); }, "/title",
         "\"" + repeat("ж", 161) + "\" is longer than 160 characters"},
        {[](json& d) { d["topic"] = ""; }, "/topic", "\"\" is shorter than 1 character"},
        {[](json& d) { d["rootCardId"] = nullptr; }, "/rootCardId", "null is not of type \"string\""},
        {[](json& d) { d["cards"] = json::array(); }, "/cards", "[] has less than 1 item"},
        {[](json& d) { d["cards"] = json::object(); }, "/cards", "{} is not of type \"array\""},
        {[](json& d) { d["cards"][0]["color"] = "red"; }, "/cards/0",
         "Additional properties are not allowed ('color' was unexpected)"},
        {[](json& d) { d["cards"][1].erase("title"); }, "/cards/1", "\"title\" is a required property"},
        {[](json& d) { d["cards"][1]["title"] = 5; }, "/cards/1/title", "5 is not of type \"string\""},
        {[&](json& d) { d["cards"][1]["body"] = long_body; }, "/cards/1/body",
         "\"" + long_body + "\" is longer than 12000 characters"},
        {[](json& d) { d["cards"][0]["position"]["x"] = 200001; }, "/cards/0/position/x",
         "200001 is greater than the maximum of 200000"},
        {[](json& d) { d["cards"][0]["position"]["y"] = -200001; }, "/cards/0/position/y",
         "-200001 is less than the minimum of -200000"},
        {[](json& d) { d["cards"][0]["position"]["x"] = 1.5; }, "/cards/0/position/x",
         "1.5 is not of type \"integer\""},
        {[](json& d) { d["cards"][0]["position"].erase("y"); }, "/cards/0/position", "\"y\" is a required property"},
        {[](json& d) { d["cards"][0]["position"]["suggested"] = nullptr; }, "/cards/0/position/suggested",
         "null is not of type \"boolean\""},
        {[](json& d) { d["cards"][0]["position"]["z"] = 0; }, "/cards/0/position",
         "Additional properties are not allowed ('z' was unexpected)"},
        {[](json& d) { d["cards"][0]["relations"][0]["kind"] = "bad"; }, "/cards/0/relations/0/kind",
         "\"bad\" is not one of [\"flow\",\"dependency\",\"association\"]"},
        {[](json& d) { d["cards"][0]["relations"][0]["direction"] = "up"; }, "/cards/0/relations/0/direction",
         "\"up\" is not one of [\"forward\",\"reverse\",\"both\",\"none\"]"},
        {[](json& d) { d["cards"][0]["relations"][0]["label"] = ""; }, "/cards/0/relations/0/label",
         "\"\" is shorter than 1 character"},
        {[](json& d) { d["cards"][0]["relations"][0].erase("target"); }, "/cards/0/relations/0",
         "\"target\" is a required property"},
        {[](json& d) { d["cards"][0]["layerIcon"] = "Book"; }, "/cards/0/layerIcon",
         "\"Book\" does not match \"^[a-z][a-z0-9-]{0,31}$\""},
        {[](json& d) { d["cards"][0]["layerIcon"] = "a" + std::string(32, 'b'); }, "/cards/0/layerIcon",
         "\"a" + std::string(32, 'b') + "\" does not match \"^[a-z][a-z0-9-]{0,31}$\""},
        {[](json& d) { d["cards"][0]["children"] = {"b.2", "b.2"}; }, "/cards/0/children",
         "[\"b.2\",\"b.2\"] has non-unique elements"},
        {[](json& d) { d["cards"][0]["sequence"] = {"ok", "_bad"}; }, "/cards/0/sequence/1",
         "\"_bad\" does not match " + id_pattern},
        {[](json& d) { d["cards"][0]["dependsOn"] = strings(49); }, "/cards/0/dependsOn",
         strings(49).dump() + " has more than 48 items"},
        {[](json& d) { d["cards"][0]["dependencyHashes"]["b.2"] = "ABC"; }, "/cards/0/dependencyHashes/b.2",
         "\"ABC\" does not match " + hash_pattern},
        {[](json& d) { d["cards"][0]["dependencyHashes"] = {{"a/b~c", 1}}; }, "/cards/0/dependencyHashes/a~1b~0c",
         "1 is not of type \"string\""},
        {[](json& d) { d["cards"][0]["dependencyHashes"] = many_hashes(); }, "/cards/0/dependencyHashes",
         many_hashes().dump() + " has more than 48 properties"},
        {[](json& d) { d["cards"][0]["sources"][0]["sha256"] = std::string(63, 'a'); }, "/cards/0/sources/0/sha256",
         "\"" + std::string(63, 'a') + "\" does not match " + hash_pattern},
        {[](json& d) { d["cards"][0]["sources"][0]["startLine"] = 0; }, "/cards/0/sources/0/startLine",
         "0 is less than the minimum of 1"},
        {[](json& d) { d["cards"][0]["sources"][0]["path"] = ""; }, "/cards/0/sources/0/path",
         "\"\" is shorter than 1 character"},
        {[](json& d) { d["cards"][0]["sources"][0].erase("path"); }, "/cards/0/sources/0",
         "\"path\" is a required property"},
        {[](json& d) { d["cards"][0]["sources"] = many_sources(); }, "/cards/0/sources",
         many_sources().dump() + " has more than 48 items"},
        {[](json& d) { d["cards"][1]["origin"].erase("question"); }, "/cards/1/origin",
         "\"question\" is a required property"},
        {[](json& d) { d["cards"][1]["origin"]["selectionOccurrence"] = 12001; }, "/cards/1/origin/selectionOccurrence",
         "12001 is greater than the maximum of 12000"},
        {[](json& d) { d["cards"][1]["origin"]["selectionOccurrence"] = -1; }, "/cards/1/origin/selectionOccurrence",
         "-1 is less than the minimum of 0"},
        {[](json& d) { d["cards"][1]["origin"]["question"] = ""; }, "/cards/1/origin/question",
         "\"\" is shorter than 1 character"},
        {[](json& d) { d["cards"][0]["edited"] = "yes"; }, "/cards/0/edited", "\"yes\" is not of type \"boolean\""},
        {[](json& d) { d["cards"][0]["editorialNote"] = repeat("я", 1601); }, "/cards/0/editorialNote",
         "\"" + repeat("я", 1601) + "\" is longer than 1600 characters"},
    };
    const Validator& v = map_validator.get();
    for (size_t i = 0; i < cases.size(); ++i) {
        json d = valid_document();
        cases[i].edit(d);
        const auto got = v.validate(d);
        // ASSERT rather than EXPECT, because the next lines dereference got. A document that
        // wrongly passes ends the test here, leaving the later cases unrun, while a wrong pointer
        // or description lets the loop go on.
        ASSERT_TRUE(got.has_value()) << "case " << i << " (" << cases[i].pointer << ")";
        EXPECT_EQ(got->pointer, cases[i].pointer) << "case " << i;
        EXPECT_EQ(got->description, cases[i].description) << "case " << i;
    }
}

// The first title is empty, which would break the minimum length of 1. Validation can pass only if
// the second one, "t", replaced it during parsing. The schema therefore cannot detect repeated
// keys, as they are gone before it sees the value.
TEST(ProjectSchema, RepeatedKeysKeepTheLastValue) {
    // Read into a generic value, a repeated key keeps its last occurrence and raises nothing.
    const json d = json::parse(R"({"schemaVersion":1,"projectId":"p","title":"","title":"t","rootCardId":"r",
                                   "cards":[{"id":"r","title":"t","body":""}]})");
    EXPECT_FALSE(map_validator.get().validate(d).has_value());
}

}  // namespace
}  // namespace pellumbrax::json_schema
