#include <gtest/gtest.h>

#include "core/diagram/diagram_edit.hpp"
#include "core/diagram/layer_icons.hpp"
#include "core/model/fingerprint.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::diagram {
namespace {

using model::Card;

Card card(std::string id, std::string body = "") { return testing::card(id, "T " + id, std::move(body)); }

Project project(std::vector<Card> cards) { return testing::map_of(std::move(cards)); }

DiagramEdit edit(std::string_view text) { return DiagramEdit::deserialize(json::parse(text)); }

// Applies the edit; the error message, or "ok".
std::string try_apply(Project& p, std::string_view text) {
    try {
        apply_diagram(p, edit(text));
    } catch (const Error& e) {
        return e.what();
    }
    return "ok";
}

std::string many(const std::string& key, size_t n, const std::function<std::string(size_t)>& item) {
    std::string s = "{\"" + key + "\":[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item(i);
    return s + "]}";
}

TEST(ApplyDiagram, FailedEditsLeaveTheProjectExactlyAsItWas) {
    auto p = project({card("a", "[b](card:b)"), card("b")});
    p.cards[1].position = Position{1, 2, false};
    const auto before = model::fingerprint(p);
    const struct {
        std::string edit;
        std::string message;
    } cases[] = {
        {many("cards", 61, [](size_t i) { return R"({"id":"n)" + std::to_string(i) + R"(","title":"t"})"; }),
         "Слишком много изменений схемы за один раз"},
        {many("relations", 121, [](size_t) { return R"({"fromId":"a","toId":"b","kind":"flow"})"; }),
         "Слишком много изменений схемы за один раз"},
        {many("removeIds", 61, [](size_t) { return R"("b")"; }), "Слишком много изменений схемы за один раз"},
        {R"({"cards":[{"id":"a","title":"x","icon":"database"},{"id":"b","icon":"Database"}]})",
         "Неизвестная иконка карточки"},
        {R"({"positions":{"b":{"x":5,"y":5}},"expectedPositions":{"b":{"x":1,"y":2,"suggested":true}}})",
         "Раскладка ветки уже изменилась. Выберите ветку, чтобы увидеть её текущее расположение."},
        {R"({"positions":{"b":{"x":5,"y":5}},"expectedPositions":{"b":{"x":1,"y":2},"a":null}})",
         "Раскладка ветки уже изменилась. Выберите ветку, чтобы увидеть её текущее расположение."},
        {R"({"positions":{"a":null},"expectedPositions":{"a":{"x":0,"y":0}}})",
         "Раскладка ветки уже изменилась. Выберите ветку, чтобы увидеть её текущее расположение."},
        {R"({"positions":{"z":null},"expectedPositions":{"z":null}})",
         "Раскладка ветки уже изменилась. Выберите ветку, чтобы увидеть её текущее расположение."},
        // Later steps fail after earlier ones changed the working copy.
        {R"({"cards":[{"id":"a","title":"New"},{"id":"c","body":"no title"}]})", "Введите заголовок карточки"},
        {R"({"cards":[{"id":"a","title":" \u00a0 "}]})", "Введите заголовок карточки"},
        {R"({"cards":[{"id":"a","body":"x"}],"positions":{"nope":null}})", "Карточка не найдена"},
        {R"({"cards":[{"id":"a","body":"x"}],"removeIds":["nope"]})", "Карточка не найдена"},
        {R"({"removeIds":["b"],"relations":[{"fromId":"a","toId":"b","kind":"flow"}]})",
         "Выберите две разные карточки для связи"},
        {R"({"relations":[{"fromId":"a","toId":"a","kind":"flow"}]})", "Выберите две разные карточки для связи"},
        {R"({"relations":[{"fromId":"a","toId":"zz"}]})", "Выберите две разные карточки для связи"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(try_apply(p, c.edit), c.message) << c.edit;
        EXPECT_EQ(model::fingerprint(p), before) << c.edit;
    }
}

TEST(ApplyDiagram, LimitsAreInclusive) {
    auto p = project({card("a"), card("b")});
    EXPECT_EQ(try_apply(p, many("cards", 60, [](size_t i) { return R"({"id":"n)" + std::to_string(i) + R"(","title":"t"})"; })),
              "ok");
    EXPECT_EQ(p.cards.size(), 62u);
    EXPECT_EQ(try_apply(p, many("relations", 120, [](size_t) { return R"({"fromId":"b","toId":"a","kind":"flow"})"; })),
              "ok");
}

TEST(ApplyDiagram, RelationsAreStoredOnTheCardThatSortsFirst) {
    auto p = project({card("a"), card("b"), card("c")});
    ASSERT_EQ(try_apply(p, R"({"relations":[{"fromId":"b","toId":"a","kind":"flow","direction":"forward"}]})"), "ok");
    EXPECT_EQ(json::to_text(p.cards[0].relations), R"([{"target":"b","kind":"flow","direction":"reverse"}])");
    EXPECT_TRUE(p.cards[1].relations.empty());

    const struct {
        const char* from;
        const char* direction;  // nullptr: absent
        const char* stored;
    } directions[] = {{"a", nullptr, "forward"}, {"b", nullptr, "reverse"}, {"a", "reverse", "reverse"},
                      {"b", "reverse", "forward"}, {"b", "both", "both"},   {"b", "none", "none"}};
    for (const auto& d : directions) {
        const std::string to = std::string(d.from) == "a" ? "b" : "a";
        std::string e = std::string(R"({"relations":[{"fromId":")") + d.from + R"(","toId":")" + to +
                        R"(","kind":"association")";
        if (d.direction) e += std::string(R"(,"direction":")") + d.direction + "\"";
        ASSERT_EQ(try_apply(p, e + "}]}"), "ok");
        ASSERT_EQ(p.cards[0].relations.size(), 1u);  // one relation per pair, replaced
        EXPECT_EQ(json::to_value(p.cards[0].relations[0].direction), d.stored) << d.from << d.direction;
    }

    // Sorted by target after insertion; a blank label is no label; deleting keeps the rest.
    ASSERT_EQ(try_apply(p, R"({"relations":[{"fromId":"c","toId":"a","kind":"dependency","label":" x "},)"
                       R"({"fromId":"a","toId":"b","kind":"flow","label":"   "}]})"),
              "ok");
    EXPECT_EQ(json::to_text(p.cards[0].relations),
              R"([{"target":"b","kind":"flow","direction":"forward"},)"
              R"({"target":"c","kind":"dependency","direction":"reverse","label":"x"}])");
    ASSERT_EQ(try_apply(p, R"({"relations":[["b","a",null,null,null],["c","b",null,null,null]]})"), "ok");
    EXPECT_EQ(json::to_text(p.cards[0].relations),
              R"([{"target":"c","kind":"dependency","direction":"reverse","label":"x"}])");
    for (const auto& c : p.cards) EXPECT_FALSE(c.edited);
}

TEST(ApplyDiagram, CardEditsFollowTheFieldRules) {
    Card a = card("a", "[b](card:b) [c](card:c) [b again](card:b)");
    a.layerTitle = "Layer";
    a.layerIcon = "cache";
    auto p = project({a, card("b"), card("c", "[b](card:b)")});
    ASSERT_EQ(try_apply(p, R"j({"cards":[
        {"id":"a","title":"  New title \n","body":"only [c](card:c)","icon":""},
        {"id":"new","title":"  Word  ","body":"[a](card:a)","icon":"database","position":{"x":3,"y":4,"suggested":true}},
        {"id":"c","body":"[b](card:b)"},
        {"id":"b","position":{"x":9,"y":9}}]})j"),
              "ok");
    const Card& ea = p.cards[0];
    EXPECT_EQ(ea.title, "New title");
    EXPECT_EQ(ea.layerTitle, "New title");
    EXPECT_FALSE(ea.layerIcon);
    EXPECT_EQ(ea.children, (std::vector<std::string>{"b", "c"}));  // the old body's links, each once
    EXPECT_TRUE(ea.edited);

    EXPECT_FALSE(p.cards[1].edited);  // a position alone is no edit
    EXPECT_EQ(p.cards[1].position, (Position{9, 9, false}));
    EXPECT_FALSE(p.cards[2].children);  // same body: no explicit children, but edited
    EXPECT_TRUE(p.cards[2].edited);

    ASSERT_EQ(p.cards.size(), 4u);
    Card expected;
    expected.id = "new";
    expected.title = "Word";
    expected.body = "[a](card:a)";
    expected.position = Position{3, 4, true};
    expected.layerIcon = "database";
    expected.children = std::vector<std::string>{};
    expected.edited = true;
    EXPECT_EQ(p.cards[3], expected);
    EXPECT_FALSE(p.cards[3].layerTitle);
}

TEST(ApplyDiagram, PositionsSetAndClearWithoutEditing) {
    auto p = project({card("a"), card("b")});
    p.cards[0].position = Position{1, 1, true};
    ASSERT_EQ(try_apply(p, R"({"positions":{"a":null,"b":{"x":-200000,"y":200000}},)"
                           R"("expectedPositions":{"a":{"x":1,"y":1,"suggested":true},"b":null}})"),
              "ok");
    EXPECT_FALSE(p.cards[0].position);
    EXPECT_EQ(p.cards[1].position, (Position{-200000, 200000, false}));
    // A card created by the same edit can be placed; it is checked against no expectation.
    ASSERT_EQ(try_apply(p, R"({"cards":[{"id":"n","title":"N"}],"positions":{"n":{"x":7,"y":8,"suggested":true}}})"), "ok");
    EXPECT_EQ(p.cards[2].position, (Position{7, 8, true}));
    EXPECT_FALSE(p.cards[0].edited || p.cards[1].edited);
}

Project empty_map() {
    Card root = card("root", "Start research to build the project map.");
    root.title = "Map";
    return project({root});
}

TEST(ApplyDiagram, OpeningACanvasMakesABlankCanvas) {
    auto p = empty_map();
    ASSERT_EQ(try_apply(p, R"({"openCanvas":true})"), "ok");
    EXPECT_TRUE(is_blank_canvas(p));
    EXPECT_EQ(json::to_text(p.cards[0]), R"({"id":"root","title":"Map","body":"","position":{"x":0,"y":0},"children":[]})");

    auto full = project({card("a", "text"), card("b")});
    const auto before = model::fingerprint(full);
    ASSERT_EQ(try_apply(full, R"({"openCanvas":true})"), "ok");
    ASSERT_EQ(try_apply(full, "{}"), "ok");
    EXPECT_EQ(model::fingerprint(full), before);
}

TEST(ApplyDiagram, UntouchedBlankCanvasRootGivesWayToNewCards) {
    auto p = empty_map();
    ASSERT_EQ(try_apply(p, R"({"openCanvas":true,"cards":[{"id":"n","title":"N"},{"id":"m","title":"M"}]})"), "ok");
    ASSERT_EQ(p.cards.size(), 2u);
    EXPECT_EQ(p.cards[0].id, "n");
    EXPECT_EQ(p.rootCardId, "n");

    const char* kept[] = {
        R"({"cards":[{"id":"root","title":"Renamed"},{"id":"n","title":"N"}]})",
        R"({"cards":[{"id":"n","title":"N"}],"relations":[{"fromId":"n","toId":"root","kind":"flow"}]})",
        R"j({"cards":[{"id":"n","title":"N","body":"see [root](card:root)"}]})j",
    };
    for (const auto* e : kept) {
        auto blank = empty_map();
        ASSERT_EQ(try_apply(blank, R"({"openCanvas":true})"), "ok");
        ASSERT_EQ(try_apply(blank, e), "ok") << e;
        EXPECT_EQ(blank.rootCardId, "root") << e;
        EXPECT_EQ(blank.cards.size(), 2u) << e;
    }
}

TEST(ApplyDiagram, RemovingEveryCardLeavesANewCanvasRoot) {
    auto p = project({card("a", "[b](card:b)"), card("b")});
    ASSERT_EQ(try_apply(p, R"({"removeIds":["a","b"]})"), "ok");
    ASSERT_EQ(p.cards.size(), 1u);
    EXPECT_EQ(p.rootCardId.substr(0, 7), "canvas-");
    EXPECT_EQ(p.rootCardId, p.cards[0].id);
    EXPECT_TRUE(is_blank_canvas(p));
}

TEST(LayerIcons, CatalogueKeys) {
    const auto keys = layer_icon_keys();
    ASSERT_EQ(keys.size(), 64u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              (std::vector<std::string>{"account", "ai", "analytics"}));
    EXPECT_EQ(keys.back(), "workflow");
    EXPECT_EQ(layer_icons().at("database"), "База данных");
    EXPECT_TRUE(is_layer_icon("layers") && is_layer_icon("explanation"));
    for (const auto* bad : {"Database", " database", "db", ""}) EXPECT_FALSE(is_layer_icon(bad)) << bad;
}

}  // namespace
}  // namespace pellumbrax::diagram
