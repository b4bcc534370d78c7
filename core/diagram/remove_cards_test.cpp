#include <gtest/gtest.h>

#include "core/diagram/remove_cards.hpp"
#include "core/model/fingerprint.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::diagram {
namespace {

using model::Card;

Card card(std::string id, std::string body = "") { return testing::card(id, "T " + id, std::move(body)); }

model::Project project(std::vector<Card> cards) { return testing::map_of(std::move(cards), "Карта"); }

std::string error_of(model::Project& p, std::vector<std::string> ids) {
    try {
        remove_cards(p, std::move(ids));
    } catch (const Error& e) {
        return e.what();
    }
    return "ok";
}

TEST(RemoveCards, UnknownIdChangesNothing) {
    auto p = project({card("a"), card("b")});
    const auto before = model::fingerprint(p);
    EXPECT_EQ(error_of(p, {"b", "nope"}), "Карточка не найдена");
    EXPECT_EQ(model::fingerprint(p), before);
    EXPECT_EQ(error_of(p, {}), "ok");
    EXPECT_EQ(model::fingerprint(p), before);
}

TEST(RemoveCards, EveryCardGoneLeavesABlankCanvasRoot) {
    auto p = project({card("a"), card("b")});
    p.cards[0].edited = true;
    remove_cards(p, {"b", "a", "b"});
    ASSERT_EQ(p.cards.size(), 1u);
    const Card& root = p.cards[0];
    EXPECT_EQ(p.rootCardId, root.id);
    ASSERT_EQ(root.id.size(), 7u + 36u);
    EXPECT_EQ(root.id.substr(0, 7), "canvas-");
    EXPECT_EQ(root.id[7 + 14], '4');  // UUID version 4
    EXPECT_EQ(json::to_text(root), R"({"id":")" + root.id +
                                       R"(","title":"Карта","body":"","position":{"x":0,"y":0},"children":[]})");
}

TEST(RemoveCards, NewRootIsTheFirstRemainingCandidate) {
    {  // explicit children C, D with C removed too
        auto p = project({card("r"), card("c"), card("d"), card("e")});
        p.cards[0].children = std::vector<std::string>{"c", "d"};
        remove_cards(p, {"r", "c"});
        EXPECT_EQ(p.rootCardId, "d");
    }
    {  // no explicit children: the body's links
        auto p = project({card("r", "[c](card:c) [e](card:e)"), card("d"), card("c"), card("e")});
        remove_cards(p, {"r", "c"});
        EXPECT_EQ(p.rootCardId, "e");
    }
    {  // explicit empty children: the first remaining card in stored order
        auto p = project({card("r", "[e](card:e)"), card("d"), card("e")});
        p.cards[0].children = std::vector<std::string>{};
        remove_cards(p, {"r"});
        EXPECT_EQ(p.rootCardId, "d");
        EXPECT_EQ(p.cards.front().id, "d");
    }
}

TEST(RemoveCards, CleansEveryReferenceAndKeepsEditedFlags) {
    Card keep = card("k", "Intro [**Foo** [x]](card:b) and [stay](card:c) then <card:b>.");
    keep.children = std::vector<std::string>{"b", "c", "b"};
    keep.sequence = {"b", "c"};
    keep.dependsOn = {"c", "b"};
    keep.dependencyHashes = {{"b", "h1"}, {"c", "h2"}};
    keep.relations = {{"b", model::RelationKind::flow, model::Direction::forward, {}},
                      {"c", model::RelationKind::flow, model::Direction::none, {}}};
    Card q = card("q", "[a\\\\b](card:b)\n[two\nlines](card:b) ![img [x](card:b)](p.png)");
    q.origin = model::Question{"b", "sel", {}, "why?"};
    auto p = project({keep, card("b"), card("c"), q});
    remove_cards(p, {"b"});

    ASSERT_EQ(p.cards.size(), 3u);
    const Card& k = p.cards[0];
    EXPECT_EQ(k.body, "Intro Foo \\[x\\] and [stay](card:c) then card:b.");
    EXPECT_EQ(k.children, (std::vector<std::string>{"c"}));
    EXPECT_EQ(k.sequence, (std::vector<std::string>{"c"}));
    EXPECT_EQ(k.dependsOn, (std::vector<std::string>{"c"}));
    EXPECT_EQ(k.dependencyHashes, (std::map<std::string, std::string>{{"c", "h2"}}));
    ASSERT_EQ(k.relations.size(), 1u);
    EXPECT_EQ(k.relations[0].target, "c");
    EXPECT_FALSE(k.edited);

    const Card& question = p.cards[2];
    EXPECT_FALSE(question.origin);
    EXPECT_EQ(question.body, "a\\\\b\ntwolines ![img [x](card:b)](p.png)");
    EXPECT_FALSE(question.edited);
}

TEST(LinkAsText, EscapesBracketsAndBackslashes) {
    EXPECT_EQ(link_as_text("[**Foo** [x]](card:b)"), "Foo \\[x\\]");
    EXPECT_EQ(link_as_text("[a `c[0]` b](card:b)"), "a c\\[0\\] b");
    EXPECT_EQ(link_as_text("[a\\]b](card:b)"), "a\\]b");
}

}  // namespace
}  // namespace pellumbrax::diagram
