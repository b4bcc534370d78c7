// Topic study's shapes: the study input with its placement direction, the drafts the model
// answers with, the strict schema "quorvane_topic" that tells the model that shape, and the
// result handed back to the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/language.hpp"
#include "core/store/stored_project.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::app::topic {

// Where the new cards go: under the root as the topic's overview, under the anchor, beside it,
// or where the model chooses.
enum class Direction { start, deeper, wider, auto_ };

constexpr auto json_describe(json::Tag<Direction>) {
    return json::enumeration<Direction>("enum Direction", {{"start", Direction::start},
                                                           {"deeper", Direction::deeper},
                                                           {"wider", Direction::wider},
                                                           {"auto", Direction::auto_}});
}

std::string_view direction_name(Direction direction);

// The input of a topic study; texts as given, checked and trimmed by the run.
struct TopicInput {
    std::string cardId;
    std::optional<std::string> question;
    std::string selection;
    Direction direction = Direction::deeper;
    std::uint64_t depth = 1;
    bool deepResearch = false;
    Language language = Language::ru;
};

constexpr auto json_describe(json::Tag<TopicInput>) {
    return json::record<TopicInput>(
        "struct TopicInput", json::field("cardId", &TopicInput::cardId),
        json::field("question", &TopicInput::question),
        json::field("selection", &TopicInput::selection, json::defaulted),
        json::field("direction", &TopicInput::direction),
        json::field("depth", &TopicInput::depth, json::defaulted),
        json::field("deepResearch", &TopicInput::deepResearch, json::defaulted),
        json::field("language", &TopicInput::language, json::defaulted));
}

struct DraftCard;

// One further layer under a draft card.
struct DraftBranch {
    std::vector<DraftCard> cards;
    bool ordered = false;

    bool operator==(const DraftBranch&) const;
};

// One card as the model writes it; the summary becomes the body.
struct DraftCard {
    std::string title;
    std::string summary;
    std::string layerTitle;
    std::string layerIcon;
    std::optional<DraftBranch> children;

    bool operator==(const DraftCard&) const = default;
};

inline bool DraftBranch::operator==(const DraftBranch& other) const {
    return cards == other.cards && ordered == other.ordered;
}

// The multi-level answer; `overview` only for "start", `direction` only read for "auto".
struct Draft {
    std::optional<DraftCard> overview;
    std::vector<DraftCard> cards;
    bool ordered = false;
    std::optional<Direction> direction;

    bool operator==(const Draft&) const = default;
};

// The one-card answer.
struct SingleCardDraft {
    DraftCard card;
    std::optional<Direction> direction;
};

constexpr auto json_describe(json::Tag<DraftBranch>) {
    return json::record<DraftBranch>("struct DraftBranch", json::field("cards", &DraftBranch::cards),
                                     json::field("ordered", &DraftBranch::ordered));
}

constexpr auto json_describe(json::Tag<DraftCard>) {
    return json::record<DraftCard>("struct DraftCard", json::field("title", &DraftCard::title),
                                   json::field("summary", &DraftCard::summary),
                                   json::field("layerTitle", &DraftCard::layerTitle),
                                   json::field("layerIcon", &DraftCard::layerIcon),
                                   json::field("children", &DraftCard::children));
}

constexpr auto json_describe(json::Tag<Draft>) {
    return json::record<Draft>("struct Draft", json::field("overview", &Draft::overview),
                               json::field("cards", &Draft::cards), json::field("ordered", &Draft::ordered),
                               json::field("direction", &Draft::direction));
}

constexpr auto json_describe(json::Tag<SingleCardDraft>) {
    return json::record<SingleCardDraft>("struct SingleCardDraft", json::field("card", &SingleCardDraft::card),
                                         json::field("direction", &SingleCardDraft::direction));
}

// The model's answers, read over the whole text; the reader's error on anything else.
Draft parse_draft(std::string_view text);
SingleCardDraft parse_single_card_draft(std::string_view text);

// The single card as a draft: the overview for "start", else the one card of the first layer.
Draft to_draft(SingleCardDraft single, Direction input_direction);

// The schema "quorvane_topic", compact with byte-ordered keys: one card answering the whole
// question, or a tree of layers. `offered` (for "auto" only) adds the required "direction" with
// these choices.
std::string topic_schema(bool multi_level, const std::optional<std::vector<Direction>>& offered);

struct TopicResult {
    store::StoredProject project;
    std::string cardId;
    std::uint64_t added = 0;
    bool webSearchUnavailable = false;
    std::optional<std::string> expansionError;
    std::uint64_t pendingBranches = 0;
};

constexpr auto json_describe(json::Tag<TopicResult>) {
    return json::record<TopicResult>(
        "struct TopicResult", json::field("project", &TopicResult::project),
        json::field("cardId", &TopicResult::cardId), json::field("added", &TopicResult::added),
        json::field("webSearchUnavailable", &TopicResult::webSearchUnavailable),
        json::field("expansionError", &TopicResult::expansionError, json::write_null),
        json::field("pendingBranches", &TopicResult::pendingBranches));
}

}  // namespace pellumbrax::app::topic
