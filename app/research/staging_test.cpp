// Staging research cards: reading the call's arguments, the id checks in byte order, replacement
// in place, and single-card runs.
#include "app/research/staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/prompts/prompts.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::research {
namespace {

using testing::failure;
using ::testing::HasSubstr;

StagedCard staged(std::string id, std::string title = "t") {
    StagedCard card;
    card.card.id = std::move(id);
    card.card.title = std::move(title);
    card.card.body = "b";
    return card;
}

std::vector<std::string> ids(const std::vector<StagedCard>& cards) {
    std::vector<std::string> out;
    for (const StagedCard& card : cards) out.push_back(card.card.id + ":" + card.card.title);
    return out;
}

TEST(ReadDraft, CardKeysPlacementAndRefusals) {
    const std::vector<StagedCard> cards = read_draft(
        R"({"cards":[{"id":"a","title":"A","body":"B","layerIcon":"x","parentId":"root","parentMention":null,"step":2,
            "sources":[{"path":"src/a.rs","startLine":1,"endLine":3}],"dependsOn":["b"],"unknown":1},
           {"id":"b","title":"T","body":""}]})");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].card.layerIcon, "x");
    EXPECT_EQ(cards[0].parentId, "root");
    EXPECT_EQ(cards[0].parentMention, std::nullopt);
    EXPECT_EQ(cards[0].step, 2u);
    ASSERT_EQ(cards[0].card.sources.size(), 1u);
    EXPECT_EQ(cards[0].card.sources[0].endLine, 3u);
    EXPECT_EQ(cards[1].parentId, std::nullopt);
    EXPECT_EQ(cards[1].step, std::nullopt);

    EXPECT_THAT(failure([] { read_draft(R"({"cards":[{"id":"a","title":"A","body":"B","parentId":"x","parentId":"y"}]})"); }),
                HasSubstr("duplicate field `parentId`"));
    EXPECT_THAT(failure([] { read_draft(R"({"cards":[{"id":"a","body":"B"}]})"); }), HasSubstr("missing field `title`"));
    EXPECT_THAT(failure([] { read_draft(R"({"cards":[],"more":1})"); }), HasSubstr("unknown field `more`"));
    EXPECT_THAT(failure([] { read_draft(R"({"cards":[{"id":"a","title":"A","body":"B","step":-1}]})"); }),
                HasSubstr("line 1"));
}

TEST(SaveCards, ChecksIdsBeforeStaging) {
    const std::set<std::string, std::less<>> taken{"root", "z1"};
    std::vector<StagedCard> kept{staged("k")};
    const std::string distinct(prompts::text("research_distinct_ids"));
    EXPECT_EQ(failure([&] { save_cards(kept, {}, taken, false); }), distinct);
    EXPECT_EQ(failure([&] { save_cards(kept, {staged("a"), staged("a")}, taken, false); }), distinct);
    EXPECT_EQ(failure([&] { save_cards(kept, {staged("z1"), staged("-x")}, taken, false); }), "Invalid card ID: -x");
    EXPECT_EQ(failure([&] { save_cards(kept, {staged("z1"), staged("ok")}, taken, false); }),
              prompts::render("research_fresh_id", {{"id", "z1"}}));
    for (const std::string& bad : {std::string(97, 'a'), std::string("_a"), std::string("a b"), std::string("ж")})
        EXPECT_EQ(failure([&] { save_cards(kept, {staged(bad)}, taken, false); }), "Invalid card ID: " + bad);
    EXPECT_EQ(ids(kept), std::vector<std::string>{"k:t"});

    save_cards(kept, {staged(std::string(96, 'a')), staged("a.b-c_d")}, taken, false);
    EXPECT_EQ(kept.size(), 3u);
}

TEST(SaveCards, ReplacesInPlaceOrKeepsOnlyTheSingleBatch) {
    const std::set<std::string, std::less<>> taken{"root"};
    std::vector<StagedCard> cards;
    save_cards(cards, {staged("a")}, taken, false);
    save_cards(cards, {staged("b")}, taken, false);
    save_cards(cards, {staged("c"), staged("a", "fixed")}, taken, false);
    EXPECT_EQ(ids(cards), (std::vector<std::string>{"a:fixed", "b:t", "c:t"}));

    save_cards(cards, {staged("s1")}, taken, true);
    save_cards(cards, {staged("s2"), staged("s3")}, taken, true);
    EXPECT_EQ(ids(cards), (std::vector<std::string>{"s2:t", "s3:t"}));

    // The root id is free only when the run leaves it out of the taken ids (an empty map).
    std::vector<StagedCard> overview;
    save_cards(overview, {staged("root")}, {}, false);
    EXPECT_EQ(ids(overview), std::vector<std::string>{"root:t"});
}

}  // namespace
}  // namespace pellumbrax::research
