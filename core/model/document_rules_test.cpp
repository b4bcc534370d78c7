// Project::parse and Project::validate against the reading and check through the generic value,
// over seeded documents and a corpus of mutations of them: the same project or the same message,
// and the record-level schema check agreeing with the compiled schema on every project.
#include "core/model/document_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/model/document.hpp"
#include "core/model/fingerprint.hpp"
#include "core/model/records.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::model {
namespace {

using Value = nlohmann::json;

// Has the shape of a hash, 64 lowercase hex digits, and is the digest of nothing in particular. It
// serves where the checks look at the shape alone: file hashes, fragment anchors and dependency
// hashes.
const std::string hash_a(64, 'a');

// Every member of every record, with values that pass the schema and the graph rules.
Value rich_document() {
    // Must stay equal to the "excerpt" member below once JSON has decoded its \n, because
    // check_source compares the excerpt's digest with fragmentSha256. Change both together.
    const std::string excerpt = "line one\nline two";
    // The ids are chosen for the graph rules: relation targets "x" and "y" sort after "root", the
    // sequence names children in another order, the hashed dependency "x" is in dependsOn, and
    // neither x nor y depends on anything, so there is no cycle.
    return Value::parse(R"j({
      "schemaVersion": 1, "projectId": "proj-1", "title": "Карта", "rootCardId": "root", "topic": "Rust",
      "cards": [
        {"id": "root", "title": "Корень", "body": "[x](card:x) and [y](card:y)",
         "position": {"x": -200000, "y": 200000, "suggested": true},
         "relations": [{"target": "x", "kind": "flow", "direction": "both", "label": "x"},
                       {"target": "y", "kind": "dependency", "direction": "none"}],
         "layerTitle": "Слой", "layerIcon": "database-2", "children": ["x", "y"], "sequence": ["y", "x"],
         "sources": [{"folderId": "f1", "path": "src/main.rs", "sha256": ")j" + hash_a + R"j(",
                      "startLine": 1, "endLine": 2, "fragmentSha256": ")j" + digest(excerpt) + R"j(",
                      "fragmentAnchor": ")j" + hash_a + R"j(", "excerpt": "line one\nline two"}],
         "dependsOn": ["x"], "dependencyHashes": {"x": ")j" + hash_a + R"j("},
         "edited": true, "editorialNote": "note"},
        {"id": "x", "title": "X", "body": "",
         "origin": {"parentId": "root", "selection": "", "selectionOccurrence": 12000, "question": "Почему?"}},
        {"id": "y", "title": "Y", "body": "text", "children": [], "position": {"x": 0, "y": 0}}
      ]})j");
}

// No optional members at all. The one card is also the root, since a project needs at least one
// card and rootCardId must name an existing one.
Value minimal_document() {
    return Value::parse(R"j({"schemaVersion": 1, "projectId": "p", "title": "t", "rootCardId": "r",
                             "cards": [{"id": "r", "title": "r", "body": ""}]})j");
}

// The values a mutation puts somewhere: each a boundary of some rule of the schema or the reader.
std::vector<Value> replacement_values() {
    // The letter takes two bytes, so 160 of them are 320 bytes: over the title limit in bytes,
    // within it in characters. That makes length_within count scalar values instead of deciding by
    // byte length.
    std::string zh160, zh161, emoji12000;
    for (int i = 0; i < 160; ++i) zh160 += "ж";
    zh161 = zh160 + "ж";
    for (int i = 0; i < 12000; ++i) emoji12000 += "\xF0\x9F\x98\x80";
    // 49 elements each, one over the limit of 48 for sources, dependencyHashes and dependsOn.
    // Children and sequence have no such limit, so there the ids pass the schema and fail later as
    // missing cards.
    Value many = Value::array(), hashes = Value::object(), ids = Value::array();
    for (int i = 0; i < 49; ++i) {
        many.push_back({{"path", "a"}});
        hashes["k" + std::to_string(i)] = hash_a;
        ids.push_back("i" + std::to_string(i));
    }
    // Numbers stand next to their neighbours across a limit, such as 200000 and 200001, or
    // 4294967295 and 4294967296 around the 32-bit unsigned range. Null is placed here as a real
    // value, and 1.0 beside 1 checks that both readings treat a whole number written as a fraction
    // alike.
    return {nullptr, true, false, 0, 1, -1, 2, 1.0, 1.5, 12000, 12001, 200000, 200001, -200000, -200001,
            4294967295ull, 4294967296ull, "", "a", "A", "root", "a b", "-x", "x\n", "ünicode", std::string(96, 'a'),
            std::string(97, 'a'), zh160, zh161, emoji12000, emoji12000 + "x", hash_a, std::string(64, 'A'),
            std::string(63, 'a'), "flow", "forward", "sideways", "database-2", "Database", "a" + std::string(31, 'b'),
            "a" + std::string(32, 'b'), "../x", "src/ok.rs", Value::array(), Value::object(), Value::array({"a"}),
            Value::array({"a", "a"}), Value::array({"root"}), Value::array({1}), many, hashes, ids,
            Value::object({{"x", 1}, {"y", 2}}), Value::object({{"flow", nullptr}}),
            Value::array({"a", "b", "c"}), Value::object({{"target", "zz"}, {"kind", "flow"}, {"direction", "none"}})};
}

// Every JSON pointer inside the value.
void pointers(const Value& v, const std::string& at, std::vector<std::string>& out) {
    // The value itself is listed before its members, so the list is never empty and its first
    // entry at the top is "", the whole document.
    out.push_back(at);
    // Keys are escaped because "/" and "~" have a meaning in a pointer; a raw key holding one
    // would lead to another place.
    if (v.is_object())
        for (const auto& [k, e] : v.items()) pointers(e, at + "/" + json_schema::escape_pointer_token(k), out);
    else if (v.is_array())
        for (size_t i = 0; i < v.size(); ++i) pointers(v[i], at + "/" + std::to_string(i), out);
}

// One random change: a value replaced, a member removed, an unknown or known member added, an
// array element repeated or dropped.
Value mutate(Value doc, std::mt19937& rng, const std::vector<Value>& values) {
    // Collected afresh on each call, because an earlier mutation may have added or removed places.
    std::vector<std::string> all;
    pointers(doc, "", all);
    const Value::json_pointer at(all[rng() % all.size()]);
    // Refers into doc, so it dangles once the removal case has erased the element. That case must
    // not use it afterwards.
    Value& target = doc[at];
    // A key may land in any object, so a known name such as "topic" inside a card is as foreign
    // there as "unknown".
    static const char* keys[] = {"position", "relations", "layerTitle", "layerIcon", "children", "sequence",
                                 "sources", "dependsOn", "dependencyHashes", "origin", "edited", "editorialNote",
                                 "topic", "label", "suggested", "startLine", "unknown"};
    // Plain replacement has two of the five cases, and the last two cases fall back to it when the
    // target is not an object or not a filled array.
    switch (rng() % 5) {
        case 0:
        case 1: target = values[rng() % values.size()]; break;
        case 2:
            // The root has no parent to be removed from; for it the document stays as it was.
            if (!at.empty()) {
                Value& parent = doc[at.parent_pointer()];
                if (parent.is_object()) parent.erase(at.back());
                else if (parent.is_array() && !parent.empty()) parent.erase(parent.begin() + long(std::stoul(at.back())));
            }
            break;
        case 3:
            // Overwrites the member if the object already has it, otherwise adds it.
            if (target.is_object()) target[keys[rng() % std::size(keys)]] = values[rng() % values.size()];
            else target = values[rng() % values.size()];
            break;
        default:
            // Repeating an element goes for the uniqueness rules: children ["x","y"] may become
            // ["x","y","x"], and a repeated card gives two cards one id.
            if (target.is_array() && !target.empty()) target.push_back(target[rng() % target.size()]);
            else target = values[rng() % values.size()];
    }
    return doc;
}

// Turns the outcome into text that can be compared: "ok", or the error chain. On failure `out`
// keeps its earlier value. Exceptions not derived from std::exception pass through, so a NotPlain
// escaping from the quick reading would fail the test instead of looking like a refusal.
std::string reading(const std::function<Project()>& f, Project* out = nullptr) {
    try {
        Project p = f();
        if (out) *out = std::move(p);
        return "ok";
    } catch (const std::exception& e) {
        return error_chain(e);
    }
}

// The same for a check that returns nothing, where coming back without an exception means the
// project passed.
std::string checking(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const std::exception& e) {
        return error_chain(e);
    }
}

// Both readings of one text: the same message, or equal projects.
void expect_same_parse(const std::string& text) {
    Project quick, generic;
    const std::string a = reading([&] { return Project::parse(text); }, &quick);
    const std::string b = reading([&] { return parse_through_value(text); }, &generic);
    // Comparing the texts covers both the verdict and the wording of the error. The document is
    // cut to 2000 bytes in the message, since a mutated body alone can take 48000.
    ASSERT_EQ(a, b) << text.substr(0, 2000);
    // After a refusal both projects are still empty, and comparing them would prove nothing.
    if (a == "ok") {
        ASSERT_EQ(quick, generic) << text.substr(0, 2000);
    }
}

// Both checks of one project, and the record-level schema check against the compiled schema.
void expect_same_validate(const Project& project) {
    const Value value = json::to_value(project);
    // Compared for valid and invalid projects alike. A wrong yes would let a bad project through
    // validate, which asks the compiled schema only after a no.
    ASSERT_EQ(schema_holds(project), map_validator().is_valid(value)) << value.dump().substr(0, 2000);
    // Must be exact, not an estimate: validate measures the size limit with compact_size,
    // validate_through_value with the written text.
    ASSERT_EQ(compact_size(project), json::to_text(project).size());
    ASSERT_EQ(checking([&] { project.validate(); }), checking([&] { validate_through_value(project); }))
        << value.dump().substr(0, 2000);
}

TEST(DocumentRules, SeededDocumentsReadAndCheckAlike) {
    const std::vector<Value> seeds = {rich_document(), minimal_document()};
    for (const Value& seed : seeds) {
        // The same document as written by two writers, nlohmann's own dump and the platform's
        // json::dump.
        expect_same_parse(seed.dump());
        expect_same_parse(json::dump(seed));
        expect_same_validate(json::from_value<Project>(seed));
        // Agreement alone would also hold if both readings refused the seed, so acceptance is
        // checked separately.
        EXPECT_EQ(reading([&] { return Project::parse(seed.dump()); }), "ok");
    }
    // Text the generic value reads in its own way: repeated keys (the last one wins), nulls,
    // array forms, enumerations as one-key objects, byte order marks, trailing text.
    const std::string rich = rich_document().dump();
    // substr(1) drops the opening brace, so the added member comes before the document's own: the
    // title "first" is followed by "Карта", which wins. No outcome is stated for these texts; the
    // two readings just have to agree.
    for (const std::string& text : {
             "{\"title\":\"first\"," + rich.substr(1),
             "{\"cards\":[]," + rich.substr(1),
             "{\"topic\":null," + rich.substr(1),
             "{\"extra\":1," + rich.substr(1),
             std::string("\xEF\xBB\xBF\xEF\xBB\xBF") + rich,
             rich + " \n",
             rich + "x",
             std::string("[1,\"p\",\"t\",\"r\",null,[]]"),
             std::string(R"({"schemaVersion":1.0,"projectId":"p","title":"t","rootCardId":"r","cards":[{"id":"r","title":"r","body":""}]})"),
             std::string(R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r","cards":[["r","r",""]]})"),
             std::string(R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r","cards":[{"id":"r","title":"r","body":"","title":"again"}]})"),
             std::string(R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r","cards":[{"id":"r","title":"r","body":"","position":null}]})"),
             std::string(R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r","cards":[{"id":"r","title":"r","body":"","relations":[{"target":"s","kind":{"flow":null},"direction":"none"}]},{"id":"s","title":"s","body":""}]})"),
             std::string(R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r","cards":[{"id":"r","title":"r","body":"","dependencyHashes":{"a":"x","a":")") + hash_a + R"("}}]})",
             std::string(""),
             std::string("{}"),
         })
        expect_same_parse(text);
}

TEST(DocumentRules, MutatedDocumentsReadAndCheckAlike) {
    // The seed is fixed and the draws use plain remainders, not the standard distributions, whose
    // results differ between libraries. A failing round therefore comes back on the next run.
    std::mt19937 rng(20261219);
    const std::vector<Value> values = replacement_values();
    const std::vector<Value> seeds = {rich_document(), minimal_document()};
    size_t parsed = 0, refused = 0;
    // Rounds are not independent of each other: a check that passes leaves its memo in
    // recent_links under the project id, and a later document with the same id starts from it. The
    // comparisons thus also cover links and sources remembered from a different version of a
    // project.
    for (int round = 0; round < 1500; ++round) {
        Value doc = seeds[round % seeds.size()];
        // One to three changes, each applied to the result of the one before.
        for (int changes = 1 + int(rng() % 3); changes > 0; --changes) doc = mutate(std::move(doc), rng, values);
        const std::string text = doc.dump();
        // A fatal failure inside the helper returns from the helper alone; the wrapper ends the
        // test at the first bad document.
        ASSERT_NO_FATAL_FAILURE(expect_same_parse(text));
        (reading([&] { return Project::parse(text); }) == "ok" ? parsed : refused)++;
        // The same document as records, valid or not, checked in memory.
        Project project;
        // Reading into records applies neither the schema limits nor the graph rules, so projects
        // that break them still get here. Documents whose values do not fit the record types are
        // left out.
        if (reading([&] { return json::from_value<Project>(doc); }, &project) == "ok") {
            ASSERT_NO_FATAL_FAILURE(expect_same_validate(project));
        }
    }
    // The corpus reaches both sides of the rules.
    EXPECT_GT(parsed, 50u);
    // If changes to the seeds or values made nearly all documents fall on one side, the rounds
    // would still agree but test little. Of 1500 documents, at least 51 must be read and 501
    // refused.
    EXPECT_GT(refused, 500u);
}

TEST(DocumentRules, CompactSizeCountsWhatTheWriterWrites) {
    Project p = json::from_value<Project>(rich_document());
    // Characters whose written length differs from their length in memory: a quote takes two
    // bytes, so 5000 of them become 10000, and a control character without a short escape takes
    // six.
    for (const std::string& body : {std::string(), std::string("\"\\\n\t\x1b\x01/ж\x7f"), std::string(5000, '"')}) {
        p.cards[1].body = body;
        EXPECT_EQ(compact_size(p), json::to_text(p).size()) << body;
    }
}

}  // namespace
}  // namespace pellumbrax::model
