// Placing topic drafts: which card the new cards hang under for each direction and depth, how
// nested layers become cards, and what the stored project holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/generation/placement.hpp"
#include "core/diagram/layer_icons.hpp"
#include "core/store/store.hpp"
#include "platform/error/error.hpp"
#include "testing/cards.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app::topic {
namespace {

using pellumbrax::testing::card;
using Ids = std::vector<std::string>;

DraftCard draft(std::string title, std::string summary = "About it.", std::optional<DraftBranch> children = {}) {
    std::string layer = "Layer " + title;
    return {std::move(title), std::move(summary), std::move(layer), "explanation", std::move(children)};
}

TopicInput input(std::string card_id, Direction direction, std::uint64_t depth = 1) {
    TopicInput in;
    in.cardId = std::move(card_id);
    in.direction = direction;
    in.depth = depth;
    return in;
}

std::string error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// R (depth 0) -> A, B; A (1) -> A1, A2 by its body links, and the question card Q; A1 (2) -> X (3)
// explicitly; X is a leaf.
class Placement : public ::testing::Test {
protected:
    void SetUp() override {
        model::Card root = card("r", "Root", "[A](card:a) [B](card:b)");
        root.children = Ids{"a", "b"};
        model::Card a = card("a", "Alpha", "[A1](card:a1) and [A2](card:a2).");
        model::Card a1 = card("a1", "Alpha one", "See [X](card:x).");
        a1.children = Ids{"x"};
        model::Card q = card("q", "Why?", "Because.");
        q.origin = model::Question{"a", "", std::nullopt, "Why?"};
        q.dependsOn = {"a"};
        project_ = pellumbrax::testing::map_of({root, a, a1, card("a2", "Alpha two", "Two."), card("x", "Leaf", "Leaf."),
                                                card("b", "Beta", "Beta."), q});
        project_.seed_dependency_hashes();
    }

    // Places the draft in the stored project, saves it and reads it back.
    model::Project place(const TopicInput& in, Draft d, topic::Placement* placed = nullptr) {
        store::Store store = store::Store::open(dir_.path() / (std::to_string(stores_++) + ".sqlite"));
        store.import(project_);
        store::StoredProject stored = store.get("p");
        const topic::Placement result = apply_draft(stored.project, in, std::move(d), diagram::layer_icons());
        if (placed) *placed = result;
        store.save(stored);
        return store.get("p").project;
    }

    pellumbrax::testing::TempDir dir_{"pb-placement"};
    int stores_ = 0;
    model::Project project_;
};

TEST_F(Placement, EachDirectionHangsTheCardsUnderItsContainer) {
    struct Case {
        const char* name;
        std::string anchor;
        Direction direction;
        std::optional<Direction> chosen;  // the model's choice, for "auto"
        std::string container;
        Ids children_before;  // the container's children list, before the new card
    };
    const std::vector<Case> cases = {
        {"below the root", "r", Direction::deeper, {}, "r", {"a", "b"}},
        {"beside the root", "r", Direction::wider, {}, "r", {"a", "b"}},
        {"below a card at depth 1", "a", Direction::deeper, {}, "a", {"a1", "a2"}},
        {"beside a card at depth 1", "a", Direction::wider, {}, "r", {"a", "b"}},
        {"below a card at depth 2", "a1", Direction::deeper, {}, "a1", {"x"}},
        {"beside a card at depth 2", "a1", Direction::wider, {}, "a", {"a1", "a2"}},
        {"below a card at depth 3", "x", Direction::deeper, {}, "x", {}},
        {"beside a card at depth 3", "x", Direction::wider, {}, "a1", {"x"}},
        {"auto, the model chose beside", "x", Direction::auto_, Direction::wider, "a1", {"x"}},
        {"auto, the model chose below", "a1", Direction::auto_, Direction::deeper, "a1", {"x"}},
    };
    for (const Case& c : cases) {
        Draft d;
        d.cards = {draft("New topic")};
        d.direction = c.chosen;
        topic::Placement placed;
        const model::Project after = place(input(c.anchor, c.direction), std::move(d), &placed);
        EXPECT_TRUE(std::regex_match(placed.focus, std::regex("topic-[0-9a-f]{32}"))) << c.name << placed.focus;
        EXPECT_EQ(placed.added, 1u) << c.name;
        const model::Card* parent = after.card(c.container);
        ASSERT_NE(parent, nullptr) << c.name;
        Ids expected = c.children_before;
        expected.push_back(placed.focus);
        EXPECT_EQ(parent->children, expected) << c.name;
        EXPECT_NE(parent->body.find("(card:" + placed.focus + ")"), std::string::npos) << c.name << parent->body;
        // At depth 1 nothing enters the reading order.
        EXPECT_EQ(parent->sequence, Ids{}) << c.name;
        EXPECT_EQ(after.cards.back().id, placed.focus) << c.name;
        EXPECT_EQ(after.cards.back().body, "About it.") << c.name;
        EXPECT_EQ(after.cards.size(), project_.cards.size() + 1) << c.name;
        // The question card keeps its dependency valid: A's content hash is re-keyed when A changed.
        if (c.container == "a") {
            EXPECT_EQ(after.card("q")->dependencyHashes.at("a"), parent->content_hash()) << c.name;
        }
    }
}

TEST_F(Placement, RefusesWhatItCannotPlace) {
    auto with = [](std::vector<DraftCard> cards, std::optional<Direction> chosen = {}) {
        Draft d;
        d.cards = std::move(cards);
        d.direction = chosen;
        return d;
    };
    model::Project empty = pellumbrax::testing::map_of(
        {card("r", "Новый проект", "Начните исследование, чтобы построить карту проекта.")});
    struct Case {
        const char* name;
        model::Project project;
        TopicInput in;
        Draft draft;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"start on a map with cards", project_, input("r", Direction::start), with({}),
                     "Карта темы уже создана"});
    cases.push_back({"deeper on an empty map", empty, input("r", Direction::deeper), with({draft("T")}),
                     "Сначала создайте обзор темы"});
    cases.push_back({"start on a card that is not the root", empty, input("nope", Direction::start), with({}),
                     "Карточка не найдена"});
    cases.push_back({"auto without a choice", project_, input("a", Direction::auto_), with({draft("T")}),
                     "Модель не выбрала, куда добавить карточки"});
    cases.push_back({"auto choosing start", project_, input("a", Direction::auto_),
                     with({draft("T")}, Direction::start), "Модель не выбрала, куда добавить карточки"});
    cases.push_back({"two cards at depth 1", project_, input("a", Direction::deeper),
                     with({draft("T"), draft("U")}), "При глубине 1 сохраните весь ответ в одной карточке"});
    cases.push_back({"a card with children at depth 1", project_, input("a", Direction::deeper),
                     with({draft("T", "S", DraftBranch{{draft("C")}, false})}),
                     "При глубине 1 сохраните весь ответ в одной карточке"});
    cases.push_back({"a layer too many", project_, input("a", Direction::deeper, 2),
                     with({draft("T", "S", DraftBranch{{draft("C", "S", DraftBranch{{draft("D")}, false})}, false})}),
                     "Модель добавила больше слоёв, чем запрошено"});
    cases.push_back({"only titles already there", project_, input("a", Direction::deeper, 2),
                     with({draft("  ALPHA one "), draft("alpha")}), "Модель не предложила новых карточек по вопросу"});
    cases.push_back({"start without an overview", empty, input("r", Direction::start, 2), with({draft("T")}),
                     "Модель не вернула обзор темы"});
    for (Case& c : cases) {
        model::Project project = c.project;
        EXPECT_EQ(error_of([&] { apply_draft(project, c.in, std::move(c.draft), diagram::layer_icons()); }), c.error)
            << c.name;
    }
    const model::StudyGraph graph(project_, true);
    EXPECT_EQ(error_of([&] { wider_parent(project_, graph, *project_.card("r")); }), "У карточки нет родительского этапа");
    EXPECT_EQ(&wider_parent(project_, graph, *project_.card("x")), project_.card("a1"));
}

TEST_F(Placement, DeeperLayersBecomeCardsDeepestFirstWithTheirOwnChildren) {
    Draft d;
    d.ordered = true;
    d.cards = {draft("First", "Use [x] <b> \\ here.",
                     DraftBranch{{draft("Inner"), draft("inner "), draft("Second inner",  "S",
                                                                          DraftBranch{{draft("Deepest")}, false})},
                                 true}),
               draft("alpha TWO"),  // the title of an existing child: dropped
               draft("Second", "S", DraftBranch{{draft("Inner")}, false})};
    topic::Placement placed;
    const model::Project after = place(input("a", Direction::deeper, 3), std::move(d), &placed);
    EXPECT_EQ(placed.added, 6u);

    std::vector<std::string> titles;
    for (std::size_t i = project_.cards.size(); i < after.cards.size(); ++i) titles.push_back(after.cards[i].title);
    EXPECT_EQ(titles, (std::vector<std::string>{"First", "Second", "Deepest", "Inner", "Second inner", "Inner"}));
    const model::Card& first = after.cards[project_.cards.size()];
    EXPECT_EQ(first.id, placed.focus);
    EXPECT_EQ(first.body.rfind("Use \\[x\\] \\<b\\> \\\\ here.", 0), 0u) << first.body;
    ASSERT_TRUE(first.children.has_value());
    ASSERT_EQ(first.children->size(), 2u);  // "inner " repeats "Inner"
    EXPECT_EQ(first.sequence, *first.children);
    const model::Card* second_inner = after.card(first.children->at(1));
    ASSERT_NE(second_inner, nullptr);
    EXPECT_EQ(second_inner->children->size(), 1u);
    EXPECT_TRUE(second_inner->sequence.empty());

    // The container's implicit children become explicit, without the question card; ordered,
    // so the new first layer enters its reading order too.
    const model::Card* a = after.card("a");
    const Ids expected = {"a1", "a2", first.id, after.cards[project_.cards.size() + 1].id};
    EXPECT_EQ(a->children, expected);
    EXPECT_EQ(a->sequence, (Ids{expected[2], expected[3]}));
}

TEST_F(Placement, BlankLayerTitlesAreStoredAsCardsHeadedByTheirTitles) {
    Draft d;
    d.cards = {draft("Outer", "O", DraftBranch{{draft("Inner")}, false})};
    d.cards[0].layerTitle = "";
    d.cards[0].children->cards[0].layerTitle = "  ";
    topic::Placement placed;
    const model::Project after = place(input("a", Direction::deeper, 2), std::move(d), &placed);
    const model::Card* outer = after.card(placed.focus);
    ASSERT_NE(outer, nullptr);
    EXPECT_FALSE(outer->layerTitle.has_value());
    ASSERT_EQ(outer->children->size(), 1u);
    EXPECT_FALSE(after.card(outer->children->at(0))->layerTitle.has_value());
    EXPECT_THAT(after.card("a")->body, ::testing::HasSubstr("(card:" + placed.focus + ")"));
}

TEST_F(Placement, WiderNeverEntersTheReadingOrder) {
    Draft d;
    d.ordered = true;
    d.cards = {draft("One"), draft("Two")};
    const model::Project after = place(input("a", Direction::wider, 2), std::move(d));
    EXPECT_TRUE(after.card("r")->sequence.empty());
    EXPECT_EQ(after.card("r")->children->size(), 4u);
}

TEST_F(Placement, StartTurnsTheRootIntoTheOverview) {
    model::Card root = card("r", "Новый проект", "Начните исследование, чтобы построить карту проекта.");
    root.position = model::Position{1, 2};
    for (const auto& [title, renamed] :
         std::vector<std::pair<std::string, std::string>>{{"Новый проект", "Layer Graphs"}, {"Mine", "Mine"}}) {
        project_ = pellumbrax::testing::map_of({root}, title);
        Draft d;
        d.overview = draft("Graphs", "**Graphs** [are] fun.");
        topic::Placement placed;
        model::Project project = project_;
        placed = apply_draft(project, input("r", Direction::start), std::move(d), diagram::layer_icons());
        EXPECT_EQ(placed.focus, "r");
        EXPECT_EQ(placed.added, 1u);
        ASSERT_EQ(project.cards.size(), 1u);
        const model::Card& overview = project.cards[0];
        EXPECT_EQ(overview.title, "Graphs");
        EXPECT_EQ(overview.body, "**Graphs** [are] fun.");  // depth 1 keeps the Markdown
        EXPECT_EQ(overview.layerTitle, "Layer Graphs");
        EXPECT_EQ(overview.sequence, Ids{});
        EXPECT_FALSE(overview.position.has_value());
        EXPECT_EQ(overview.children, Ids{});
        EXPECT_EQ(project.title, renamed);
        EXPECT_EQ(project.topic, "Layer Graphs");
    }

    // Deeper: the first layer hangs under the overview.
    project_ = pellumbrax::testing::map_of({root}, "Mine");
    Draft d;
    d.overview = draft("Graphs");
    d.cards = {draft("Nodes"), draft("Edges")};
    topic::Placement placed;
    const model::Project after = place(input("r", Direction::start, 2), std::move(d), &placed);
    EXPECT_EQ(placed.focus, "r");
    EXPECT_EQ(placed.added, 2u);
    EXPECT_EQ(after.card("r")->children->size(), 2u);
    EXPECT_EQ(after.cards.size(), 3u);
}

TEST(DraftCard, TrimsKeepsKnownIconsOnly) {
    DraftCard d{"  Title ", "\n[a]\\ ", " Layer ", "no-such-icon", {}};
    const model::Card made = draft_card("topic-1", d, diagram::layer_icons(), false);
    EXPECT_EQ(made.title, "Title");
    EXPECT_EQ(made.body, "\\[a\\]\\\\");
    EXPECT_EQ(made.layerTitle, "Layer");
    EXPECT_FALSE(made.layerIcon.has_value());
    EXPECT_EQ(made.children, Ids{});
    EXPECT_EQ(draft_card("t", d, diagram::layer_icons(), true).body, "[a]\\");
    EXPECT_EQ(new_card_id().size(), 38u);
    // A blank layer title leaves no layer title: the card is headed by its title.
    for (const char* blank : {"", " \t\u00a0"}) {
        d.layerTitle = blank;
        const model::Card headed = draft_card("t", d, diagram::layer_icons(), false);
        EXPECT_FALSE(headed.layerTitle.has_value()) << blank;
        EXPECT_EQ(headed.heading(), "Title");
    }
}

}  // namespace
}  // namespace pellumbrax::app::topic
