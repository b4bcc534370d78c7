#include <gtest/gtest.h>

#include "core/model/study_graph.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::model {
namespace {

using Depths = std::map<std::string, size_t, std::less<>>;
using Walk = StudyGraph::Walk;

Card card(std::string id, std::string body = "") { return testing::card(id, "T " + id, std::move(body)); }

Card question(std::string id, std::string parent) {
    Card c = card(std::move(id));
    c.origin = Question{std::move(parent), "sel", {}, "why?"};
    return c;
}

Project project(std::string root, std::vector<Card> cards) {
    Project p;
    p.projectId = "p";
    p.title = "Map";
    p.rootCardId = std::move(root);
    p.cards = std::move(cards);
    return p;
}

TEST(StudyGraph, LoneRootAndLooseBranchesStartAtZero) {
    const StudyGraph one(project("r", {card("r")}), true);
    EXPECT_EQ(one.depths(), (Depths{{"r", 0}}));
    EXPECT_EQ(one.depth(), 1u);

    const StudyGraph loose(project("r", {card("r"), card("a", "[b](card:b)"), card("b")}), true);
    EXPECT_EQ(loose.depths(), (Depths{{"r", 0}, {"a", 0}, {"b", 1}}));
    EXPECT_EQ(loose.depth(), 2u);
}

TEST(StudyGraph, ExplicitEmptyChildrenIgnoreBodyButKeepQuestions) {
    Card r = card("r", "[a](card:a)");
    r.children = std::vector<std::string>{};
    const StudyGraph g(project("r", {r, card("a"), question("q", "r")}), true);
    EXPECT_EQ(g.children("r"), (std::vector<std::string>{"q"}));
    EXPECT_EQ(g.depths(), (Depths{{"r", 0}, {"q", 1}, {"a", 0}}));
}

TEST(StudyGraph, LoopsSelfLinksMissingCardsAndRepeatsAreWalkedOnce) {
    const StudyGraph g(project("a", {card("a", "[b](card:b) [a](card:a) [m](card:missing) [b](card:b)"),
                                     card("b", "[a](card:a)")}),
                       true);
    EXPECT_EQ(g.children("a"), (std::vector<std::string>{"b", "a", "missing", "b"}));
    EXPECT_EQ(g.depths(), (Depths{{"a", 0}, {"b", 1}}));
    EXPECT_EQ(g.walk("a", StudyGraph::unlimited, false), (Walk{{"a", 0}, {"b", 1}}));
}

TEST(StudyGraph, CardsOnlyLinkingEachOtherGetNoDepth) {
    const StudyGraph g(project("r", {card("r"), card("x", "[y](card:y)"), card("y", "[x](card:x)")}), true);
    EXPECT_EQ(g.depths(), (Depths{{"r", 0}}));
    EXPECT_EQ(g.children("x"), (std::vector<std::string>{"y"}));
}

TEST(StudyGraph, QuestionsHangUnderTheirParentOnce) {
    const auto p = project("r", {card("r", "[q1](card:q1)"), question("q2", "r"), question("q1", "r"),
                                 question("orphan", "nobody")});
    const StudyGraph with(p, true);
    EXPECT_EQ(with.children("r"), (std::vector<std::string>{"q1", "q2"}));
    EXPECT_EQ(with.depths(), (Depths{{"r", 0}, {"q1", 1}, {"q2", 1}, {"orphan", 0}}));

    const StudyGraph without(p, false);
    EXPECT_EQ(without.children("r"), (std::vector<std::string>{"q1", "q2"}));
    EXPECT_TRUE(without.children("q1").empty());
    EXPECT_EQ(without.depths(), (Depths{{"r", 0}}));
}

TEST(StudyGraph, WithoutQuestionsWhatOnlyQuestionsLeadToIsLeftOut) {
    Card q = question("q", "r");
    q.body = "[deep](card:deep)";
    const auto p = project("r", {card("r"), q, card("deep")});
    EXPECT_EQ(StudyGraph(p, false).depths(), (Depths{{"r", 0}}));
    EXPECT_EQ(StudyGraph(p, true).depths(), (Depths{{"r", 0}, {"q", 1}, {"deep", 2}}));
}

TEST(StudyGraph, SequencedQuestionIsNotAttachedUnderItsParent) {
    Card r = card("r");
    Card s = card("s");
    s.children = std::vector<std::string>{"q"};
    s.sequence = {"q"};
    r.children = std::vector<std::string>{"s"};
    const StudyGraph g(project("r", {r, s, question("q", "r")}), true);
    EXPECT_EQ(g.children("r"), (std::vector<std::string>{"s"}));
    EXPECT_EQ(g.depths(), (Depths{{"r", 0}, {"s", 1}, {"q", 2}}));
}

TEST(StudyGraph, EarlierLooseBranchFixesDepthEvenWhenLonger) {
    const StudyGraph g(project("r", {card("r"), card("a", "[a1](card:a1)"), card("a1", "[a2](card:a2)"),
                                     card("a2", "[c](card:c)"), card("c"), card("b", "[c](card:c)")}),
                       true);
    // a1 and a2 are listed, so the loose tops are a and b, in stored order.
    EXPECT_EQ(g.depths().at("c"), 3u);
    EXPECT_EQ(g.depths().at("b"), 0u);
    EXPECT_EQ(g.depth(), 4u);
}

TEST(StudyGraph, BranchFollowsOnlyDeeperCardsDownToItsLimit) {
    // r -> a, b; a -> b (b is a sibling of a, not deeper), a -> c.
    const StudyGraph g(project("r", {card("r", "[a](card:a) [b](card:b)"), card("a", "[b](card:b) [c](card:c) [x](card:x)"),
                                     card("b"), card("c", "[d](card:d)"), card("d")}),
                       true);
    EXPECT_EQ(g.branch("a", 0), (Walk{{"a", 0}}));
    EXPECT_EQ(g.branch("a", 1), (Walk{{"a", 0}, {"c", 1}}));
    EXPECT_EQ(g.branch("a", StudyGraph::unlimited), (Walk{{"a", 0}, {"c", 1}, {"d", 2}}));
    EXPECT_EQ(g.walk("a", 1, false), (Walk{{"a", 0}, {"b", 1}, {"c", 1}}));
    EXPECT_EQ(g.walk("nothing", 5, false), (Walk{{"nothing", 0}}));
}

TEST(StudyGraph, BranchFromAnUnreachedCardIgnoresDepthOnlyAtTheStart) {
    // x and y link each other (no depths); y also leads to c, which the root reaches at depth 2.
    const StudyGraph g(project("r", {card("r", "[b](card:b)"), card("b", "[c](card:c)"), card("c", "[b](card:b)"),
                                     card("x", "[y](card:y)"), card("y", "[x](card:x) [c](card:c)")}),
                       true);
    EXPECT_FALSE(g.depths().contains("x"));
    // From x (no depth) to y (no depth); from y (no depth) to c; from c (2) not back to b (1).
    EXPECT_EQ(g.branch("x", StudyGraph::unlimited), (Walk{{"x", 0}, {"y", 1}, {"c", 2}}));
}

TEST(StudyGraph, MissingRootStillRecordedAndLaterDuplicateWins) {
    const StudyGraph g(project("ghost", {card("a", "[b](card:b)"), card("b"), card("a", "[c](card:c)"), card("c")}), true);
    EXPECT_EQ(g.children("a"), (std::vector<std::string>{"c"}));
    EXPECT_EQ(g.depths().at("ghost"), 0u);
    EXPECT_EQ(g.depths().at("b"), 0u);
    EXPECT_EQ(g.depths().at("c"), 1u);
}

}  // namespace
}  // namespace pellumbrax::model
