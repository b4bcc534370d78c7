// Card links: Markdown links whose destination is "card:" and a card id, where they stand in a
// body, and every card id a card names by any means.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/model/records.hpp"

namespace pellumbrax::model {

// One card link of a body: the linked id and the byte range [start, end) of the whole link.
struct LinkSpan {
    std::string id;
    size_t start = 0;
    size_t end = 0;

    bool operator==(const LinkSpan&) const = default;
};

// The link id of a destination ("card:" in lower case, then one or more ASCII letters, digits,
// '.', '_' or '-'), or nothing. The result views into `destination`.
std::optional<std::string_view> card_target(std::string_view destination);

// Calls f(const LinkSpan&) for each card link of a Markdown text in document order, until f
// returns false. Links inside an image's description are not card links. Returns whether it
// went through to the end.
template <class F>
bool for_each_card_link(std::string_view text, F&& f);

std::vector<LinkSpan> card_link_spans(std::string_view text);
// The ids of card_link_spans, in order, duplicates kept.
std::vector<std::string> card_links(std::string_view text);
// Whether the text holds a card link to `id`.
bool links_to(std::string_view text, std::string_view id);

// card_links of the card's body.
std::vector<std::string> links(const Card& card);

// Every id the card names, in this order: body links, explicit children, dependsOn, relation
// targets, the question's parent. Nothing is merged: an id named twice occurs twice.
std::vector<std::string> references(const Card& card);
// Whether any reference of the card equals `id` (stops at the first match).
bool refers_to(const Card& card, std::string_view id);

// The card's branch: its explicit children when present (even empty), else its body links
// (repeats kept).
std::vector<std::string> branch_links(const Card& card);
// The same branch as an explicit child list would hold it: a body's repeated link counts once,
// at its first place.
std::vector<std::string> branch_children(const Card& card);

namespace detail {
// Parses the text and reports card links as for_each_card_link does, through a plain callback.
bool visit_card_links(std::string_view text, bool (*f)(void*, const LinkSpan&), void* context);
}  // namespace detail

template <class F>
bool for_each_card_link(std::string_view text, F&& f) {
    return detail::visit_card_links(
        text, [](void* context, const LinkSpan& span) -> bool { return (*static_cast<std::remove_reference_t<F>*>(context))(span); },
        &f);
}

}  // namespace pellumbrax::model
