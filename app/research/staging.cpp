#include "app/research/staging.hpp"

#include <algorithm>

#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::research {
namespace {

// The card keys, read by the card reader itself.
struct CardDraft {
    std::vector<model::Card> cards;
};

constexpr auto json_describe(json::Tag<CardDraft>) {
    return json::record<CardDraft>("struct Draft", json::field("cards", &CardDraft::cards)).deny_unknown();
}

// The placement keys of the same objects; the card keys are skipped here.
struct Placement {
    std::optional<std::string> parentId;
    std::optional<std::string> parentMention;
    std::optional<uint64_t> step;
};

constexpr auto json_describe(json::Tag<Placement>) {
    return json::record<Placement>("struct StagedCard", json::field("parentId", &Placement::parentId),
                                   json::field("parentMention", &Placement::parentMention),
                                   json::field("step", &Placement::step));
}

struct PlacementDraft {
    std::vector<Placement> cards;
};

constexpr auto json_describe(json::Tag<PlacementDraft>) {
    return json::record<PlacementDraft>("struct Draft", json::field("cards", &PlacementDraft::cards)).deny_unknown();
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The identifier rule of the document: 1 to 96 ASCII bytes, a letter or digit first.
bool well_formed_id(std::string_view id) {
    if (id.empty() || id.size() > 96 || !ascii_alnum(id[0])) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

std::vector<StagedCard> read_draft(std::string_view text) {
    CardDraft cards = json::from_text<CardDraft>(text);
    const PlacementDraft placements = json::from_text<PlacementDraft>(text);
    std::vector<StagedCard> out;
    out.reserve(cards.cards.size());
    for (size_t i = 0; i < cards.cards.size(); ++i) {
        const Placement& placement = placements.cards.at(i);
        out.push_back({std::move(cards.cards[i]), placement.parentId, placement.parentMention, placement.step});
    }
    return out;
}

void save_cards(std::vector<StagedCard>& staged, const std::vector<StagedCard>& batch,
                const std::set<std::string, std::less<>>& taken_ids, bool single) {
    std::set<std::string, std::less<>> ids;
    for (const StagedCard& staged_card : batch) ids.insert(staged_card.card.id);
    if (batch.empty() || ids.size() < batch.size()) throw Error(std::string(prompts::text("research_distinct_ids")));
    for (const std::string& id : ids) {
        if (taken_ids.contains(id)) throw Error(prompts::render("research_fresh_id", {{"id", id}}));
        if (!well_formed_id(id)) throw Error("Invalid card ID: " + id);
    }
    if (single) {
        staged = batch;
        return;
    }
    for (const StagedCard& card : batch) {
        const auto same = std::find_if(staged.begin(), staged.end(),
                                       [&](const StagedCard& kept) { return kept.card.id == card.card.id; });
        if (same != staged.end()) {
            *same = card;
        } else {
            staged.push_back(card);
        }
    }
}

}  // namespace pellumbrax::research
