// Placing an answer in the reading order, and the question a card is refreshed with.
#include <gtest/gtest.h>

#include "app/generation/ask.hpp"
#include "app/generation/refresh.hpp"
#include "testing/cards.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app::generation {
namespace {

using pellumbrax::testing::card;
using pellumbrax::testing::map_of;
using Ids = std::vector<std::string>;

model::Project reading_map() {
    model::Card root = card("r", "Root", "[A](card:a) [P](card:p) [B](card:b)");
    root.children = Ids{"a", "p", "b"};
    root.sequence = {"a", "p", "b"};
    const model::Card p = card("p", "P", "[C](card:c)");
    return map_of({root, card("a", "A", ""), p, card("b", "B", ""), card("c", "C", ""), card("n", "Answer", "")});
}

TEST(InsertFollowup, RightAfterTheParentInTheFirstSequenceListingIt) {
    model::Project project = reading_map();
    EXPECT_TRUE(insert_followup(project, "p", "n"));
    EXPECT_EQ(project.card("r")->sequence, (Ids{"a", "p", "n", "b"}));
    EXPECT_EQ(project.card("r")->children, (Ids{"a", "p", "b", "n"}));
    // Already placed: nothing changes.
    const model::Project placed = project;
    EXPECT_FALSE(insert_followup(project, "p", "n"));
    EXPECT_EQ(project, placed);
}

TEST(InsertFollowup, FirstInTheParentsOwnSequenceWhenNoneListsIt) {
    model::Project project = reading_map();
    EXPECT_TRUE(insert_followup(project, "c", "n"));
    EXPECT_EQ(project.card("c")->sequence, (Ids{"n"}));
    EXPECT_EQ(project.card("c")->children, (Ids{"n"}));
    // A host with explicit children keeps them, the answer appended; it goes first in the sequence.
    model::Project other = reading_map();
    other.card("p")->sequence = {"c"};
    other.card("p")->children = Ids{"c"};
    other.card("r")->sequence = {"a", "b"};
    other.card("r")->children = Ids{"a", "b"};
    EXPECT_TRUE(insert_followup(other, "p", "n"));
    EXPECT_EQ(other.card("p")->sequence, (Ids{"n", "c"}));
    EXPECT_EQ(other.card("p")->children, (Ids{"c", "n"}));
    EXPECT_FALSE(insert_followup(other, "missing", "z"));
}

TEST(InsertFollowup, ABodyLinkingACardTwiceGivesItOnceAmongTheChildren) {
    model::Project project = map_of({card("r", "Root", "[A](card:a), [B](card:b) and again [A](card:a)."),
                                     card("a", "A", ""), card("b", "B", ""), card("n", "Answer", "")});
    EXPECT_TRUE(insert_followup(project, "r", "n"));
    EXPECT_EQ(project.card("r")->children, (Ids{"a", "b", "n"}));
    EXPECT_NO_THROW(project.validate());
}

TEST(RefreshRequest, TheRememberedTypedQuestionIsAskedAgain) {
    pellumbrax::testing::TempDir dir("pb-refresh-request");
    const store::Store store = store::Store::open(dir / "quorvane.db");
    model::Card answer = card("q", "Answer", "Text");
    answer.origin = model::Question{"a", "sel", 2, "Вопрос по карточке"};
    model::Project project = map_of({card("a", "A", "Body"), answer});
    const store::StoredProject stored = store.import(project);

    EXPECT_EQ(refresh_request(store, project, *project.card("a"), false),
              (model::Question{"a", "", std::nullopt, "Актуализируй объяснение: A"}));
    EXPECT_EQ(refresh_request(store, project, *project.card("a"), true).question, "Update the explanation: A");
    EXPECT_EQ(refresh_request(store, project, *project.card("q"), false), *answer.origin);

    store.save_with_prompt(stored, store::PromptToSave{"q", store::PromptKind::question, "Why so?"});
    EXPECT_EQ(refresh_request(store, project, *project.card("q"), false), (model::Question{"a", "sel", 2, "Why so?"}));
}

TEST(CombineCurrentSources, CheckedOldSourcesFirstThenTheNewOnesOncePerKey) {
    model::Source old_a{"a.txt", std::nullopt, std::nullopt, 1, 2, std::nullopt, std::nullopt, std::nullopt};
    sources::CurrentSource checked_a;
    checked_a.source = old_a;
    checked_a.source.startLine = 3;
    checked_a.source.endLine = 4;
    model::Source fresh_b{"b.txt", std::nullopt, std::nullopt, 1, 1, std::nullopt, std::nullopt, std::nullopt};
    const auto combined = combine_current_sources({old_a}, {checked_a}, {old_a, checked_a.source, fresh_b, fresh_b});
    ASSERT_EQ(combined.size(), 2u);
    EXPECT_EQ(combined[0], checked_a.source);
    EXPECT_EQ(combined[1], fresh_b);
}

}  // namespace
}  // namespace pellumbrax::app::generation
