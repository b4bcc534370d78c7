// What the card reading tools derive from the working copy, kept for the turn: the study graph,
// who lists and who relates to each card, and each card's body links. Reading calls of a turn
// far outnumber its edits, so the index is rebuilt only after a call that may have changed the
// working copy, and then a card whose body is unchanged is not parsed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/records.hpp"
#include "core/model/study_graph.hpp"

namespace pellumbrax::tools {

class CardIndex {
public:
    // Brings the index up to the project as it stands at `revision` (the working copy's count of
    // calls that may have changed it). Nothing is done when the revision is the one last built.
    void update(const model::Project& project, uint64_t revision);

    // The study graph with the question cards keeping their own entries.
    const model::StudyGraph& graph() const { return *graph_; }
    // The stored position of the first card with that id (as Project::card finds it).
    std::optional<size_t> position(std::string_view id) const;
    // The positions, in stored order, of the cards whose study-graph children include the id;
    // each card once.
    const std::vector<size_t>& parents(std::string_view id) const;
    // (card position, relation position) of the first relation of each card that targets the id.
    const std::vector<std::pair<size_t, size_t>>& incoming(std::string_view id) const;
    // The card links of the body of the card at that position (Card::links).
    const std::vector<std::string>& links(size_t position) const { return links_[position]; }

private:
    // What was read of a card with this body and these children.
    struct Parsed {
        std::string body;
        std::optional<std::vector<std::string>> children;
        std::vector<std::string> links;   // Card::links
        std::vector<std::string> branch;  // branch_links
    };

    std::optional<uint64_t> revision_;
    std::optional<model::StudyGraph> graph_;
    std::map<std::string, Parsed, std::less<>> parsed_;  // by card id, the card last read
    std::vector<std::vector<std::string>> links_;  // by stored position
    std::map<std::string, size_t, std::less<>> positions_;
    std::map<std::string, std::vector<size_t>, std::less<>> parents_;
    std::map<std::string, std::vector<std::pair<size_t, size_t>>, std::less<>> incoming_;
};

}  // namespace pellumbrax::tools
