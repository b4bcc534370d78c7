// Research coverage: the single answer's placement, level-by-level readiness over all branches,
// the depth and branch bounds, the status answer and the cards kept for validation.
#include "app/research/scope.hpp"

#include <gtest/gtest.h>

#include "testing/failure.hpp"

namespace pellumbrax::research {
namespace {

using nlohmann::json;
using testing::failure;

StagedCard staged(std::string id, std::optional<std::string> parent, std::optional<uint64_t> step = std::nullopt) {
    StagedCard s;
    s.card.id = std::move(id);
    s.card.title = "t";
    s.card.body = "b";
    s.parentId = std::move(parent);
    s.step = step;
    return s;
}

TEST(Coverage, SingleAnswerIsOneCardInItsPlace) {
    const ResearchScope under{{"q"}, 1, false, false, true};
    EXPECT_EQ(under.coverage({}, {}).status(0), json::parse(R"({"nextParents":["q"],"pendingBranches":1,"readyCards":0,"stagedCards":0})"));
    EXPECT_EQ(under.coverage({staged("a", "q")}, {}).status(1)["readyCards"], 1);
    EXPECT_EQ(under.coverage({staged("a", "q")}, {}).pending_branches, 0u);
    const std::string misplaced = "При глубине 1 используйте указанную карточку для ответа без отдельных шагов";
    EXPECT_EQ(failure([&] { under.coverage({staged("a", "other")}, {}); }), misplaced);
    EXPECT_EQ(failure([&] { under.coverage({staged("a", "q", 1)}, {}); }), misplaced);
    EXPECT_EQ(failure([&] { under.coverage({staged("a", std::nullopt)}, {}); }), misplaced);
    EXPECT_EQ(failure([&] { under.coverage({staged("a", "q"), staged("b", "q")}, {}); }),
              "При глубине 1 сохраните весь ответ в одной карточке");

    const ResearchScope fresh{{"root"}, 1, true, false, true};
    EXPECT_EQ(fresh.coverage({staged("root", std::nullopt)}, {}).ready, IdSet{"root"});
    EXPECT_EQ(failure([&] { fresh.coverage({staged("root", "root")}, {}); }), misplaced);
    EXPECT_EQ(failure([&] { fresh.coverage({staged("x", std::nullopt)}, {}); }), misplaced);
    EXPECT_EQ(failure([] { ResearchScope{{}, 1, false, false, true}.coverage({}, {}); }),
              "Укажите карточку для исследования");
}

TEST(Coverage, BranchesNeedTwoChildrenUnlessWiderOrCompleted) {
    const ResearchScope deeper{{"b"}, 1};
    EXPECT_EQ(deeper.coverage({staged("x", "b")}, {}).next_parents, std::vector<std::string>{"b"});
    EXPECT_EQ(deeper.coverage({staged("x", "b"), staged("y", "b")}, {}).pending_branches, 0u);
    EXPECT_EQ(deeper.coverage({}, {"b"}).pending_branches, 0u);              // declared complete
    EXPECT_EQ(deeper.coverage({staged("x", "b")}, {"b"}).pending_branches, 1u);  // one child is still too few

    const ResearchScope wider{{"b"}, 2, false, true};
    const ResearchCoverage one = wider.coverage({staged("x", "b")}, {});
    EXPECT_EQ(one.ready, IdSet{"x"});
    EXPECT_EQ(one.next_parents, std::vector<std::string>{"x"});  // below the first level two are needed
    EXPECT_EQ(wider.coverage({staged("x", "b"), staged("y", "x")}, {}).next_parents, std::vector<std::string>{"x"});
}

TEST(Coverage, LevelsAreMeasuredOverAllBranchesTopDown) {
    const ResearchScope two{{"a", "b"}, 2};
    const ResearchCoverage c = two.coverage({staged("a1", "a"), staged("a2", "a")}, {});
    EXPECT_EQ(c.ready, (IdSet{"a1", "a2"}));
    EXPECT_EQ(c.next_parents, std::vector<std::string>{"b"});
    EXPECT_EQ(c.pending_branches, 3u);  // b, and a1 and a2 which will need children of their own
    EXPECT_EQ(ResearchScope({{"a", "b"}, 1}).coverage({staged("a1", "a"), staged("a2", "a")}, {}).pending_branches, 1u);

    EXPECT_EQ(two.coverage({staged("x", "a"), staged("y", "a"), staged("z", "x")}, {}).ready.size(), 2u);
    EXPECT_EQ(failure([&] { two.coverage({staged("x", "a"), staged("y", "x"), staged("z", "y")}, {}); }),
              "Добавлено слишком много слоёв в ветке y");
    EXPECT_EQ(failure([&] { two.coverage({staged("x", "a"), staged("y", "elsewhere")}, {}); }),
              "Добавляйте карточки только в выбранные ветки исследования");
    // Two cards naming each other as parent hang below no branch.
    EXPECT_EQ(failure([&] { two.coverage({staged("x", "y"), staged("y", "x")}, {}); }),
              "Добавляйте карточки только в выбранные ветки исследования");

    const ResearchScope start{{"root"}, 1, true};
    EXPECT_EQ(start.coverage({staged("root", std::nullopt), staged("x", "root"), staged("y", "root")}, {}).ready,
              (IdSet{"root", "x", "y"}));
    EXPECT_EQ(failure([&] { start.coverage({staged("other", std::nullopt)}, {}); }),
              "Добавляйте карточки только в выбранные ветки исследования");
}

TEST(Coverage, StatusListsThirtyParentsAndKeepDropsDependenciesOnUnreadyCards) {
    ResearchScope many{{}, 1};
    for (int i = 0; i < 35; ++i) many.branches.push_back("b" + std::to_string(100 + i));
    const json status = many.coverage({}, {}).status(4);
    EXPECT_EQ(status["nextParents"].size(), 30u);
    EXPECT_EQ(status["nextParents"][0], "b100");
    EXPECT_EQ(status["pendingBranches"], 35);
    EXPECT_EQ(status["stagedCards"], 4);
    EXPECT_EQ(status.dump().substr(0, 15), R"({"nextParents":)");

    const ResearchScope two{{"a", "b"}, 2};
    std::vector<StagedCard> cards{staged("a1", "a"), staged("a2", "a"), staged("z", "a1")};
    cards[0].card.dependsOn = {"z", "old", "a2", "z"};
    const ResearchCoverage c = two.coverage(cards, {});
    const std::vector<StagedCard> kept = c.keep(cards);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].card.dependsOn, (std::vector<std::string>{"old", "a2"}));
    EXPECT_TRUE(ResearchCoverage{}.keep(cards).empty());
}

}  // namespace
}  // namespace pellumbrax::research
