#include <gtest/gtest.h>

#include "core/diagram/diagram_edit.hpp"

namespace pellumbrax::diagram {
namespace {

std::string refusal(std::string_view text) {
    try {
        DiagramEdit::deserialize(json::parse(text));
    } catch (const json::ReadError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(DiagramEditReader, RefusesWithTheReaderMessages) {
    const std::string edit_keys =
        "expected one of `cards`, `relations`, `removeIds`, `positions`, `expectedPositions`, `openCanvas`";
    const struct {
        std::string_view text;
        std::string message;
    } cases[] = {
        {R"({"cards":[],"bogus":1})", "unknown field `bogus`, " + edit_keys},
        {R"({"Cards":[]})", "unknown field `Cards`, " + edit_keys},
        {R"({"open_canvas":true})", "unknown field `open_canvas`, " + edit_keys},
        // Members are examined in key order: "cards" fails before the unknown key after it.
        {R"({"zzz":1,"cards":5})", "invalid type: integer `5`, expected a sequence"},
        {R"({"cards":null})", "invalid type: null, expected a sequence"},
        {R"({"relations":null})", "invalid type: null, expected a sequence"},
        {R"({"removeIds":null})", "invalid type: null, expected a sequence"},
        {R"({"removeIds":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"positions":null})", "invalid type: null, expected a map"},
        {R"({"expectedPositions":[]})", "invalid type: sequence, expected a map"},
        {R"({"openCanvas":null})", "invalid type: null, expected a boolean"},
        {"null", "invalid type: null, expected struct DiagramEdit"},
        {R"("edit")", "invalid type: string \"edit\", expected struct DiagramEdit"},
        {R"([[],[],[],{},{},false,null])", "invalid length 7, expected fewer elements in array"},
        {R"([null])", "invalid type: null, expected a sequence"},
        {R"({"cards":[5]})", "invalid type: integer `5`, expected struct DiagramCardEdit"},
        {R"({"cards":[{"title":"x"}]})", "missing field `id`"},
        {R"({"cards":[{"id":null}]})", "invalid type: null, expected a string"},
        {R"({"cards":[{"id":"a","title":7}]})", "invalid type: integer `7`, expected a string"},
        {R"({"cards":[{"id":"a","Title":"x"}]})",
         "unknown field `Title`, expected one of `id`, `title`, `body`, `icon`, `position`"},
        {R"({"cards":[["a"]]})", "invalid length 1, expected struct DiagramCardEdit with 5 elements"},
        {R"({"cards":[[]]})", "invalid length 0, expected struct DiagramCardEdit with 5 elements"},
        {R"({"cards":[["a",null,null,null,null,1]]})", "invalid length 6, expected fewer elements in array"},
        {R"({"relations":[true]})", "invalid type: boolean `true`, expected struct RelationEdit"},
        {R"({"relations":[{}]})", "missing field `fromId`"},
        {R"({"relations":[{"fromId":"a"}]})", "missing field `toId`"},
        {R"({"relations":[{"fromId":"a","toId":"b","from_id":"a"}]})",
         "unknown field `from_id`, expected one of `fromId`, `toId`, `kind`, `direction`, `label`"},
        {R"({"relations":[["a","b"]]})", "invalid length 2, expected struct RelationEdit with 5 elements"},
        {R"({"relations":[["a","b",null,null,null,null]]})", "invalid length 6, expected fewer elements in array"},
        {R"({"relations":[{"fromId":"a","toId":"b","kind":"Flow"}]})",
         "unknown variant `Flow`, expected one of `flow`, `dependency`, `association`"},
        {R"({"relations":[{"fromId":"a","toId":"b","direction":"up"}]})",
         "unknown variant `up`, expected one of `forward`, `reverse`, `both`, `none`"},
        {R"({"relations":[{"fromId":"a","toId":"b","label":false}]})",
         "invalid type: boolean `false`, expected a string"},
        {R"({"positions":{"a":5}})", "invalid type: integer `5`, expected struct Position"},
        {R"({"positions":{"a":{"x":1}}})", "missing field `y`"},
        {R"({"positions":{"a":{"x":10.0,"y":0}}})", "invalid type: floating point `10.0`, expected i32"},
        {R"({"positions":{"a":{"x":3000000000,"y":0}}})", "invalid value: integer `3000000000`, expected i32"},
        {R"({"positions":{"a":{"x":0,"y":-2147483649}}})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"positions":{"a":{"x":0,"y":0,"suggested":null}}})", "invalid type: null, expected a boolean"},
        {R"({"cards":[{"id":"a","position":{"x":"1","y":0}}]})", "invalid type: string \"1\", expected i32"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(DiagramEditReader, EmptyObjectAndEmptyArrayAreEmptyEdits) {
    for (const auto* text : {"{}", "[]"}) {
        const auto e = DiagramEdit::deserialize(json::parse(text));
        EXPECT_TRUE(e.cards.empty() && e.relations.empty() && e.removeIds.empty() && e.positions.empty() &&
                    e.expectedPositions.empty() && !e.openCanvas)
            << text;
    }
}

TEST(DiagramEditReader, ReadsBothFormsMixedAtAnyDepth) {
    const auto e = DiagramEdit::deserialize(json::parse(R"({
        "cards": [["a", null, null, null, null], {"id": "b", "title": null, "icon": "", "position": {"x": -5, "y": 7, "suggested": true, "extra": 1}}],
        "relations": [["a", "b", "flow", null, null], {"fromId": "b", "toId": "c"}],
        "removeIds": ["x", "x"],
        "positions": {"b": null, "a": {"x": 200001, "y": 0}},
        "openCanvas": true})"));
    ASSERT_EQ(e.cards.size(), 2u);
    EXPECT_EQ(e.cards[0].id, "a");
    EXPECT_FALSE(e.cards[0].title || e.cards[0].body || e.cards[0].icon || e.cards[0].position);
    EXPECT_FALSE(e.cards[1].title);
    EXPECT_EQ(e.cards[1].icon, "");
    EXPECT_EQ(e.cards[1].position, (Position{-5, 7, true}));
    ASSERT_EQ(e.relations.size(), 2u);
    EXPECT_EQ(e.relations[0].kind, RelationKind::flow);
    EXPECT_FALSE(e.relations[0].direction || e.relations[0].label);
    EXPECT_FALSE(e.relations[1].kind);
    EXPECT_EQ(e.removeIds, (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(e.positions, (PositionMap{{"a", Position{200001, 0, false}}, {"b", std::nullopt}}));
    EXPECT_TRUE(e.openCanvas);

    const auto positional = DiagramEdit::deserialize(json::parse(R"([[{"id":"a"}], [], ["z"]])"));
    ASSERT_EQ(positional.cards.size(), 1u);
    EXPECT_EQ(positional.removeIds, (std::vector<std::string>{"z"}));
    EXPECT_EQ(RelationEdit::deserialize(json::parse(R"(["a","b",{"association":null},"both"," l "])")).label, " l ");
    EXPECT_EQ(DiagramCardEdit::deserialize(json::parse(R"({"id":""})")).id, "");
}

TEST(DiagramEditReader, CommandArguments) {
    const auto message = [](const char* args, bool required) {
        try {
            if (required) DiagramEdit::from_command(json::parse(args), "edit_diagram");
            else DiagramEdit::optional_from_command(json::parse(args), "create_project");
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message(R"({"id":"p"})", true),
              "invalid args `edit` for command `edit_diagram`: command edit_diagram missing required key edit");
    EXPECT_EQ(message(R"({"id":"p","edit":null})", true),
              "invalid args `edit` for command `edit_diagram`: invalid type: null, expected struct DiagramEdit");
    EXPECT_EQ(message(R"({"id":"p","edit":{"cards":[{}]}})", true),
              "invalid args `edit` for command `edit_diagram`: missing field `id`");
    EXPECT_EQ(message(R"({"id":"p","edit":{}})", true), "accepted");
    EXPECT_FALSE(DiagramEdit::optional_from_command(json::parse(R"({"title":"t"})"), "create_project"));
    EXPECT_FALSE(DiagramEdit::optional_from_command(json::parse(R"({"edit":null})"), "create_project"));
    EXPECT_EQ(message(R"({"edit":5})", false),
              "invalid args `edit` for command `create_project`: invalid type: integer `5`, expected struct DiagramEdit");
}

}  // namespace
}  // namespace pellumbrax::diagram
