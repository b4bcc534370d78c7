/*
 * Pins the JSON form of the records in both directions: which keys are written and in what order,
 * what reading tolerates, and the exact wording and position of its errors. Records travel two
 * roads, straight from text with from_text and to_text, or through an nlohmann::json value with
 * from_value and to_value. The roads agree on the records they yield but differ in places: only
 * errors from text carry a line and column, a repeated field is refused only from text, and a
 * value does not keep the declared key order.
 */
#include "core/model/records.hpp"

#include <gtest/gtest.h>

#include "testing/failure.hpp"

namespace pellumbrax::model {
namespace {

using testing::failure_message;

Source source(std::string path) {
    Source s;
    s.path = std::move(path);
    return s;
}

// Sets just the three fields a card cannot be read without. The rest stay absent, empty or false
// and so leave no keys in the text, which lets each case show only what it adds.
Card minimal() {
    Card c;
    c.id = "c1";
    c.title = "T";
    c.body = "B";
    return c;
}

TEST(CardJson, WritingFollowsDeclaredOrderAndSkipRules) {
    struct Case {
        const char* name;
        Card card;
        const char* text;
    };
    Card edited = minimal();
    edited.edited = true;
    edited.editorialNote = "n";
    Card children_empty = minimal();
    children_empty.children = std::vector<std::string>{};
    Card hashes = minimal();
    // The map sorts its keys byte by byte, so they are written as B, a, b whatever the order here:
    // upper case comes before lower case in ASCII.
    hashes.dependencyHashes = {{"b", "1"}, {"B", "2"}, {"a", "3"}};
    Card full = minimal();
    full.position = Position{-5, 7, true};
    // The second relation has no label, so its text has no label key at all, not a null.
    full.relations = {{"d", RelationKind::dependency, Direction::both, "l"}, {"e", RelationKind::flow, Direction::none, {}}};
    full.layerTitle = "L";
    full.layerIcon = "i";
    full.children = std::vector<std::string>{"x"};
    full.sequence = {"x"};
    full.sources = {source("p")};
    full.dependsOn = {"y"};
    // Occurrence 0 is a present value and must be written; only an absent optional is left out.
    full.origin = Question{"c0", "sel", 0, "why?"};
    Card escapes = minimal();
    escapes.body = "a\nb\tc\"d\\e/fЖ\x1b";
    const Case cases[] = {
        {"minimal", minimal(), R"({"id":"c1","title":"T","body":"B"})"},
        {"edited", edited, R"({"id":"c1","title":"T","body":"B","edited":true,"editorialNote":"n"})"},
        {"empty children", children_empty, R"({"id":"c1","title":"T","body":"B","children":[]})"},
        {"hash order", hashes, R"({"id":"c1","title":"T","body":"B","dependencyHashes":{"B":"2","a":"3","b":"1"}})"},
        {"escapes", escapes, "{\"id\":\"c1\",\"title\":\"T\",\"body\":\"a\\nb\\tc\\\"d\\\\e/fЖ\\u001b\"}"},
        {"full", full,
         R"({"id":"c1","title":"T","body":"B","position":{"x":-5,"y":7,"suggested":true},)"
         R"("relations":[{"target":"d","kind":"dependency","direction":"both","label":"l"},)"
         R"({"target":"e","kind":"flow","direction":"none"}],"layerTitle":"L","layerIcon":"i","children":["x"],)"
         R"("sequence":["x"],"sources":[{"path":"p"}],"dependsOn":["y"],)"
         R"("origin":{"parentId":"c0","selection":"sel","selectionOccurrence":0,"question":"why?"}})"},
    };
    // Each text is compared both as output and as input, so it has to be exactly what the writer
    // produces, without spaces and with keys in declared order.
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_text(c.card), c.text) << c.name;
        EXPECT_EQ(json::from_text<Card>(c.text), c.card) << c.name;
        EXPECT_EQ(json::to_text(json::from_text<Card>(c.text)), c.text) << c.name;
        EXPECT_EQ(json::from_value<Card>(json::to_value(c.card)), c.card) << c.name;
    }
}

TEST(CardJson, ReadingTolerances) {
    // Null children count as absent, a spelled-out false equals the default, and the unknown key
    // is skipped with its nested value. Writing the card again therefore drops all three keys.
    const Card a = json::from_text<Card>(R"({"id":"c1","title":"T","body":"B","children":null,"edited":false,"future":{"x":[1]}})");
    EXPECT_EQ(a, minimal());
    EXPECT_FALSE(a.children);
    EXPECT_EQ(json::to_text(a), R"({"id":"c1","title":"T","body":"B"})");
    // A record may also be an array of its fields in declared order. It can stop early when the
    // fields left over may be absent, as here after body; with two elements the required body is
    // missing, and the error gives the length found.
    EXPECT_EQ(json::from_text<Card>(R"(["c1","T","B"])"), minimal());
    EXPECT_EQ(failure_message([] { json::from_text<Card>(R"(["c1","T"])"); }),
              "invalid length 2, expected struct Card with 15 elements at line 1 column 10");
    EXPECT_EQ(failure_message([] { json::from_value<Card>(nlohmann::json::array({"c1", "T"})); }),
              "invalid length 2, expected struct Card with 15 elements");
    EXPECT_EQ(failure_message([] { json::from_text<Card>(R"({"id":"c1"})"); }), "missing field `title` at line 1 column 11");
    // Unlike the optional children, edited is a plain bool: it may be missing, but null is
    // refused. The column is that of the last character of null.
    EXPECT_EQ(failure_message([] { json::from_text<Card>(R"({"id":"c1","title":"T","body":"B","edited":null})"); }),
              "invalid type: null, expected a boolean at line 1 column 47");
    EXPECT_EQ(failure_message([] { json::from_text<Card>("5"); }), "invalid type: integer `5`, expected struct Card at line 1 column 1");
}

TEST(CardJson, DuplicateTitleFromTextVersusValue) {
    const char* text = R"({"id":"c1","title":"a","body":"B","title":"b"})";
    // Column 41 is the closing quote of the second "title" key, so the repeat is refused before
    // its value is read.
    EXPECT_EQ(failure_message([&] { json::from_text<Card>(text); }), "duplicate field `title` at line 1 column 41");
    // Parsing to a value has already reduced the repeated key to its last value, so from_value
    // cannot notice it.
    EXPECT_EQ(json::from_value<Card>(json::parse(text)).title, "b");
    // Inside the map a repeated key keeps its last value in both roads.
    EXPECT_EQ(json::from_text<Card>(R"({"id":"c","title":"t","body":"b","dependencyHashes":{"k":"1","k":"2"}})")
                  .dependencyHashes.at("k"),
              "2");
}

TEST(CanvasJson, PositionAndRelationRules) {
    // A false suggested is not written back, and the unknown z is dropped.
    EXPECT_EQ(json::to_text(json::from_text<Position>(R"({"x":1,"y":2,"suggested":false,"z":0})")), R"({"x":1,"y":2})");
    struct Case {
        const char* text;
        const char* message;
    };
    // Coordinates must be written as integers: 10.0 is refused although it is whole, and
    // 3000000000 is above the i32 maximum of 2147483647. Columns point to the end of the offending
    // token, or to the closing brace when a field is missing.
    const Case refused[] = {
        {R"({"x":1,"y":2,"suggested":null})", "invalid type: null, expected a boolean at line 1 column 29"},
        {R"({"x":1})", "missing field `y` at line 1 column 7"},
        {R"({"x":10.0,"y":1})", "invalid type: floating point `10.0`, expected i32 at line 1 column 9"},
        {R"({"x":3000000000,"y":1})", "invalid value: integer `3000000000`, expected i32 at line 1 column 15"},
    };
    for (const auto& c : refused) EXPECT_EQ(failure_message([&] { json::from_text<Position>(c.text); }), c.message) << c.text;
    EXPECT_EQ(json::from_text<Position>(R"({"x":-200000,"y":200001})"), (Position{-200000, 200001, false}));

    // Keys may come in any order, and a null label reads as absent; writing restores the declared
    // order.
    const Relation r = json::from_text<Relation>(R"({"label":null,"direction":"reverse","kind":"association","target":"b"})");
    EXPECT_EQ(r, (Relation{"b", RelationKind::association, Direction::reverse, {}}));
    EXPECT_EQ(json::to_text(r), R"({"target":"b","kind":"association","direction":"reverse"})");
    // An nlohmann::json object sorts its keys, so the dump is alphabetical. Text that must keep
    // the declared order, such as text to be hashed, has to come from to_text.
    EXPECT_EQ(json::to_value(Relation{"b", RelationKind::flow, Direction::forward, "x"}).dump(),
              R"({"direction":"forward","kind":"flow","label":"x","target":"b"})");
    EXPECT_EQ(failure_message([] { json::from_text<Relation>(R"({"target":"b","kind":"flow"})"); }),
              "missing field `direction` at line 1 column 28");
    EXPECT_EQ(failure_message([] { json::from_text<Relation>(R"({"target":"b","kind":"loop","direction":"none"})"); }),
              "unknown variant `loop`, expected one of `flow`, `dependency`, `association` at line 1 column 27");
    EXPECT_EQ(failure_message([] { json::from_value<Relation>({{"target", "b"}, {"kind", "flow"}, {"direction", "up"}}); }),
              "unknown variant `up`, expected one of `forward`, `reverse`, `both`, `none`");
    // An absent label and an empty one are different values, so code that compares relations must
    // not treat them as the same.
    EXPECT_NE((Relation{"b", RelationKind::flow, Direction::none, {}}), (Relation{"b", RelationKind::flow, Direction::none, ""}));
}

TEST(OtherRecordsJson, SourceQuestionProjectHeader) {
    EXPECT_EQ(json::to_text(source("a/b")), R"({"path":"a/b"})");
    EXPECT_EQ(json::to_text(Question{"p", "s", {}, "q"}), R"({"parentId":"p","selection":"s","question":"q"})");
    EXPECT_EQ(json::to_text(Question{"p", "s", 0, "q"}),
              R"({"parentId":"p","selection":"s","selectionOccurrence":0,"question":"q"})");
    // The third element fills selectionOccurrence, so the required question after it is what is
    // missing.
    EXPECT_EQ(failure_message([] { json::from_text<Question>(R"(["p","s",1])"); }),
              "invalid length 3, expected struct Question with 4 elements at line 1 column 11");
    // The largest 64-bit value arrives exactly, which it would not if numbers passed through a
    // double. Reading does not demand a startLine beside it either.
    EXPECT_EQ(json::from_text<Source>(R"({"path":"p","endLine":18446744073709551615})").endLine, UINT64_MAX);

    // The empty cards list is written because that field has no skip rule, unlike the lists inside
    // a card.
    const char* project = R"({"schemaVersion":2,"projectId":"p","title":"T","rootCardId":"r","cards":[]})";
    const auto p = json::from_text<Project>(project);
    EXPECT_EQ(p.schemaVersion, 2u);
    EXPECT_EQ(json::to_text(p), project);
    EXPECT_EQ(json::to_text(p.header()), R"({"schemaVersion":2,"title":"T","rootCardId":"r"})");
    EXPECT_EQ(failure_message([] {
                  // This is 2^32, one more than a u32 can hold; it is refused and not wrapped to
                  // 0.
                  json::from_text<Project>(R"({"schemaVersion":4294967296,"projectId":"p","title":"T","rootCardId":"r","cards":[]})");
              }),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 27");
    EXPECT_EQ(failure_message([] { json::from_text<Project>(R"(["1","p","T","r",null])"); }),
              "invalid type: string \"1\", expected u32 at line 1 column 4");
    // The null takes the place of topic, the fifth field, which may be absent. The list ends
    // before cards, which is required, so five elements are too few.
    EXPECT_EQ(failure_message([] { json::from_text<Project>(R"([1,"p","T","r",null])"); }),
              "invalid length 5, expected struct Project with 6 elements at line 1 column 20");
    EXPECT_EQ(failure_message([] { json::from_text<ProjectHeader>(R"([1,"T"])"); }),
              "invalid length 2, expected struct ProjectHeader with 4 elements at line 1 column 7");
    EXPECT_EQ(failure_message([] { json::from_text<Source>(R"({"path":1})"); }),
              "invalid type: integer `1`, expected a string at line 1 column 9");
    EXPECT_EQ(failure_message([] { json::from_text<Source>(R"([])"); }),
              "invalid length 0, expected struct Source with 8 elements at line 1 column 2");
}

TEST(ProjectJson, PrettyLayoutWithEmptyChildren) {
    Project p;
    p.schemaVersion = 1;
    p.projectId = "p";
    p.title = "T";
    p.rootCardId = "r";
    Card c;
    c.id = "r";
    c.title = "R";
    c.body = "b";
    c.children = std::vector<std::string>{};
    p.cards.push_back(c);
    // Pretty text follows the same order and skip rules as compact text, indents by two spaces,
    // keeps an empty array on one line and ends without a newline.
    EXPECT_EQ(json::to_pretty_text(p),
              "{\n"
              "  \"schemaVersion\": 1,\n"
              "  \"projectId\": \"p\",\n"
              "  \"title\": \"T\",\n"
              "  \"rootCardId\": \"r\",\n"
              "  \"cards\": [\n"
              "    {\n"
              "      \"id\": \"r\",\n"
              "      \"title\": \"R\",\n"
              "      \"body\": \"b\",\n"
              "      \"children\": []\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(json::from_text<Project>(json::to_pretty_text(p)), p);
    const nlohmann::json v = json::to_value(p);
    EXPECT_EQ(v["cards"][0]["children"], nlohmann::json::array());
    // The skip rules hold for values too: a false edited leaves no key, while the empty children
    // above stay as an array.
    EXPECT_FALSE(v["cards"][0].contains("edited"));
    EXPECT_EQ(json::from_value<Project>(v), p);
}

}  // namespace
}  // namespace pellumbrax::model
