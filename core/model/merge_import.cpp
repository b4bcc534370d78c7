// Importing a document again over a stored version: the user's edited cards and question cards
// survive in their stored form, together with the stored cards they need and the import lacks.
#include <deque>
#include <set>
#include <string>

#include "core/model/card_links.hpp"
#include "core/model/records.hpp"

namespace pellumbrax::model {

Project Project::merge_import(const Project& stored) && {
    Project merged = std::move(*this);
    std::deque<const Card*> queue;
    for (const auto& card : stored.cards)
        if (card.edited || card.origin) queue.push_back(&card);
    std::set<std::string, std::less<>> handled;
    while (!queue.empty()) {
        const Card& card = *queue.front();
        queue.pop_front();
        if (!handled.insert(card.id).second) continue;
        merged.replace_card(card);
        // An incoming card of the same id wins over the stored one; only missing ones come along.
        for (const auto& id : references(card)) {
            if (merged.card(id)) continue;
            if (const Card* needed = stored.card(id)) queue.push_back(needed);
        }
    }
    merged.validate();
    return merged;
}

}  // namespace pellumbrax::model
