// Topic study's drafts and the "quorvane_topic" schema.
#include "app/generation/topic.hpp"

#include <nlohmann/json.hpp>

#include "app/generation/context.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app::topic {
namespace {

using Json = nlohmann::json;

Json strict_object(Json properties, Json required) {
    return {{"additionalProperties", false},
            {"properties", std::move(properties)},
            {"required", std::move(required)},
            {"type", "object"}};
}

Json card_schema() {
    const Json text = {{"type", "string"}};
    return strict_object({{"layerIcon", generation::layer_icon_field()},
                          {"layerTitle", text},
                          {"summary", text},
                          {"title", text}},
                         Json::array({"title", "summary", "layerTitle", "layerIcon"}));
}

Json ref_or_null(std::string_view target) {
    return {{"anyOf", Json::array({{{"$ref", target}}, {{"type", "null"}}})}};
}

}  // namespace

std::string_view direction_name(Direction direction) {
    switch (direction) {
        case Direction::start: return "start";
        case Direction::deeper: return "deeper";
        case Direction::wider: return "wider";
        case Direction::auto_: return "auto";
    }
    return "auto";
}

Draft parse_draft(std::string_view text) { return json::from_text<Draft>(text); }

SingleCardDraft parse_single_card_draft(std::string_view text) { return json::from_text<SingleCardDraft>(text); }

Draft to_draft(SingleCardDraft single, Direction input_direction) {
    Draft draft;
    if (input_direction == Direction::start)
        draft.overview = std::move(single.card);
    else
        draft.cards.push_back(std::move(single.card));
    draft.direction = single.direction;
    return draft;
}

std::string topic_schema(bool multi_level, const std::optional<std::vector<Direction>>& offered) {
    Json schema;
    if (multi_level) {
        Json card = card_schema();
        card["required"].push_back("children");
        card["properties"]["children"] = ref_or_null("#/$defs/branch");
        const Json cards = {{"items", {{"$ref", "#/$defs/card"}}}, {"type", "array"}};
        const Json branch =
            strict_object({{"cards", cards}, {"ordered", {{"type", "boolean"}}}}, Json::array({"cards", "ordered"}));
        schema = strict_object(
            {{"cards", cards}, {"ordered", {{"type", "boolean"}}}, {"overview", ref_or_null("#/$defs/card")}},
            Json::array({"overview", "cards", "ordered"}));
        schema["$defs"] = {{"branch", branch}, {"card", std::move(card)}};
    } else {
        schema = strict_object({{"card", card_schema()}}, Json::array({"card"}));
    }
    if (offered) {
        Json names = Json::array();
        for (const Direction direction : *offered) names.push_back(direction_name(direction));
        schema["required"].push_back("direction");
        schema["properties"]["direction"] = {{"enum", std::move(names)}, {"type", "string"}};
    }
    return json::dump(schema);
}

}  // namespace pellumbrax::app::topic
