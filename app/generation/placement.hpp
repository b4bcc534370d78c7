// Placing a topic draft on the map: model cards made into map cards, nested layers built into
// cards with explicit children, the card the new cards hang under for each direction, and the
// new cards linked from their parent's body. Works on the project in memory; the caller saves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/generation/topic.hpp"
#include "core/model/records.hpp"
#include "core/model/study_graph.hpp"

namespace pellumbrax::app::topic {

// Icon key -> label; only the keys matter here.
using Icons = std::map<std::string, std::string, std::less<>>;

// A card's direct children as the study graph walks them, without the card itself.
std::vector<std::string> current_children(const model::StudyGraph& graph, std::string_view id);

// "topic-" and the 32 hexadecimal digits of a fresh random UUID.
std::string new_card_id();

// The card the draft describes: trimmed texts, the summary as its body (escaped unless
// `keep_markdown`), a known icon only, an explicit empty children list. Never fails.
model::Card draft_card(std::string id, DraftCard draft, const Icons& icons, bool keep_markdown);

// Appends the cards to the parent's children (and, when ordered, its sequence) and links them
// from its body under "Подробнее" / "Read more".
void attach_cards(model::Card& parent, const std::vector<model::Card>& cards, bool ordered, bool english);

// The cards of one layer, repeated titles (by `titles`, lower case) dropped with their subtrees;
// every deeper layer's cards are appended to `descendants`, deepest first, subtree by subtree.
std::vector<model::Card> build_branch(std::vector<DraftCard> layer, std::set<std::string>& titles,
                                      std::uint64_t remaining_depth, const Icons& icons, bool english,
                                      std::vector<model::Card>& descendants);

// The card one level up that lists `card` among its direct children.
const model::Card& wider_parent(const model::Project& project, const model::StudyGraph& graph,
                                const model::Card& card);

// The card the new cards hang under for this direction.
const model::Card& container(const model::Project& project, const model::StudyGraph& graph, std::string_view card_id,
                             Direction direction);

struct Placement {
    std::string focus;  // the card the interface shows next
    std::uint64_t added = 0;
};

// Puts the draft into the project for the input's card, direction, depth and language. On an
// error the project may be half changed and must be dropped.
Placement apply_draft(model::Project& project, const TopicInput& input, Draft draft, const Icons& icons);

}  // namespace pellumbrax::app::topic
