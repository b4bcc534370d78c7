// Building the card index of the reading tools, reusing the parse of every unchanged body.
#include "app/map_assistant/tools/card_index.hpp"

#include "core/model/card_links.hpp"

namespace pellumbrax::tools {

namespace {

template <class T>
const std::vector<T>& entry(const std::map<std::string, std::vector<T>, std::less<>>& map, std::string_view id) {
    static const std::vector<T> none;
    const auto it = map.find(id);
    return it == map.end() ? none : it->second;
}

}  // namespace

void CardIndex::update(const model::Project& project, uint64_t revision) {
    if (revision_ == revision) return;
    revision_.reset();

    // A card read before with the same body and children, under the same id, is not parsed again.
    std::map<std::string, Parsed, std::less<>> parsed;
    std::vector<std::vector<std::string>> branches;
    links_.clear();
    links_.reserve(project.cards.size());
    branches.reserve(project.cards.size());
    auto same = [](const Parsed& p, const model::Card& c) { return p.body == c.body && p.children == c.children; };
    for (const model::Card& card : project.cards) {
        const Parsed* read = nullptr;
        if (auto again = parsed.find(card.id); again != parsed.end() && same(again->second, card)) {
            read = &again->second;
        } else if (auto kept = parsed_.find(card.id); kept != parsed_.end() && same(kept->second, card)) {
            read = &parsed.insert_or_assign(card.id, std::move(kept->second)).first->second;
            parsed_.erase(kept);
        } else {
            Parsed fresh{card.body, card.children, model::links(card), model::branch_links(card)};
            read = &parsed.insert_or_assign(card.id, std::move(fresh)).first->second;
        }
        links_.push_back(read->links);
        branches.push_back(read->branch);
    }
    parsed_ = std::move(parsed);

    graph_.emplace(project, true, std::move(branches));

    positions_.clear();
    parents_.clear();
    incoming_.clear();
    for (size_t i = 0; i < project.cards.size(); ++i) {
        const model::Card& card = project.cards[i];
        positions_.try_emplace(card.id, i);
        for (const std::string& child : graph_->children(card.id)) {
            auto& list = parents_[child];
            if (list.empty() || list.back() != i) list.push_back(i);
        }
        for (size_t r = 0; r < card.relations.size(); ++r) {
            auto& list = incoming_[card.relations[r].target];
            if (list.empty() || list.back().first != i) list.emplace_back(i, r);
        }
    }
    revision_ = revision;
}

std::optional<size_t> CardIndex::position(std::string_view id) const {
    const auto it = positions_.find(id);
    return it == positions_.end() ? std::nullopt : std::optional<size_t>(it->second);
}

const std::vector<size_t>& CardIndex::parents(std::string_view id) const { return entry(parents_, id); }

const std::vector<std::pair<size_t, size_t>>& CardIndex::incoming(std::string_view id) const {
    return entry(incoming_, id);
}

}  // namespace pellumbrax::tools
