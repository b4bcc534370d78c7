/*
 * Checks the card prompt lookups of Store against rows inserted directly with chosen ids. Those
 * ids stand for age, so the expected order and the choice of newest or oldest follow from the
 * numbers in each test. A prompt is withdrawn by adding its id to undone_card_prompts; its row
 * stays in card_prompts, and each lookup must skip it.
 */
#include "core/store/card_prompts.hpp"

#include <gtest/gtest.h>

#include "core/store/store_test_fixture.hpp"

namespace pellumbrax::store {
namespace {

using namespace testing_support;

class CardPromptsTest : public StoreFixture {
protected:
    // The id is passed in, not generated, so a test can leave gaps and later withdraw a row by its
    // number. The kind is the stored word, written without going through PromptKind.
    void prompt(int64_t id, const std::string& card, const std::string& kind, const std::string& text,
                const std::string& project = "p") {
        Connection db = store().connection();
        db.prepare("INSERT INTO card_prompts(id, project_id, card_id, kind, text) VALUES(?1, ?2, ?3, ?4, ?5)")
            .bind(1, id).bind(2, project).bind(3, card).bind(4, kind).bind(5, text).run();
    }
};

TEST_F(CardPromptsTest, NewestFirstByKind) {
    prompt(3, "c", "question", "q");
    prompt(7, "c", "regeneration", "r7");
    prompt(9, "c", "regeneration", "r9");
    prompt(10, "d", "regeneration", "other card");
    EXPECT_EQ(store().card_prompts("p", "c"),
              (std::vector<CardPrompt>{{9, "regeneration", "r9"}, {7, "regeneration", "r7"}, {3, "question", "q"}}));
    EXPECT_EQ(store().latest_card_prompt("p", "c", PromptKind::regeneration), "r9");
    EXPECT_EQ(store().latest_card_prompt("p", "c", PromptKind::question), "q");
    EXPECT_EQ(store().latest_card_prompt("p", "c", PromptKind::research), std::nullopt);
    // Withdraws r9, the newest regeneration, so the lookup has to fall back to id 7 and the full
    // list shrinks from three prompts to two.
    exec("INSERT INTO undone_card_prompts(prompt_id) VALUES(9)");
    EXPECT_EQ(store().latest_card_prompt("p", "c", PromptKind::regeneration), "r7");
    EXPECT_EQ(store().card_prompts("p", "c").size(), 2u);
}

TEST_F(CardPromptsTest, CardsAnsweringMatchesExactlyAndKeepsRepeats) {
    prompt(1, "a", "question", "Why?");
    prompt(2, "b", "question", "Why?");
    prompt(3, "a", "question", "Why?");
    // The same text under another kind, and in the next row under another project, must not count
    // as an answer.
    prompt(4, "c", "research", "Why?");
    prompt(5, "d", "question", "Why?", "other");
    // Ids 3, 2 and 1 give a, b, a: the repeated card is not merged.
    EXPECT_EQ(store().cards_answering("p", "Why?"), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(store().cards_answering("p", "why?").empty());
    EXPECT_TRUE(store().cards_answering("p", "Why? ").empty());
    exec("INSERT INTO undone_card_prompts(prompt_id) VALUES(2)");
    EXPECT_EQ(store().cards_answering("p", "Why?"), (std::vector<std::string>{"a", "a"}));
}

TEST_F(CardPromptsTest, ReadingQuestionsTakeTheOldestPromptOfEachCard) {
    prompt(2, "root", "research", "topic");
    prompt(4, "x", "question", "first");
    prompt(8, "x", "question", "second");
    // Card y has only a research prompt and is not the root, so it must be missing from the map.
    prompt(9, "y", "research", "not the root");
    // The root also has a question, but its research prompt has the lower id and is kept.
    prompt(10, "root", "question", "later than the topic");
    prompt(11, "z", "question", "withdrawn");
    exec("INSERT INTO undone_card_prompts(prompt_id) VALUES(11)");
    EXPECT_EQ(store().reading_questions("p", "root"),
              (std::map<std::string, std::string>{{"root", "topic"}, {"x", "first"}}));
}

TEST_F(CardPromptsTest, UnknownIdsGiveEmptyResults) {
    EXPECT_TRUE(store().card_prompts("none", "c").empty());
    EXPECT_FALSE(store().latest_card_prompt("none", "c", PromptKind::question));
    EXPECT_TRUE(store().cards_answering("none", "q").empty());
    EXPECT_TRUE(store().reading_questions("none", "root").empty());
}

// Fixes the field names and their order as json_describe lists them, with the id written as a
// number.
TEST_F(CardPromptsTest, JsonForm) {
    EXPECT_EQ(json::to_text(std::vector<CardPrompt>{{12, "question", ""}}), R"([{"id":12,"kind":"question","text":""}])");
}

}  // namespace
}  // namespace pellumbrax::store
