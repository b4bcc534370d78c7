// Which branches a research run extends and by how many levels, and how far the staged cards fill
// them: the answer the model gets after staging, and the ready cards worth validating.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/research/staging.hpp"

namespace pellumbrax::research {

using IdSet = std::set<std::string, std::less<>>;

// How far the staged cards fill a scope; used at once, never kept.
struct ResearchCoverage {
    std::vector<std::string> next_parents;  // the cards that need (more) children next
    IdSet ready;                            // staged cards accepted so far
    uint64_t pending_branches = 0;          // 0 when the scope is covered

    // The save_cards answer: {"nextParents" (first 30), "pendingBranches", "readyCards", "stagedCards"}.
    nlohmann::json status(size_t staged_count) const;
    // Copies of the ready cards in staged order, their dependencies on staged cards that are not
    // ready removed.
    std::vector<StagedCard> keep(const std::vector<StagedCard>& staged) const;
};

struct ResearchScope {
    std::vector<std::string> branches;  // the cards below which cards are added
    uint64_t depth = 1;                 // new levels allowed below each branch
    bool start = false;                 // an empty map: the branch cards themselves are staged anew
    bool wider = false;                 // one new child is enough at the first level
    bool single = false;                // the whole answer is one card

    // Measured over all branches level by level, top down. Fails with a Russian sentence for the
    // model when a card lies outside the branches, too deep, or (single) is not the one answer.
    ResearchCoverage coverage(const std::vector<StagedCard>& staged, const IdSet& completed_leaves) const;
};

}  // namespace pellumbrax::research
