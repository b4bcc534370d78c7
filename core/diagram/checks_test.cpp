#include <gtest/gtest.h>

#include "core/diagram/diagram_edit.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::diagram {
namespace {

using model::Card;

Project project(std::vector<Card> cards) {
    Project p;
    p.projectId = "p";
    p.title = "Map";
    p.rootCardId = cards.front().id;
    p.cards = std::move(cards);
    return p;
}

Card placed(std::string id, std::optional<Position> position) {
    Card c = testing::card(std::move(id), "T", "");
    c.position = position;
    return c;
}

TEST(SuggestPositions, OnlyConfirmedPlacesStayConfirmed) {
    const auto p = project({placed("fixed", Position{1, 1, false}), placed("proposed", Position{2, 2, true}),
                            placed("loose", std::nullopt)});
    auto e = DiagramEdit::deserialize(json::parse(R"({"cards":[
        {"id":"fixed","position":{"x":5,"y":6,"suggested":true}},
        {"id":"proposed","position":{"x":5,"y":6}},
        {"id":"loose","position":{"x":5,"y":6}},
        {"id":"new","title":"N","position":{"x":5,"y":6}},
        {"id":"fixed"}],
        "positions":{"fixed":{"x":0,"y":0}}})"));
    e.suggest_positions(p);
    EXPECT_EQ(e.cards[0].position, (Position{5, 6, false}));
    EXPECT_EQ(e.cards[1].position, (Position{5, 6, true}));
    EXPECT_EQ(e.cards[2].position, (Position{5, 6, true}));
    EXPECT_EQ(e.cards[3].position, (Position{5, 6, true}));
    EXPECT_FALSE(e.cards[4].position);
    EXPECT_EQ(e.positions.at("fixed"), (Position{0, 0, false}));
}

TEST(CheckBranchLinks, AcceptsOnlyRelationsAcrossSelectedBranches) {
    const std::vector<std::set<std::string>> branches = {{"a", "b", "shared"}, {"c", "shared"}};
    const auto verdict = [](const std::vector<std::set<std::string>>& sets, std::string_view text) {
        try {
            DiagramEdit::deserialize(json::parse(text)).check_branch_links(sets);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("ok");
    };
    const std::string only = "This request can only add relationships between the selected branches";
    const std::string choose = "Choose two cards that belong to different selected branches";
    const struct {
        const char* edit;
        std::string verdict;
    } cases[] = {
        {R"({"relations":[{"fromId":"a","toId":"c","kind":"flow"},{"fromId":"c","toId":"b","kind":"association"}]})", "ok"},
        {R"({"relations":[{"fromId":"a","toId":"b","kind":"flow"}]})", choose},
        {R"({"relations":[{"fromId":"a","toId":"shared","kind":"flow"}]})", choose},
        {R"({"relations":[{"fromId":"a","toId":"c"}]})", choose},
        {R"({"relations":[{"fromId":"a","toId":"outside","kind":"flow"}]})", choose},
        {R"({"relations":[{"fromId":"a","toId":"c","kind":"flow"}],"positions":{"a":null}})", only},
        {R"({"relations":[{"fromId":"a","toId":"c","kind":"flow"}],"openCanvas":true})", only},
        {R"({"relations":[{"fromId":"a","toId":"c","kind":"flow"}],"removeIds":["a"]})", only},
        {R"({"relations":[{"fromId":"a","toId":"c","kind":"flow"}],"cards":[{"id":"a"}]})", only},
        {R"({})", only},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(branches, c.edit), c.verdict) << c.edit;
    EXPECT_EQ(verdict({}, R"({"relations":[{"fromId":"a","toId":"c","kind":"flow"}]})"), choose);
}

TEST(IsBlankCanvas, OneUntouchedPlacedRootWithAnEmptyBody) {
    auto p = project({placed("r", Position{0, 0, false})});
    EXPECT_TRUE(is_blank_canvas(p));
    auto no_position = p;
    no_position.cards[0].position.reset();
    auto blank_body = p;
    blank_body.cards[0].body = " ";
    auto edited = p;
    edited.cards[0].edited = true;
    auto not_root = p;
    not_root.rootCardId = "other";
    auto two = p;
    two.cards.push_back(placed("s", Position{0, 0, false}));
    for (const auto* q : {&no_position, &blank_body, &edited, &not_root, &two}) EXPECT_FALSE(is_blank_canvas(*q));
}

}  // namespace
}  // namespace pellumbrax::diagram
