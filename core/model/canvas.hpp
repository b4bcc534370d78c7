// A card's place on the canvas and its typed relations to other cards, with their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/record.hpp"

namespace pellumbrax::model {

// A card's place on the canvas. `suggested` marks a proposed place not yet confirmed.
struct Position {
    int32_t x = 0;
    int32_t y = 0;
    bool suggested = false;

    bool operator==(const Position&) const = default;
};

enum class RelationKind { flow, dependency, association };

// The sense of a relation, read from the card that holds it towards its target.
enum class Direction { forward, reverse, both, none };

// A typed link towards another card, stored once, on the card whose id sorts first byte-wise.
struct Relation {
    std::string target;
    RelationKind kind = RelationKind::flow;
    Direction direction = Direction::forward;
    std::optional<std::string> label;

    bool operator==(const Relation&) const = default;
};

constexpr auto json_describe(json::Tag<Position>) {
    return json::record<Position>("struct Position",
                                  json::field("x", &Position::x),
                                  json::field("y", &Position::y),
                                  json::field("suggested", &Position::suggested, json::skip_false));
}

constexpr auto json_describe(json::Tag<RelationKind>) {
    return json::enumeration<RelationKind>("enum RelationKind", {{"flow", RelationKind::flow},
                                                                 {"dependency", RelationKind::dependency},
                                                                 {"association", RelationKind::association}});
}

constexpr auto json_describe(json::Tag<Direction>) {
    return json::enumeration<Direction>("enum Direction", {{"forward", Direction::forward},
                                                           {"reverse", Direction::reverse},
                                                           {"both", Direction::both},
                                                           {"none", Direction::none}});
}

constexpr auto json_describe(json::Tag<Relation>) {
    return json::record<Relation>("struct Relation",
                                  json::field("target", &Relation::target),
                                  json::field("kind", &Relation::kind),
                                  json::field("direction", &Relation::direction),
                                  json::field("label", &Relation::label));
}

}  // namespace pellumbrax::model
