// Linking new child cards from their parent's body (inline where the prose names them, else in a
// related-cards block such as "Подробнее — [A](card:a) · [B](card:b)"), dissolving such blocks
// into the prose later, and re-keying dependency hashes after these link-only edits.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/records.hpp"

namespace pellumbrax::study_links {

// One child to link, borrowed for one call: `phrase` is tried inline first, then `label`; a child
// found nowhere gets an item in the block, with `label` as plain text.
struct ChildLink {
    std::string_view id;
    std::string_view label;
    std::optional<std::string_view> phrase;
};

inline constexpr std::string_view ITEM_SEPARATOR = " \u00B7 ";

// The lead-ins of related-cards blocks, in the order they are searched for.
inline constexpr std::array<std::string_view, 6> LEAD_INS = {
    "Подробнее — ",
    "Read more — ",
    "Связанные карточки\n\n",
    "Related cards\n\n",
    "Связанные карточки — ",
    "Related cards — ",
};

// Links every child from the parent's body: existing blocks are relocated first, children the
// prose names are linked in place, the rest go into one block "{lead_in} — {items}" at the end
// (at the start when the end would not read as links). Throws Error "Не удалось связать новые
// карточки с «{title}»" when the body then misses a child or a link it had; the body keeps the
// changes made.
void link_children_with_label(model::Card& parent, const std::vector<ChildLink>& children, std::string_view lead_in);

// Moves the links of the body's related-cards blocks into the prose where it names their cards;
// the new body when at least one block changed, else nothing.
std::optional<std::string> relocate_fallback_links(std::string_view body);

// Relocates the blocks of every card and re-keys the dependency hashes of the changed cards.
// Cheap for bodies without a block: only a scan for a lead-in at the start of a paragraph.
void relocate_saved_links(model::Project& project);

// Re-keys, in every card's dependencyHashes, the entries that held the content hash of an earlier
// version (in `before`) of a card whose body has since changed, to that card's current hash.
// Entries already stale stay as they are.
void update_link_only_hashes(const std::map<std::string, const model::Card*>& before, model::Project& project);

// The same, from any range of earlier cards (the last of equal ids counts).
template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, const model::Card&>
void update_link_only_hashes(R&& before, model::Project& project) {
    std::map<std::string, const model::Card*> by_id;
    for (const model::Card& card : before) by_id.insert_or_assign(card.id, &card);
    update_link_only_hashes(by_id, project);
}

inline void update_link_only_hashes(const std::optional<model::Card>& before, model::Project& project) {
    std::map<std::string, const model::Card*> by_id;
    if (before) by_id.emplace(before->id, &*before);
    update_link_only_hashes(by_id, project);
}

}  // namespace pellumbrax::study_links
