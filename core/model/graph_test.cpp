/*
 * Exercises the graph operations of Project and Card on small maps built in memory: dependency
 * order, lookup and replacement, hash seeding, the empty-map test with rename, headings and path
 * checks. The helpers derive a card's title and body from its id, and the tests then set the
 * fields their case is about. Failures of the ordering are compared by message through error_of.
 */
#include <gtest/gtest.h>

#include "core/model/records.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::model {
namespace {

Card card(std::string id, std::vector<std::string> depends_on = {}) {
    Card c = testing::card(id, "title " + id, "body " + id);
    c.dependsOn = std::move(depends_on);
    return c;
}

// A map without cards keeps a root id that names none.
Project project(std::vector<Card> cards) {
    Project p = testing::map_of(std::move(cards));
    if (p.cards.empty()) p.rootCardId = "r";
    return p;
}

std::string error_of(const Project& p) {
    try {
        p.dependency_order();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(DependencyOrder, BreadthFirstWithByteWiseStartAndListOrderRelease) {
    // The repeated A counts once for B, so A and D start at degree 0 and queue in id order. Taking
    // A frees C before B, since C is listed first, and both wait behind D: A, D, C, B.
    auto p = project({card("C", {"A"}), card("A"), card("B", {"A", "A"}), card("D")});
    // Children and relations play no part in the order, not even a relation to E, which no card
    // has.
    p.cards[3].children = std::vector<std::string>{"C"};
    p.cards[3].relations = {{"E", RelationKind::flow, Direction::forward, {}}};
    EXPECT_EQ(p.dependency_order(), (std::vector<std::string>{"A", "D", "C", "B"}));
    EXPECT_TRUE(project({}).dependency_order().empty());
}

TEST(DependencyOrder, FailsWhenNotEveryCardFits) {
    const char* cycle = "Зависимости содержат цикл";
    EXPECT_EQ(error_of(project({card("a", {"a"})})), cycle);
    EXPECT_EQ(error_of(project({card("a", {"b"}), card("b", {"a"})})), cycle);
    // No card with the id "missing" is ever taken from the queue, so a stays at degree 1 and the
    // order comes out one short.
    EXPECT_EQ(error_of(project({card("a", {"missing"})})), cycle);
    EXPECT_EQ(error_of(project({card("a"), card("a")})), cycle);
    // Both x cards share one degree entry, set to 1 by the later one. Taking b brings it to 0 and
    // queues x, taking c brings it to -1, so the order is b, c, x: three ids for four cards.
    EXPECT_EQ(error_of(project({card("b"), card("x", {"b"}), card("x", {"c"}), card("c")})), cycle);
}

TEST(Graph, CardLookupAndReplacement) {
    auto p = project({card("a"), card("b"), card("a")});
    p.cards[2].title = "second";
    EXPECT_EQ(p.card("a"), &p.cards[0]);
    EXPECT_EQ(p.card("z"), nullptr);
    Card b = card("b");
    b.body = "new";
    p.replace_card(b);
    EXPECT_EQ(p.cards[1].body, "new");
    p.replace_card(card("c"));
    ASSERT_EQ(p.cards.size(), 4u);
    EXPECT_EQ(p.cards[3].id, "c");
}

TEST(Graph, SeedDependencyHashes) {
    auto p = project({card("a", {"b", "missing"}), card("b"), card("c", {"b"})});
    p.cards[2].dependencyHashes = {{"b", "stale"}, {"old", "x"}};
    const auto unchanged = p.cards[1];
    p.seed_dependency_hashes();
    EXPECT_EQ(p.cards[0].dependencyHashes, (std::map<std::string, std::string>{{"b", p.cards[1].content_hash()}}));
    // A hash already present is kept even when outdated, and so is an entry for an id that
    // dependsOn does not name.
    EXPECT_EQ(p.cards[2].dependencyHashes, (std::map<std::string, std::string>{{"b", "stale"}, {"old", "x"}}));
    EXPECT_EQ(p.cards[1], unchanged);
}

Project empty_map() {
    auto root = card("r");
    root.title = "Map";
    root.body = "Начните исследование, чтобы построить карту проекта.";
    auto q = card("q");
    q.origin = Question{"r", "s", {}, "?"};
    return project({root, q});
}

TEST(Graph, EmptyMapAndRename) {
    EXPECT_TRUE(empty_map().is_empty_map());
    auto extra = empty_map();
    extra.cards.push_back(card("x"));
    auto trailing = empty_map();
    trailing.cards[0].body += "\n";
    auto rootless = empty_map();
    rootless.rootCardId = "none";
    for (const auto& p : {extra, trailing, rootless, project({})}) EXPECT_FALSE(p.is_empty_map());

    auto p = empty_map();
    p.rename("New");
    EXPECT_EQ(p.title, "New");
    EXPECT_EQ(p.cards[0].title, "New");
    struct Case {
        const char* name;
        Project project;
    };
    auto edited = empty_map();
    edited.cards[0].edited = true;
    auto other_title = empty_map();
    other_title.cards[0].title = "Other";
    for (auto& [name, q] : std::vector<Case>{{"edited", edited}, {"other title", other_title}, {"not empty", extra}}) {
        const std::string before = q.cards[0].title;
        q.rename("New");
        EXPECT_EQ(q.title, "New") << name;
        EXPECT_EQ(q.cards[0].title, before) << name;
    }
}

TEST(Graph, Heading) {
    auto c = card("a");
    EXPECT_EQ(c.heading(), "title a");
    c.layerTitle = " Explanation ";
    EXPECT_EQ(c.heading(), "Explanation");
    c.origin = Question{"p", "s", {}, "?"};
    // The generic title is compared before trimming, so the padded one does not match and the
    // trimmed layer title is used even on a question card.
    EXPECT_EQ(c.heading(), "Explanation");
    c.layerTitle = "Пояснение";
    EXPECT_EQ(c.heading(), "title a");
    c.origin.reset();
    c.layerTitle = "Explanation";
    EXPECT_EQ(c.heading(), "Explanation");
    c.layerTitle = " \u3000\t";
    EXPECT_EQ(c.heading(), "title a");
}

TEST(Graph, SafeRelativePath) {
    for (const char* good : {"a", "src/main.cpp", ".hidden/x", "a/.../b"}) EXPECT_TRUE(safe_relative_path(good)) << good;
    for (std::string_view bad : {"", "/abs", "a/", "a//b", "./a", "a/../b", "..", "C:/x", "a\\b"})
        EXPECT_FALSE(safe_relative_path(bad)) << bad;
    // The explicit length keeps the NUL inside the view; a plain literal would end at it and pass
    // as "a".
    EXPECT_FALSE(safe_relative_path(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace pellumbrax::model
