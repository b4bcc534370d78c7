// Checks around the assistant's diagram edits: suggested positions, links between selected
// branches, and the blank canvas test.
#include "core/diagram/diagram_edit.hpp"

namespace pellumbrax::diagram {

namespace {

// The index of the only branch that holds id.
std::optional<size_t> branch_of(const std::vector<std::set<std::string>>& branches, const std::string& id) {
    std::optional<size_t> found;
    for (size_t i = 0; i < branches.size(); ++i) {
        if (!branches[i].contains(id)) continue;
        if (found) return std::nullopt;
        found = i;
    }
    return found;
}

}  // namespace

void DiagramEdit::suggest_positions(const Project& project) {
    for (auto& edit : cards) {
        if (!edit.position) continue;
        const model::Card* card = project.card(edit.id);
        // A place the user confirmed stays confirmed; anything else is only a proposal.
        edit.position->suggested = card && card->position ? card->position->suggested : true;
    }
}

void DiagramEdit::check_branch_links(const std::vector<std::set<std::string>>& branches) const {
    if (!cards.empty() || !positions.empty() || !expectedPositions.empty() || !removeIds.empty() || openCanvas ||
        relations.empty())
        throw Error("This request can only add relationships between the selected branches");
    for (const auto& r : relations) {
        const auto from = branch_of(branches, r.fromId);
        const auto to = branch_of(branches, r.toId);
        if (!from || !to || *from == *to || !r.kind)
            throw Error("Choose two cards that belong to different selected branches");
    }
}

bool is_blank_canvas(const Project& project) {
    if (project.cards.size() != 1) return false;
    const model::Card& only = project.cards.front();
    return only.id == project.rootCardId && only.position && !only.edited && only.body.empty();
}

}  // namespace pellumbrax::diagram
