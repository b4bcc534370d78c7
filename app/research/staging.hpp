// The cards the research model proposes: read from save_cards calls and staged in the run until
// the whole set is validated and merged.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/records.hpp"

namespace pellumbrax::research {

// A proposed card: a card with its placement under a parent.
struct StagedCard {
    model::Card card;
    std::optional<std::string> parentId;
    std::optional<std::string> parentMention;
    std::optional<uint64_t> step;
    bool operator==(const StagedCard&) const = default;
};

// The arguments of a save_cards call: {"cards": [...]}. Each card is read as a stored card is
// (unknown card keys ignored) plus parentId, parentMention and step; any key beside "cards", a
// repeated key, a missing required key or a wrong type fails with the reader's message.
std::vector<StagedCard> read_draft(std::string_view text);

// Checks the batch (distinct ids, none taken, each well formed) and stages it: a card replaces the
// staged card with its id in place, any other is appended; a single-card run keeps only the
// batch. A failure, meant for the model, stages nothing.
void save_cards(std::vector<StagedCard>& staged, const std::vector<StagedCard>& batch,
                const std::set<std::string, std::less<>>& taken_ids, bool single);

}  // namespace pellumbrax::research
