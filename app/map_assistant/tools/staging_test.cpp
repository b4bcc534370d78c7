// The staging tools (save_cards, set_branches, connect_cards, edit_diagram) and the final tools:
// their limits and messages, all-or-nothing staging, and the recorded outcome.
#include <gtest/gtest.h>

#include "app/map_assistant/tools/tool_test_support.hpp"
#include "core/model/card_links.hpp"

namespace pellumbrax::tools {
namespace {

using nlohmann::json;
using testing::card;
using testing::map_of;

json edit(std::string id, std::optional<std::string> title, std::optional<std::string> body,
          std::optional<std::string> icon = std::nullopt) {
    json e = {{"id", std::move(id)}};
    if (title) e["title"] = *title;
    if (body) e["body"] = *body;
    if (icon) e["layerIcon"] = *icon;
    return e;
}

json save(std::vector<json> cards) { return {{"cards", cards}}; }

TEST(SaveCards, LimitsAndMessages) {
    MapTools tools = request_of("edit", false);
    const std::string id96(96, 'a');
    std::string letters160;
    for (int i = 0; i < 160; ++i) letters160 += "ж";
    struct Case {
        json args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {save({}), "Save between one and twelve cards per call"},
        {save(std::vector<json>(13, edit("a", "T", std::nullopt))), "Save between one and twelve cards per call"},
        {save(std::vector<json>(12, edit("a", "Alpha", std::nullopt))), R"({"saved":["a","a","a","a","a","a","a","a","a","a","a","a"]})"},
        {save({edit(id96, "T", "B")}), R"({"saved":[")" + id96 + R"("]})"},
        {save({edit(id96 + "a", "T", "B")}), "Invalid card ID: " + id96 + "a"},
        {save({edit("_x", "T", "B")}), "Invalid card ID: _x"},
        {save({edit("a b", "T", "B")}), "Invalid card ID: a b"},
        {save({edit("a/b", "T", "B")}), "Invalid card ID: a/b"},
        {save({edit("ä", "T", "B")}), "Invalid card ID: ä"},
        {save({edit("ok_1.x-y", "T", "B")}), R"({"saved":["ok_1.x-y"]})"},
        {save({edit("n1", "T", "B", "no-such-icon")}), "Unknown built-in icon: no-such-icon"},
        {save({edit("n2", "   ", "B")}), "Text must contain between 1 and 160 characters"},
        {save({edit("n3", letters160, "B")}), R"({"saved":["n3"]})"},
        {save({edit("n4", "T", std::string(12001, 'b'))}), "Text must contain between 1 and 12000 characters"},
        {save({edit("n5", std::nullopt, "B")}), "A new card requires a title"},
        {save({edit("n6", "T", std::nullopt)}), "A new card requires a Markdown body"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(tools, "save_cards", c.args), c.expected) << c.args;
}

TEST(SaveCards, StagesAllOrNothingAndKeepsTheTree) {
    model::Card root = card("root", "Root", "See [Alpha](card:a), [Beta](card:b) and [Alpha](card:a) again.");
    model::Card layered = card("a", "Alpha", "First card.");
    layered.layerTitle = "Layer";
    MapTools tools = MapTools::with_folders(map_of({root, layered, card("b", "Beta", "Second.")}), Language::en, {});

    // The third edit fails: nothing is staged.
    const model::Project before = tools.edited_project();
    EXPECT_EQ(outcome(tools, "save_cards", save({edit("x", "X", "x"), edit("y", "Y", "y"), edit("z", "Z", std::nullopt)})),
              "A new card requires a Markdown body");
    EXPECT_EQ(tools.edited_project(), before);

    // Unchanged re-save keeps the card as it is, edited flag too.
    EXPECT_EQ(outcome(tools, "save_cards", save({edit("b", "Beta", "Second.")})), R"({"saved":["b"]})");
    EXPECT_FALSE(tools.edited_project().card("b")->edited);

    // A new title renames the layer title too.
    tools.call("save_cards", save({edit("a", "  Renamed  ", std::nullopt)}));
    EXPECT_EQ(tools.edited_project().card("a")->title, "Renamed");
    EXPECT_EQ(tools.edited_project().card("a")->layerTitle, "Renamed");
    EXPECT_TRUE(tools.edited_project().card("a")->edited);

    // A new body freezes the branch its old body gave, a card linked twice once.
    tools.call("save_cards", save({edit("root", std::nullopt, "Rewritten without links.")}));
    const model::Project rewritten = tools.edited_project();
    const model::Card* r = rewritten.card("root");
    EXPECT_EQ(r->children, (std::vector<std::string>{"a", "b"}));
    EXPECT_NO_THROW(rewritten.validate());
    EXPECT_EQ(r->body, "Rewritten without links.");

    // A new card, created then edited in one batch, lands last with empty children.
    EXPECT_EQ(outcome(tools, "save_cards", save({edit("n", "New", "Body", "service"), edit("n", std::nullopt, "Body 2")})),
              R"({"saved":["n","n"]})");
    const model::Project after = tools.edited_project();
    EXPECT_EQ(after.cards.back().id, "n");
    EXPECT_EQ(after.cards.back().body, "Body 2");
    EXPECT_EQ(after.cards.back().children, std::vector<std::string>{});
    EXPECT_EQ(after.cards.back().layerIcon, "service");
    EXPECT_TRUE(after.cards.back().edited);
}

json parent(std::string id, std::vector<std::string> children, std::vector<std::string> sequence) {
    return {{"id", std::move(id)}, {"children", children}, {"sequence", sequence}};
}

TEST(SetBranches, MovesLinksAndRefusesCycles) {
    // root -> a, b; a -> c (explicit)
    model::Card root = card("root", "Root", "See [Alpha](card:a) and [Beta](card:b).");
    model::Card a = card("a", "Alpha", "About alpha.");
    a.children = std::vector<std::string>{"c"};
    model::Card b = card("b", "Beta", "About beta.");
    model::Card c = card("c", "Gamma", "About gamma.");
    MapTools tools = MapTools::with_folders(map_of({root, a, b, c}), Language::en, {});

    struct Case {
        std::vector<json> parents;
        std::string expected;
    };
    const std::vector<Case> refused = {
        {std::vector<json>(13, parent("a", {}, {})), "Change between one and twelve parents per call"},
        {{parent("zz", {}, {}), parent("zz", {}, {})}, "Each parent can occur only once in the batch"},
        {{parent("a", {"c", "c"}, {})}, "Children and sequence must be unique, and every step must be a child"},
        {{parent("a", {"c"}, {"b"})}, "Children and sequence must be unique, and every step must be a child"},
        {{parent("a", {"a"}, {})}, "Children and sequence must be unique, and every step must be a child"},
        {{parent("a", {"root"}, {})}, "The project root cannot become a child"},
        {{parent("a", {"nope"}, {})}, "Unknown card ID: nope"},
        {{parent("c", {"a"}, {})}, "The new hierarchy would create a cycle: c → a"},
    };
    const model::Project before = tools.edited_project();
    for (const Case& c : refused) EXPECT_EQ(outcome(tools, "set_branches", {{"parents", c.parents}}), c.expected);
    EXPECT_EQ(tools.edited_project(), before);

    // Move c from a to b: b's body gains a link to c.
    EXPECT_EQ(outcome(tools, "set_branches", {{"parents", {parent("a", {}, {}), parent("b", {"c"}, {"c"})}}}),
              R"({"updated":["a","b"]})");
    const model::Project moved = tools.edited_project();
    EXPECT_EQ(moved.card("a")->children, std::vector<std::string>{});
    EXPECT_EQ(moved.card("b")->children, std::vector<std::string>{"c"});
    EXPECT_EQ(moved.card("b")->sequence, std::vector<std::string>{"c"});
    EXPECT_TRUE(model::links_to(moved.card("b")->body, "c"));
    EXPECT_FALSE(model::links_to(moved.card("a")->body, "c"));

    // Reordering current children writes no links.
    const std::string root_body = moved.card("root")->body;
    tools.call("set_branches", json{{"parents", {parent("root", {"b", "a"}, {"b", "a"})}}});
    EXPECT_EQ(tools.edited_project().card("root")->body, root_body);
}

TEST(SetBranches, RelocatesQuestionCards) {
    model::Card root = card("root", "Root", "See [Alpha](card:a) and [Beta](card:b).");
    model::Card a = card("a", "Alpha", "About alpha with a passage.");
    model::Card b = card("b", "Beta", "About beta.");
    model::Card q1 = card("q1", "Question one", "Answer one.");
    q1.origin = model::Question{"a", "passage", std::nullopt, "What?"};
    model::Card q2 = card("q2", "Question two", "Answer two.");
    q2.origin = model::Question{"a", "alpha", std::nullopt, "Why?"};
    MapTools tools = MapTools::with_folders(map_of({root, a, b, q1, q2}), Language::en, {});
    // a drops both; b takes q2.
    tools.call("set_branches", json{{"parents", {parent("a", {}, {}), parent("b", {"q2"}, {})}}});
    const model::Project p = tools.edited_project();
    EXPECT_FALSE(p.card("q1")->origin);
    EXPECT_TRUE(p.card("q1")->edited);
    ASSERT_TRUE(p.card("q2")->origin);
    EXPECT_EQ(p.card("q2")->origin->parentId, "b");
    EXPECT_EQ(p.card("q2")->origin->question, "Why?");
    EXPECT_TRUE(model::links_to(p.card("a")->body, "q1"));
}

TEST(ConnectCards, RelatedLineInTheRequestLanguage) {
    for (const auto& [language, expected] : {std::pair{Language::en, "Read more — "}, std::pair{Language::ru, "Подробнее — "}}) {
        MapTools tools = MapTools::with_folders(map_of({card("root", "Root", "Plain prose."), card("a", "Alpha", "A.")}),
                                                language, {});
        tools.call("connect_cards", json{{"links", {{{"fromId", "root"}, {"toId", "a"}}}}});
        EXPECT_NE(tools.edited_project().card("root")->body.find(expected), std::string::npos)
            << tools.edited_project().card("root")->body;
    }
}

TEST(ConnectCards, CountsNewLinksAndFreezesBranches) {
    MapTools tools = request_of("edit", false);
    EXPECT_EQ(outcome(tools, "connect_cards", {{"links", json::array()}}), "Connect between one and twenty-four pairs per call");
    EXPECT_EQ(outcome(tools, "connect_cards", {{"links", {{{"fromId", "a"}, {"toId", "a"}}}}}), "A card cannot link to itself");
    EXPECT_EQ(outcome(tools, "connect_cards", {{"links", {{{"fromId", "a"}, {"toId", "zz"}}}}}), "Unknown card ID: zz");
    EXPECT_EQ(outcome(tools, "connect_cards", {{"links", {{{"fromId", "root"}, {"toId", "a"}}}}}), R"({"added":0})");
    const json twice = {{"links", {{{"fromId", "a"}, {"toId", "b"}, {"mention", "card"}},
                                   {{"fromId", "a"}, {"toId", "b"}, {"mention", nullptr}}}}};
    EXPECT_EQ(outcome(tools, "connect_cards", twice), R"({"added":1})");
    const model::Project p = tools.edited_project();
    EXPECT_TRUE(model::links_to(p.card("a")->body, "b"));
    EXPECT_EQ(p.card("a")->children, std::vector<std::string>{});
    EXPECT_TRUE(p.card("a")->edited);
}

TEST(EditDiagram, LinksOnlyScopeAndEditRequest) {
    const json move = {{"cards", {{{"id", "a"}, {"position", {{"x", 5}, {"y", 6}}}}}}};
    MapTools links = request_of("links", false);
    EXPECT_EQ(outcome(links, "edit_diagram", move), "This request can only add relationships between the selected branches");
    EXPECT_EQ(outcome(links, "edit_diagram", {{"relations", {{{"fromId", "a"}, {"toId", "a"}, {"kind", "flow"}}}}}),
              "Choose two cards that belong to different selected branches");
    EXPECT_EQ(outcome(links, "edit_diagram", {{"relations", {{{"fromId", "a"}, {"toId", "b"}, {"kind", "flow"}}}}}),
              R"({"cardCount":3,"rootCardId":"root"})");
    EXPECT_EQ(links.edited_project().card("a")->relations.size(), 1u);

    MapTools tools = request_of("edit", false);
    EXPECT_EQ(outcome(tools, "edit_diagram", move), R"({"cardCount":3,"rootCardId":"root"})");
    ASSERT_TRUE(tools.edited_project().card("a")->position);
    EXPECT_TRUE(tools.edited_project().card("a")->position->suggested);
    EXPECT_EQ(outcome(tools, "edit_diagram", {{"cards", 5}}).substr(0, 28), "Invalid map tool arguments: ");
}

TEST(FinalTools, ChecksAndRecordedOutcomes) {
    MapTools tools = request_of("edit", false);
    struct Case {
        std::string tool;
        json args;
        std::string expected;
    };
    const std::vector<Case> refused = {
        {"answer_in_chat", {{"text", std::string(16001, 'a')}}, "Text must contain between 1 and 16000 characters"},
        {"ask_user", {{"question", " "}, {"options", std::vector<std::string>(6, "x")}},
         "Text must contain between 1 and 1200 characters"},
        {"ask_user", {{"question", "Which?"}, {"options", {"a", "b", "c", "d", "e", "f"}}}, "Offer at most five options"},
        {"ask_user", {{"question", "Which?"}, {"options", {"a", " "}}}, "Text must contain between 1 and 180 characters"},
        {"ask_user", {{"question", "Which?"}, {"options", {"a", " a "}}}, "Options must be distinct"},
        {"finish_edit", {{"text", std::string(4001, 'a')}}, "Text must contain between 1 and 4000 characters"},
    };
    for (const Case& c : refused) EXPECT_EQ(outcome(tools, c.tool, c.args), c.expected) << c.tool;
    EXPECT_FALSE(tools.take_outcome());

    EXPECT_EQ(outcome(tools, "answer_in_chat", {{"text", std::string(16000, 'a')}}), R"({"ok":true})");
    EXPECT_EQ(tools.take_outcome()->text.size(), 16000u);

    EXPECT_EQ(outcome(tools, "ask_user", json{{"question", " Which? "}, {"options", {" one ", "two"}}, {"chatIcon", "nope"},
                                          {"projectIdentity", {{"title", "T"}}}}),
              R"({"ok":true})");
    EXPECT_EQ(outcome(tools, "finish_edit", {{"text", "x"}}), "This map request is already complete");
    Completion asked = *tools.take_outcome();
    EXPECT_EQ(asked.kind, Completion::Kind::clarify);
    EXPECT_EQ(asked.text, "Which?");
    EXPECT_EQ(asked.options, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(asked.chatIcon);
    EXPECT_EQ(asked.projectIdentity, (json{{"title", "T"}}));

    EXPECT_EQ(outcome(tools, "ask_user", json{{"question", "Free?"}, {"options", json::array()}, {"chatIcon", "service"},
                                          {"projectIdentity", 5}}),
              R"({"ok":true})");
    Completion free = *tools.take_outcome();
    EXPECT_TRUE(free.options.empty());
    EXPECT_EQ(free.chatIcon, "service");
    EXPECT_EQ(free.projectIdentity, json(5));
}

TEST(FinalTools, FinishEditValidatesTheStagedMap) {
    model::Card root = card("root", "Root", "See [Alpha](card:a).");
    root.children = std::vector<std::string>{"a"};
    root.sequence = {"b"};  // a step that is not a child
    MapTools tools = MapTools::with_folders(map_of({root, card("a", "Alpha", "A."), card("b", "Beta", "B.")}),
                                            Language::en, {});
    const std::string refused = outcome(tools, "finish_edit", {{"text", "Done"}});
    EXPECT_NE(refused, R"({"ok":true})");
    EXPECT_FALSE(tools.take_outcome());
    tools.call("set_branches", json{{"parents", {parent("root", {"a", "b"}, {"b"})}}});
    EXPECT_EQ(outcome(tools, "finish_edit", {{"text", " Reordered "}}), R"({"ok":true})");
    Completion done = *tools.take_outcome();
    EXPECT_EQ(done.kind, Completion::Kind::finish);
    EXPECT_EQ(done.text, "Reordered");
}

}  // namespace
}  // namespace pellumbrax::tools
