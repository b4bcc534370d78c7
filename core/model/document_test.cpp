/*
 * Pins how a project is checked, as JSON text and in memory, by comparing the exact error message
 * with an expected one. Tables of cases start from a small valid map, change it and let failure()
 * turn the outcome into a string, where "ok" means nothing was thrown. Parsing meets the size
 * limit, the JSON reader, the schema, the record reader and the graph rules in that order, and a
 * case that breaks two rules shows which is reported first. The wording of the messages is
 * therefore part of what is fixed here, down to the quoted path or value.
 */
#include "core/model/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/model/fingerprint.hpp"
#include "core/model/records.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::model {
namespace {

// The three bytes of the UTF-8 byte order mark; each mark counts as three bytes towards the size
// limit.
const std::string bom = "\xEF\xBB\xBF";

// The id is passed on as a copy, because the title is built from it in the same call and arguments
// have no fixed evaluation order; moving it could leave the title without its id.
Card card(std::string id, std::string body = "") { return testing::card(id, "Title " + id, std::move(body)); }

// A valid map: a links to b, b lists c as its child.
Project map() {
    // Tests reach these cards by index, so the order matters: 0 is a, which is also the root, 1 is
    // b and 2 is c.
    Project p = testing::map_of({card("a", "See [b](card:b)."), card("b"), card("c")});
    p.projectId = "proj";
    p.cards[1].children = std::vector<std::string>{"c"};
    return p;
}

// The message of the error thrown, with its causes ("outer: cause"), or "ok".
std::string failure(const std::function<void()>& f) {
    // Only exceptions derived from std::exception become text; anything else passes through and
    // fails the test that called.
    try {
        f();
    } catch (const std::exception& e) {
        return error_chain(e);
    }
    return "ok";
}

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Runs the whole path from text to checked project; the parsed project is dropped, since only the
// outcome counts.
std::string parse_failure(const std::string& text) {
    return failure([&] { (void)Project::parse(text); });
}

// Runs the JSON reader alone, so that expected causes are taken from the reader itself instead of
// being copied into the tests.
std::string reader_error(const std::string& text) {
    return failure([&] { (void)json::parse(text); });
}

// The document text of map(), padded with trailing spaces to `size` bytes after `boms` marks.
std::string padded(size_t size, int boms) {
    // The size must be at least the length of the marks and the document together: resize would
    // otherwise cut the JSON short and the failure would no longer be about size. Trailing spaces
    // are legal after a JSON value, so padding changes nothing but the length.
    std::string text;
    for (int i = 0; i < boms; ++i) text += bom;
    text += json::to_text(map());
    text.resize(size, ' ');
    return text;
}

// The limit is inclusive and applies to the text as given, before marks are skipped. With three
// marks the nine bytes they take come out of the padding, so the total is still exactly the size
// in the row.
TEST(ProjectParse, SizeLimitCountsTheWholeTextWithByteOrderMarks) {
    const struct {
        size_t size;
        int boms;
        const char* result;
    } cases[] = {
        {max_document_bytes, 0, "ok"},
        {max_document_bytes, 3, "ok"},
        {max_document_bytes + 1, 0, "Файл карты превышает 12 МиБ"},
        {max_document_bytes + 1, 1, "Файл карты превышает 12 МиБ"},
        {max_document_bytes + 1, 3, "Файл карты превышает 12 МиБ"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_failure(padded(c.size, c.boms)), c.result) << c.size << " " << c.boms;
    // The mark-only excess: the JSON itself would fit.
    std::string over = bom + padded(max_document_bytes - 2, 0);
    // Three bytes of mark plus the limit less two make the limit plus one. The JSON part is two
    // bytes under the limit, so a check made after skipping the mark would wrongly accept this
    // text.
    ASSERT_EQ(over.size(), max_document_bytes + 1);
    EXPECT_EQ(parse_failure(over), "Файл карты превышает 12 МиБ");
}

TEST(ProjectParse, ReadsTheDocumentAfterLeadingByteOrderMarks) {
    // Several marks in a row are skipped, not just one, and whitespace after the document is
    // accepted. Comparing with map() shows that nothing was lost on the way.
    EXPECT_EQ(Project::parse(bom + bom + bom + json::to_pretty_text(map()) + "\n\t "), map());
    EXPECT_EQ(Project::parse(json::to_text(map())), map());
}

TEST(ProjectParse, IncorrectJsonCarriesTheReadersErrorAsCause) {
    const std::string doc = json::to_text(map());
    // 128 nested arrays are one level more than the reader takes; the 127 used at the end of the
    // test are the deepest it accepts.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    const std::string cases[] = {
        "",
        "   ",
        doc + " x",
        doc + doc,
        " " + bom + doc,          // a mark after whitespace is not skipped
        doc.substr(0, doc.size() - 1),
        deep,
        "{\"a\":1,}",
    };
    for (const auto& text : cases) {
        // The same text goes to the bare reader first. The assertion makes sure that it really is
        // refused there, since otherwise the expected message would be built around "ok".
        const std::string cause = reader_error(text);
        ASSERT_NE(cause, "ok") << text;
        EXPECT_EQ(parse_failure(text), "Файл не содержит корректный JSON: " + cause) << text;
    }
    // 127 levels are read and reach the schema.
    const std::string shallow = std::string(127, '[') + std::string(127, ']');
    // Empty parentheses stand for the document root; for a nested value they hold its path, such
    // as /cards/0. The message quotes the whole offending value, here all 254 brackets.
    EXPECT_EQ(parse_failure(shallow),
              "Некорректная карта (): " + shallow + " is not of type \"object\"");
}

TEST(ProjectParse, SchemaAndRecordFailures) {
    const std::string card_a = R"({"id":"a","title":"A","body":""})";
    // The head must be empty or end with a comma, because projectId follows it directly. The root
    // is fixed to a, so a cards list without that id passes the schema and fails only at the graph
    // rules.
    const auto doc = [&](const std::string& head, const std::string& cards) {
        return "{" + head + R"("projectId":"p","title":"Map","rootCardId":"a","cards":[)" + cards + "]}";
    };
    // Two expected results are computed by calling the record reader directly. For the position
    // only the small object is read, so equality also shows that parse adds no path or lead to the
    // reader's message.
    const struct {
        std::string text;
        std::string result;
    } cases[] = {
        {"[]", R"(Некорректная карта (): [] is not of type "object")"},
        {"\"map\"", R"(Некорректная карта (): "map" is not of type "object")"},
        {doc(R"("schemaVersion":1,)", R"({"id":"a","title":"A","body":"","extra":true})"),
         "Некорректная карта (/cards/0): Additional properties are not allowed ('extra' was unexpected)"},
        {doc(R"("schemaVersion":1,)", card_a + R"(,{"id":"b","title":"","body":""})"),
         R"(Некорректная карта (/cards/1/title): "" is shorter than 1 character)"},
        {doc("", card_a), R"(Некорректная карта (): "schemaVersion" is a required property)"},
        {doc(R"("schemaVersion":2,)", card_a), "Некорректная карта (/schemaVersion): 1 was expected"},
        {doc(R"("schemaVersion":1,)", ""), "Некорректная карта (/cards): [] has less than 1 item"},
        // 1.0 meets the schema's constant; the record reader refuses it, without a lead.
        {doc(R"("schemaVersion":1.0,)", card_a),
         failure([&] { (void)json::from_value<Project>(json::parse(doc(R"("schemaVersion":1.0,)", card_a))); })},
        {doc(R"("schemaVersion":1,)", R"({"id":"a","title":"A","body":"","position":{"x":5.0,"y":0}})"),
         failure([&] { (void)json::from_value<Position>(json::parse(R"({"x":5.0,"y":0})")); })},
        // Graph rules come last.
        {doc(R"("schemaVersion":1,)", R"({"id":"b","title":"B","body":""})"), "Стартовая карточка отсутствует"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.result) << c.text;
    // Row 7, counted from zero, is the one with version 1.0. Its expected text comes from the
    // reader, so these two checks state what that text must not contain: the schema's lead or a
    // place in the text. Inserting a row above it shifts the index.
    EXPECT_FALSE(cases[7].result.starts_with("Некорректная")) << cases[7].result;
    EXPECT_EQ(cases[7].result.find(" at line "), std::string::npos) << cases[7].result;
}

TEST(ProjectParse, RepeatedKeysKeepTheLastValue) {
    // The first title would break the schema, the first root the graph rules: neither is seen.
    const Project p = Project::parse(
        R"({"schemaVersion":1,"projectId":"p","title":"","title":"Second","rootCardId":"zz","rootCardId":"a",)"
        R"("cards":[{"id":"a","title":"A","body":"x","body":"y"}]})");
    EXPECT_EQ(p.title, "Second");
    EXPECT_EQ(p.rootCardId, "a");
    // Here both values would be valid, so only the value read shows that the last one wins, and
    // that the rule also holds inside a card.
    EXPECT_EQ(p.cards.at(0).body, "y");
}

// The four ways a project is checked: as text (its keys in the written order, or sorted so that
// the cards come before the project's id and each body before its card's id), and in memory.
std::vector<std::function<void(const Project&)>> every_check() {
    const auto sorted = [](const Project& p) { return json::dump(json::to_value(p)); };
    // The functions outlive this call, so the second captures the local helper by value; a
    // reference would dangle. The first two also compare the parsed project with the original,
    // while a project that breaks a rule throws before that comparison.
    return {
        [](const Project& p) { EXPECT_EQ(Project::parse(json::to_text(p)), p); },
        [=](const Project& p) { EXPECT_EQ(Project::parse(sorted(p)), p); },
        [](const Project& p) { p.validate(); },
        [](const Project& p) { p.validate_graph(); },
    };
}

// What a check found of each card is kept for the next check of the project: whichever way
// either check comes, a body changed since, to another of the same length, is read for its links
// again, and links of an unchanged body are looked up again once the project's cards changed.
TEST(ProjectParse, AChangeSinceTheLastCheckIsSeen) {
    Project good = map();
    good.projectId = "changing";
    // Confirms that in the sorted text a body really comes before the project's id, the situation
    // the second check is there to cover.
    ASSERT_LT(json::dump(json::to_value(good)).find("\"body\""), json::dump(json::to_value(good)).find("\"projectId\""));
    Project relinked = good;
    relinked.cards[0].body = "See [x](card:x).";
    // Both bodies are 16 bytes long, so a check that compared only lengths would take the old
    // links for the new ones.
    ASSERT_EQ(relinked.cards[0].body.size(), good.cards[0].body.size());
    Project without_b = good;
    // Card a keeps its body unchanged, but the target of its link is gone.
    without_b.cards.erase(without_b.cards.begin() + 1);
    Project renamed = good;
    // The number of cards stays at three, so comparing counts alone would not show that b has
    // disappeared.
    renamed.cards[1].id = "d";
    Project reordered = good;
    // The same ids at other positions are still a valid map, so a link must be found by id and not
    // by a remembered index.
    std::swap(reordered.cards[1], reordered.cards[2]);
    const struct {
        const Project& then;
        std::string result;
    } cases[] = {
        {relinked, "Карточка a ссылается на отсутствующую карточку x"},
        {without_b, "Карточка a ссылается на отсутствующую карточку b"},
        {renamed, "Карточка a ссылается на отсутствующую карточку b"},
        {reordered, "ok"},
        {good, "ok"},
    };
    for (const auto& first : every_check())
        for (const auto& then : every_check())
            for (const auto& c : cases) {
                // Each of the 4 x 4 x 5 combinations first checks the good project, so that the
                // second check follows a passing one and not the previous failure.
                first(good);
                EXPECT_EQ(failure([&] { then(c.then); }), c.result);
            }
}

// Sources of card a, with the path "src/a.cpp" unless changed.
Source source(std::function<void(Source&)> change = {}) {
    Source s;
    s.path = "src/a.cpp";
    // An empty std::function tests as false; calling it would throw std::bad_function_call.
    if (change) change(s);
    return s;
}

TEST(ProjectValidateGraph, EachRuleWithItsMessage) {
    const std::string excerpt = "int main() {}\n";
    const std::string hash(64, 'a');
    // Each row starts from the valid map. Where a row breaks two rules at once, its message tells
    // which rule is checked first.
    const struct {
        const char* name;
        std::function<void(Project&)> change;
        std::string message;
    } cases[] = {
        {"valid", [](Project&) {}, "ok"},
        {"duplicate ids", [](Project& p) { p.cards.push_back(card("b")); }, "ID карточек должны быть уникальными"},
        {"no root", [](Project& p) { p.rootCardId = "zz"; }, "Стартовая карточка отсутствует"},
        {"no cards", [](Project& p) { p.cards.clear(); }, "Стартовая карточка отсутствует"},
        {"duplicates before missing root",
         [](Project& p) {
             // Both the root and the uniqueness of ids are broken here; the message about ids is
             // expected, so they are checked first.
             p.rootCardId = "zz";
             p.cards.push_back(card("c"));
         },
         "ID карточек должны быть уникальными"},
        {"sequence without children", [](Project& p) { p.cards[0].sequence = {"b"}; },
         "Последовательность карточки a может содержать только её подэтапы"},
        {"sequence outside children", [](Project& p) { p.cards[1].sequence = {"a"}; },
         "Последовательность карточки b может содержать только её подэтапы"},
        {"sequence child that does not exist",
         [](Project& p) {
             // The ghost is listed among the children, so the sequence rule is met and the failure
             // comes from looking up the reference.
             p.cards[1].children = std::vector<std::string>{"c", "ghost"};
             p.cards[1].sequence = {"ghost"};
         },
         "Карточка b ссылается на отсутствующую карточку ghost"},
        {"sequence within children", [](Project& p) { p.cards[1].sequence = {"c"}; }, "ok"},
        {"self nesting", [](Project& p) { p.cards[2].children = std::vector<std::string>{"c"}; },
         "Карточка c не может быть вложена в саму себя"},
        {"hash of a non-dependency",
         [](Project& p) {
             // The hash for a is allowed because c depends on a; b is not among the dependencies,
             // so its hash is the one refused.
             p.cards[2].dependsOn = {"a"};
             p.cards[2].dependencyHashes = {{"a", std::string(64, '0')}, {"b", std::string(64, '0')}};
         },
         "Хэш неизвестной зависимости карточки c"},
        {"dependency without hash", [](Project& p) { p.cards[2].dependsOn = {"a", "b"}; }, "ok"},
        {"relation to a card sorting before", [](Project& p) { p.cards[1].relations = {{"a", RelationKind::flow, Direction::forward, {}}}; },
         "Некорректные связи карточки b"},
        {"relation stored on the card sorting first",
         [](Project& p) { p.cards[0].relations = {{"b", RelationKind::flow, Direction::reverse, {}}}; }, "ok"},
        {"relation to itself", [](Project& p) { p.cards[1].relations = {{"b", RelationKind::flow, Direction::none, {}}}; },
         "Некорректные связи карточки b"},
        {"repeated relation target",
         [](Project& p) {
             // The kinds and directions differ, so a repeat is judged by the target alone. Since a
             // sorts before c, the rule about which card stores the relation is met.
             p.cards[0].relations = {{"c", RelationKind::flow, Direction::none, {}},
                                     {"c", RelationKind::association, Direction::both, {}}};
         },
         "Некорректные связи карточки a"},
        {"relation to a missing card",
         [](Project& p) { p.cards[0].relations = {{"zz", RelationKind::flow, Direction::none, {}}}; },
         "Карточка a ссылается на отсутствующую карточку zz"},
        {"body link before children",
         [](Project& p) {
             // The link and the child are both missing; naming the link shows that the body is
             // looked at before the children.
             p.cards[1].body = "[x](card:missing-link)";
             p.cards[1].children = std::vector<std::string>{"missing-child"};
         },
         "Карточка b ссылается на отсутствующую карточку missing-link"},
        {"link inside an image is no reference", [](Project& p) { p.cards[2].body = "![see [x](card:nowhere)](i.png)"; }, "ok"},
        {"missing dependency", [](Project& p) { p.cards[2].dependsOn = {"dep"}; },
         "Карточка c ссылается на отсутствующую карточку dep"},
        {"missing question parent",
         [](Project& p) { p.cards[2].origin = Question{"gone", "", {}, "Why?"}; },
         "Карточка c ссылается на отсутствующую карточку gone"},
        {"bad source on the first card before a missing reference on the second",
         [](Project& p) {
             p.cards[0].sources = {source([](Source& s) { s.path = "/etc/passwd"; })};
             p.cards[1].body = "[x](card:nope)";
         },
         "Недопустимый путь к исходнику: /etc/passwd"},
        {"cycle", [](Project& p) {
             // Both cards exist and neither depends on itself, so only following the dependencies
             // from b to c and back reveals the fault.
             p.cards[1].dependsOn = {"c"};
             p.cards[2].dependsOn = {"b"};
         },
         "Зависимости содержат цикл"},
        {"single-line range", [&](Project& p) { p.cards[0].sources = {source([](Source& s) { s.startLine = s.endLine = 5; })}; }, "ok"},
    };
    for (const auto& c : cases) {
        Project p = map();
        c.change(p);
        // The copy is taken after the change, to show that the check leaves the project as it was
        // even when it throws.
        const Project before = p;
        EXPECT_EQ(failure([&] { p.validate_graph(); }), c.message) << c.name;
        EXPECT_EQ(p, before) << c.name;
    }
}

TEST(ProjectValidateGraph, SourceRulesInTheirOrder) {
    const std::string excerpt = "int main() {}\n";
    const std::string file_hash(64, 'f');
    // Fills in a citation that meets every rule. Rows further down call it first and then spoil
    // one field, so the message can come only from that field.
    const auto cited = [&](Source& s) {
        s.sha256 = file_hash;
        s.startLine = 3;
        s.endLine = 3;
        // The fragment hash has to be the digest of the excerpt, byte for byte, including its
        // final newline.
        s.fragmentSha256 = digest(excerpt);
        s.fragmentAnchor = digest(excerpt);
        s.excerpt = excerpt;
    };
    const struct {
        const char* name;
        std::function<void(Source&)> change;
        std::string message;
    } cases[] = {
        {"plain path", [](Source&) {}, "ok"},
        {"full citation", cited, "ok"},
        {"absolute", [](Source& s) { s.path = "/src/a.cpp"; }, "Недопустимый путь к исходнику: /src/a.cpp"},
        {"double slash", [](Source& s) { s.path = "src//a.cpp"; }, "Недопустимый путь к исходнику: src//a.cpp"},
        {"trailing slash", [](Source& s) { s.path = "src/"; }, "Недопустимый путь к исходнику: src/"},
        {"dot", [](Source& s) { s.path = "./a"; }, "Недопустимый путь к исходнику: ./a"},
        {"dot dot", [](Source& s) { s.path = "src/../../a"; }, "Недопустимый путь к исходнику: src/../../a"},
        {"colon", [](Source& s) { s.path = "c:a"; }, "Недопустимый путь к исходнику: c:a"},
        {"backslash", [](Source& s) { s.path = "src\\a"; }, "Недопустимый путь к исходнику: src\\a"},
        // An error message is C text: it ends at the NUL.
        {"nul", [](Source& s) { s.path = std::string("a\0b", 3); }, "Недопустимый путь к исходнику: a"},
        {"bad path before bad range",
         [](Source& s) {
             // A start without an end is also an error, so the message about the path shows that
             // the path is checked before the range.
             s.path = "../x";
             s.startLine = 2;
         },
         "Недопустимый путь к исходнику: ../x"},
        {"end before start",
         [](Source& s) {
             s.startLine = 5;
             s.endLine = 4;
         },
         "Некорректный диапазон строк в src/a.cpp"},
        {"start alone", [](Source& s) { s.startLine = 5; }, "Некорректный диапазон строк в src/a.cpp"},
        {"end alone", [](Source& s) { s.endLine = 5; }, "Некорректный диапазон строк в src/a.cpp"},
        {"fragment without lines (range first)", [&](Source& s) { s.fragmentSha256 = digest(excerpt); },
         "Некорректный диапазон строк в src/a.cpp"},
        {"fragment without file hash",
         [&](Source& s) {
             cited(s);
             // The lines, the fragment hash and the excerpt still agree, which leaves the absent
             // file hash as the only fault.
             s.sha256.reset();
         },
         "Фрагмент без хэша файла: src/a.cpp"},
        {"anchor without fragment",
         [&](Source& s) {
             cited(s);
             s.fragmentSha256.reset();
         },
         "Строка привязки без хэша фрагмента: src/a.cpp"},
        {"excerpt changed by one character",
         [&](Source& s) {
             cited(s);
             // One bracket differs and the length is the same, so the mismatch can be found only
             // by hashing the excerpt again.
             s.excerpt = "int main() {]\n";
         },
         "Хэш фрагмента не совпадает: src/a.cpp"},
        {"excerpt without fragment is not checked", [](Source& s) { s.excerpt = "anything"; }, "ok"},
    };
    for (const auto& c : cases) {
        Project p = map();
        // The changed source comes second, behind a valid one, so the check has to go on past the
        // first source of a card.
        p.cards[1].sources = {source(), source(c.change)};
        EXPECT_EQ(failure([&] { p.validate_graph(); }), c.message) << c.name;
    }
    // Checked again and again, between checks of the same card passing with other sources: a
    // verdict never comes from an earlier check of other sources, nor a failure turn into a pass.
    Project passing = map();
    // Has the same card id as the changed project in each round but other sources, so a verdict
    // remembered by card id alone would be wrong for one of the two.
    passing.cards[1].sources = {source(), source(cited)};
    for (const auto& c : cases) {
        Project p = map();
        p.cards[1].sources = {source(), source(c.change)};
        EXPECT_EQ(failure([&] { passing.validate_graph(); }), "ok") << c.name;
        // The second round repeats the check with nothing in between, so a failure must not be
        // remembered as a card already checked.
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(failure([&] { p.validate_graph(); }), c.message) << c.name << ", round " << round;
    }
}

// A project whose compact text exceeds 12 MiB although each card stays within the schema:
// bodies of 12000 four-byte characters.
Project oversized() {
    Project p = map();
    const std::string body = repeat("\xF0\x9F\x98\x80", 12000);
    // The three cards of map() are joined by 267 big ones: 267 x 48,000 bytes is 12,816,000, more
    // than the 12,582,912 bytes of 12 MiB. The counter only keeps the ids distinct.
    for (int i = 0; p.cards.size() < 270; ++i) p.cards.push_back(card("big" + std::to_string(i), body));
    return p;
}

TEST(ProjectValidate, SchemaThenSizeThenGraph) {
    const Project big = oversized();
    // Guards the premise of the size cases: should the text ever become more compact, this stops
    // the test here.
    ASSERT_GT(json::to_text(big).size(), max_document_bytes);
    Project big_and_broken = big;
    // This project is both too big and against the schema; its expected message is the schema's,
    // so the schema is checked before the size.
    big_and_broken.cards[2].title = "";
    Project graph_broken = map();
    graph_broken.rootCardId = "nope";
    const Project valid = map();
    Project bad_icon = map();
    bad_icon.cards[0].layerIcon = "Database";

    // The rows hold references, which spares copying the large projects; the projects must
    // therefore be declared before the table.
    const struct {
        const char* name;
        const Project& project;
        std::string message;
    } cases[] = {
        {"valid", valid, "ok"},
        {"too big only", big, "Карта превышает 12 МиБ"},
        {"too big and breaks the schema", big_and_broken,
         R"(Некорректная карта (/cards/2/title): "" is shorter than 1 character)"},
        {"icon pattern", bad_icon,
         R"(Некорректная карта (/cards/0/layerIcon): "Database" does not match "^[a-z][a-z0-9-]{0,31}$")"},
        {"graph", graph_broken, "Стартовая карточка отсутствует"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure([&] { c.project.validate(); }), c.message) << c.name;
}

TEST(ProjectValidate, ExactlyTwelveMebibytesOfCompactTextPasses) {
    // Bodies of four-byte characters topped up with ASCII, each within 12000 characters.
    const auto body = [](size_t bytes) { return repeat("\xF0\x9F\x98\x80", bytes / 4) + std::string(bytes % 4, 'x'); };
    Project p = map();
    // The number of bytes still to be added; the loop brings it to exactly zero.
    size_t missing = max_document_bytes - json::to_text(p).size();
    for (int i = 0; missing > 0; ++i) {
        Card c = card("n" + std::to_string(i));
        // Measured afresh for each card, because the id gets longer as the counter gains digits.
        // The list already has cards, so each new one costs one comma.
        const size_t overhead = json::to_text(c).size() + 1;  // with the separating comma
        // The sizes are unsigned: without this check the subtraction below could wrap round to a
        // huge number.
        ASSERT_GE(missing, overhead);
        const size_t room = missing - overhead;
        // The last card takes all the room left. Otherwise at least 100 bytes are kept back, so
        // that another card's overhead still fits: with room for 40,050 bytes, 39,950 are taken
        // and 100 remain, where taking 40,000 would leave only 50.
        const size_t take = room <= 40000 ? room : std::min<size_t>(40000, room - 100);
        c.body = body(take);
        missing -= overhead + take;
        p.cards.push_back(std::move(c));
    }
    ASSERT_EQ(json::to_text(p).size(), max_document_bytes);
    EXPECT_EQ(failure([&] { p.validate(); }), "ok");
    // One ASCII character adds exactly one byte and keeps the body far below 12000 characters, so
    // the size is the only rule broken.
    p.cards.back().body += "x";
    EXPECT_EQ(failure([&] { p.validate(); }), "Карта превышает 12 МиБ");
}

TEST(ProjectHeader, CutFromTheProject) {
    Project p = map();
    // The expected values are the schema version, the title, the root card's id and the topic,
    // which is absent until set.
    EXPECT_EQ(p.header(), (ProjectHeader{1, "Map", "a", std::nullopt}));
    p.topic = "Rust";
    // The header is asked for again after the change and must show the new topic, not the one from
    // the first call.
    EXPECT_EQ(p.header().topic, "Rust");
}

}  // namespace
}  // namespace pellumbrax::model
