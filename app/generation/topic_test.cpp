// Topic study's input, the model's drafts and the "quorvane_topic" schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/generation/topic.hpp"
#include "core/diagram/layer_icons.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app::topic {
namespace {

namespace json = pellumbrax::json;

TEST(TopicInput, ReadsDefaultsAndRefusesBadValues) {
    const TopicInput least = json::from_value<TopicInput>(nlohmann::json{{"cardId", "c"}, {"direction", "wider"}});
    EXPECT_EQ(least.cardId, "c");
    EXPECT_FALSE(least.question.has_value());
    EXPECT_EQ(least.selection, "");
    EXPECT_EQ(least.direction, Direction::wider);
    EXPECT_EQ(least.depth, 1u);
    EXPECT_FALSE(least.deepResearch);
    EXPECT_EQ(least.language, Language::ru);

    const TopicInput full = json::from_text<TopicInput>(
        R"({"cardId":"c","question":null,"selection":" s ","direction":"auto","depth":11,"deepResearch":true,
            "language":"en","extra":1})");
    EXPECT_FALSE(full.question.has_value());
    EXPECT_EQ(full.selection, " s ");
    EXPECT_EQ(full.direction, Direction::auto_);
    EXPECT_EQ(full.depth, 11u);  // the run checks the range
    EXPECT_EQ(full.language, Language::en);

    const TopicInput listed = json::from_text<TopicInput>(R"(["c", "Why?", "", "start"])");
    EXPECT_EQ(listed.question, "Why?");
    EXPECT_EQ(listed.direction, Direction::start);
    EXPECT_EQ(listed.depth, 1u);

    for (const char* bad : {R"({"cardId":"c"})", R"({"direction":"deeper"})",
                            R"({"cardId":"c","direction":"Deeper"})", R"({"cardId":"c","direction":"up"})",
                            R"({"cardId":"c","direction":"deeper","depth":2.5})",
                            R"({"cardId":"c","direction":"deeper","depth":-1})",
                            R"({"cardId":"c","direction":"deeper","selection":null})",
                            R"({"cardId":"c","cardId":"d","direction":"deeper"})"})
        EXPECT_THROW(json::from_text<TopicInput>(bad), Error) << bad;
}

TEST(TopicDrafts, ParseWholeAnswersOnly) {
    const Draft d = parse_draft(
        R"( {"cards":[{"title":"T","summary":"S","layerTitle":"L","layerIcon":"x","id":"ignored",
            "children":{"cards":[{"title":"C","summary":"","layerTitle":"","layerIcon":"y","children":null}],
            "ordered":true}}],"ordered":false,"overview":null} )");
    ASSERT_EQ(d.cards.size(), 1u);
    ASSERT_TRUE(d.cards[0].children.has_value());
    EXPECT_TRUE(d.cards[0].children->ordered);
    EXPECT_FALSE(d.cards[0].children->cards[0].children.has_value());
    EXPECT_FALSE(d.overview.has_value());
    EXPECT_FALSE(d.direction.has_value());

    for (const char* bad : {R"({"cards":[],"ordered":false} x)",
                            R"({"cards":[{"title":"T","summary":"S","layerTitle":"L"}],"ordered":false})",
                            R"({"cards":[{"title":"T","summary":"S","layerTitle":"L","layerIcon":null}],"ordered":false})",
                            R"({"cards":[]})"})
        EXPECT_THROW(parse_draft(bad), Error) << bad;

    const char* one = R"({"card":{"title":"T","summary":"S","layerTitle":"L","layerIcon":"x"},"direction":"wider"})";
    const Draft started = to_draft(parse_single_card_draft(one), Direction::start);
    ASSERT_TRUE(started.overview.has_value());
    EXPECT_TRUE(started.cards.empty());
    const Draft beside = to_draft(parse_single_card_draft(one), Direction::wider);
    EXPECT_FALSE(beside.overview.has_value());
    ASSERT_EQ(beside.cards.size(), 1u);
    EXPECT_EQ(beside.direction, Direction::wider);
    EXPECT_FALSE(beside.ordered);
}

TEST(TopicSchema, BothFormsWithAndWithoutTheDirection) {
    const nlohmann::json icons = {{"enum", diagram::layer_icon_keys()}, {"type", "string"}};
    const nlohmann::json text = {{"type", "string"}};
    const nlohmann::json card = {
        {"additionalProperties", false},
        {"properties", {{"layerIcon", icons}, {"layerTitle", text}, {"summary", text}, {"title", text}}},
        {"required", {"title", "summary", "layerTitle", "layerIcon"}},
        {"type", "object"}};

    const std::string single = topic_schema(false, std::nullopt);
    EXPECT_EQ(single, json::dump(nlohmann::json{{"additionalProperties", false},
                                                {"properties", {{"card", card}}},
                                                {"required", {"card"}},
                                                {"type", "object"}}));
    EXPECT_EQ(single.find("direction"), std::string::npos);

    const std::string tree = topic_schema(true, std::nullopt);
    EXPECT_EQ(tree.rfind(R"({"$defs":{"branch":{"additionalProperties":false,"properties":{"cards":{"items":{"$ref":"#/$defs/card"},"type":"array"},"ordered":{"type":"boolean"}},"required":["cards","ordered"],"type":"object"},"card":)", 0),
              0u)
        << tree;
    const nlohmann::json parsed = json::parse(tree);
    EXPECT_EQ(parsed["$defs"]["card"]["required"],
              (nlohmann::json{"title", "summary", "layerTitle", "layerIcon", "children"}));
    EXPECT_EQ(parsed["$defs"]["card"]["properties"]["children"],
              (nlohmann::json{{"anyOf", {{{"$ref", "#/$defs/branch"}}, {{"type", "null"}}}}}));
    EXPECT_EQ(parsed["required"], (nlohmann::json{"overview", "cards", "ordered"}));
    EXPECT_EQ(parsed["properties"]["overview"],
              (nlohmann::json{{"anyOf", {{{"$ref", "#/$defs/card"}}, {{"type", "null"}}}}}));
    EXPECT_EQ(tree.find("direction"), std::string::npos);

    const nlohmann::json chosen = json::parse(topic_schema(true, std::vector{Direction::deeper, Direction::wider}));
    EXPECT_EQ(chosen["required"].back(), "direction");
    EXPECT_EQ(chosen["properties"]["direction"], (nlohmann::json{{"enum", {"deeper", "wider"}}, {"type", "string"}}));
    const nlohmann::json only = json::parse(topic_schema(false, std::vector{Direction::deeper}));
    EXPECT_EQ(only["required"], (nlohmann::json{"card", "direction"}));
    EXPECT_EQ(only["properties"]["direction"]["enum"], (nlohmann::json{"deeper"}));
}

TEST(TopicResult, WritesEveryKeyInOrder) {
    TopicResult result;
    result.project.project.schemaVersion = 1;
    result.cardId = "c";
    const std::string text = json::to_text(result);
    const auto at = [&](std::string_view key) { return text.find("\"" + std::string(key) + "\":"); };
    EXPECT_NE(text.find(R"("expansionError":null)"), std::string::npos) << text;
    EXPECT_LT(at("project"), at("cardId"));
    EXPECT_LT(at("cardId"), at("added"));
    EXPECT_LT(at("added"), at("webSearchUnavailable"));
    EXPECT_LT(at("webSearchUnavailable"), at("expansionError"));
    EXPECT_LT(at("expansionError"), at("pendingBranches"));
}

}  // namespace
}  // namespace pellumbrax::app::topic
