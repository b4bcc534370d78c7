#include <gtest/gtest.h>

#include "core/model/card_links.hpp"

namespace pellumbrax::model {
namespace {

struct LinkCase {
    std::string body;
    std::vector<LinkSpan> spans;
};

TEST(CardLinkSpans, FindsEveryKindOfLinkWithTheWholeRange) {
    const std::string long_id(200, 'q');
    const std::vector<LinkCase> cases = {
        {"[a](card:x)", {{"x", 0, 11}}},
        {"See [the store](card:store 'Store') now.", {{"store", 4, 35}}},
        {"[a](<card:x>)", {{"x", 0, 13}}},
        {"<card:x>", {{"x", 0, 8}}},
        {"[a][r]\n\n[r]: card:x", {{"x", 0, 6}}},
        {"[r][]\n\n[r]: card:x", {{"x", 0, 5}}},
        {"[r]\n\n[r]: card:x", {{"x", 0, 3}}},
        {"[a](card:.x)", {{".x", 0, 12}}},
        {"[a](card:" + long_id + ")", {{long_id, 0, 210}}},
        {"[a](card:a\\_b)", {{"a_b", 0, 14}}},
        {"[outer [inner](card:b)](card:a)", {{"b", 7, 22}}},
        {"[![i](p.png)](card:x)", {{"x", 0, 21}}},
        {"![see [a](card:x)](p.png) [b](card:y)", {{"y", 26, 37}}},
        {"| a | [b](card:b) |\n|---|---|", {{"b", 6, 17}}},
        {"Тема [сущность](card:e) и\n[вторая\nстрока](card:f)", {{"e", 9, 35}, {"f", 39, 74}}},
        // Not card links.
        {"[a](Card:x)", {}},
        {"[a](card:)", {}},
        {"[a](card:x#y)", {}},
        {"[a](card:x?y)", {}},
        {"[a](card:a%20b)", {}},
        {"[a](source:src/main#L12)", {}},
        {"[a](notes.md)", {}},
        {"![alt](card:x)", {}},
        {"`[a](card:x)`", {}},
        {"```\n[a](card:x)\n```", {}},
        {"    [a](card:x)", {}},
        {"<a href=\"card:x\">x</a>", {}},
        {"[a]: card:x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(card_link_spans(c.body), c.spans) << c.body;
}

TEST(CardTarget, AcceptsOnlyTheLowerCasePrefixAndIdBytes) {
    EXPECT_EQ(card_target("card:a-b.c_9"), "a-b.c_9");
    for (const std::string_view bad : {"card:", "card", "CARD:x", "card:x y", "card:é", "card:x/y", " card:x"})
        EXPECT_FALSE(card_target(bad)) << bad;
}

TEST(CardLinks, KeepsOrderAndDuplicates) {
    EXPECT_EQ(card_links("[1](card:x) [2](card:y) [3](card:x)"), (std::vector<std::string>{"x", "y", "x"}));
    EXPECT_TRUE(links_to("[1](card:x) [2](card:y)", "y"));
    EXPECT_FALSE(links_to("[1](card:x) ![2](card:y)", "y"));
}

TEST(CardLinks, EarlyStopReportsNoFurther) {
    std::vector<std::string> seen;
    const bool finished = for_each_card_link("[1](card:a) [2](card:b) [3](card:c)", [&](const LinkSpan& s) {
        seen.push_back(s.id);
        return s.id != "b";
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(CardReferences, FollowTheFixedOrderWithRepeats) {
    Card c;
    c.id = "z";
    c.body = "[b](card:b) then [a](card:a)";
    c.children = std::vector<std::string>{"c"};
    c.dependsOn = {"d"};
    c.relations = {{"e", RelationKind::flow, Direction::forward, {}}};
    c.origin = Question{"p", "sel", {}, "q"};
    EXPECT_EQ(references(c), (std::vector<std::string>{"b", "a", "c", "d", "e", "p"}));
    for (const auto* id : {"a", "b", "c", "d", "e", "p"}) EXPECT_TRUE(refers_to(c, id)) << id;
    EXPECT_FALSE(refers_to(c, "z"));
    c.body += " [d](card:d)";
    EXPECT_EQ(references(c), (std::vector<std::string>{"b", "a", "d", "c", "d", "e", "p"}));
}

TEST(BranchLinks, ExplicitChildrenWinEvenWhenEmpty) {
    Card c;
    c.body = "[x](card:x) [y](card:y) [x](card:x)";
    EXPECT_EQ(branch_links(c), (std::vector<std::string>{"x", "y", "x"}));
    EXPECT_EQ(branch_children(c), (std::vector<std::string>{"x", "y"}));
    c.children = std::vector<std::string>{};
    EXPECT_TRUE(branch_links(c).empty());
    EXPECT_TRUE(branch_children(c).empty());
}

}  // namespace
}  // namespace pellumbrax::model
