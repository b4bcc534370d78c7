// Builders of the small cards and maps tests read and store: a card of an id, a title and a body,
// and a map of cards rooted at the first one; every other member keeps its default.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/model/records.hpp"

namespace pellumbrax::testing {

inline model::Card card(std::string id, std::string title, std::string body) {
    model::Card c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.body = std::move(body);
    return c;
}

// Schema version 1, project id "p", the root the first card (none when there is no card).
inline model::Project map_of(std::vector<model::Card> cards, std::string title = "Map") {
    model::Project p;
    p.schemaVersion = 1;
    p.projectId = "p";
    p.title = std::move(title);
    p.rootCardId = cards.empty() ? "" : cards.front().id;
    p.cards = std::move(cards);
    return p;
}

}  // namespace pellumbrax::testing
