// The mode, context and requests of a topic study, and an expansion folded into its result.
#include <gtest/gtest.h>

#include "app/generation/study_context.hpp"
#include "platform/json/json.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::app::topic {
namespace {

using Json = nlohmann::json;
using pellumbrax::testing::card;

TEST(StudyMode, OneCardUnlessATreeIsAskedForWithoutQuestionOrSelection) {
    struct Case {
        bool question, selection;
        std::uint64_t depth;
        bool single;
        std::uint64_t request;
        bool expansion;
    };
    for (const Case& c : std::vector<Case>{{false, false, 1, true, 1, false},
                                           {true, false, 1, true, 1, false},
                                           {true, false, 3, true, 1, true},
                                           {false, true, 3, true, 1, true},
                                           {false, false, 3, false, 3, false},
                                           {false, false, 2, false, 2, false}}) {
        const StudyMode mode = study_mode(c.question, c.selection, c.depth);
        EXPECT_EQ(mode.single_card, c.single) << c.question << c.selection << c.depth;
        EXPECT_EQ(mode.request_depth, c.request) << c.question << c.selection << c.depth;
        EXPECT_EQ(mode.expansion, c.expansion) << c.question << c.selection << c.depth;
    }
}

class Context : public ::testing::Test {
protected:
    void SetUp() override {
        model::Card root = card("r", "Root", "Under it:");
        std::vector<std::string> ids;
        std::vector<model::Card> cards = {root};
        for (int i = 0; i < 18; ++i) {
            ids.push_back("c" + std::to_string(i));
            cards.push_back(card(ids.back(), "Card " + std::to_string(i), std::string(1000, 'b')));
        }
        cards[0].children = ids;
        project_ = pellumbrax::testing::map_of(cards, "Graphs");
    }
    model::Project project_;
};

TEST_F(Context, TellsTheModelWhereTheCardsGo) {
    const model::StudyGraph graph(project_, true);
    StudyContext in{*project_.card("c1")};
    in.container = project_.card("r");
    in.direction = Direction::wider;
    in.question = "Why?";
    const Json sent = study_context(project_, graph, in);
    EXPECT_EQ(json::dump(sent).rfind(R"({"anchor":{"summary":")", 0), 0u);
    EXPECT_EQ(sent["container"], "Root");
    ASSERT_EQ(sent["existingAtTargetLevel"].size(), 16u);
    EXPECT_EQ(sent["existingAtTargetLevel"][0]["summary"].get<std::string>().size(), 950u);
    EXPECT_EQ(sent["direction"], "wider");
    EXPECT_EQ(sent["language"], "Russian");
    EXPECT_EQ(sent["question"], "Why?");
    EXPECT_EQ(sent["topic"], nullptr);
    EXPECT_FALSE(sent.contains("placementOptions"));
    EXPECT_FALSE(sent.contains("webEvidence"));

    in.direction = Direction::auto_;
    in.container = nullptr;
    in.language = Language::en;
    in.web_evidence = Json{{"notes", "n"}};
    const Json chosen = study_context(project_, graph, in);
    EXPECT_FALSE(chosen.contains("container"));
    EXPECT_EQ(chosen["placementOptions"]["deeper"]["container"], "Card 1");
    EXPECT_EQ(chosen["placementOptions"]["deeper"]["existingAtTargetLevel"], Json::array());
    EXPECT_EQ(chosen["placementOptions"]["wider"], nullptr);
    EXPECT_EQ(chosen["webEvidence"]["notes"], "n");
    EXPECT_EQ(chosen["language"], "English");
}

TEST_F(Context, WebRequestGuidanceAndExpansion) {
    const Json request = web_research_request(project_, *project_.card("c2"), Language::ru, std::nullopt, "sel");
    EXPECT_EQ(json::dump(request),
              R"({"focus":"Card 2","language":"Russian","question":null,"selection":"sel","topic":"Graphs"})");
    EXPECT_EQ(study_guidance(false, false), "");
    EXPECT_EQ(study_guidance(true, false),
              "Analyze prerequisites, alternative approaches, likely pitfalls and validation before writing the answer.");
    EXPECT_FALSE(study_guidance(true, true).empty());

    TopicResult result;
    result.added = 1;
    Expansion expansion;
    expansion.project.project = project_;
    expansion.indexedCards = 4;
    expansion.pendingBranches = 2;
    expansion.webSearchUnavailable = true;
    apply_expansion(result, expansion);
    EXPECT_EQ(result.added, 5u);
    EXPECT_EQ(result.pendingBranches, 2u);
    EXPECT_TRUE(result.webSearchUnavailable);
    EXPECT_EQ(result.project.project, project_);
}

}  // namespace
}  // namespace pellumbrax::app::topic
