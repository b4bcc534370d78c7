// Card links found with the CommonMark parser: its link events carry the whole link's range and
// the decoded destination.
#include "core/model/card_links.hpp"

#include <algorithm>

#include "platform/markdown/markdown.hpp"

namespace pellumbrax::model {

namespace {

bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::optional<std::string_view> card_target(std::string_view destination) {
    constexpr std::string_view prefix = "card:";
    if (destination.size() <= prefix.size() || destination.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view id = destination.substr(prefix.size());
    for (const char c : id)
        if (!is_id_byte(c)) return std::nullopt;
    return id;
}

namespace detail {

bool visit_card_links(std::string_view text, bool (*f)(void*, const LinkSpan&), void* context) {
    const auto events = markdown::parse(text);
    int images = 0;  // open image descriptions: links inside them are only text
    LinkSpan span;
    for (const auto& e : events) {
        if (e.tag == markdown::Tag::Image) {
            if (e.kind == markdown::Kind::Start) ++images;
            else if (e.kind == markdown::Kind::End) --images;
            continue;
        }
        if (e.kind != markdown::Kind::Start || e.tag != markdown::Tag::Link || images > 0) continue;
        const auto id = card_target(e.destination);
        if (!id) continue;
        span.id.assign(*id);
        span.start = e.start;
        span.end = e.end;
        if (!f(context, span)) return false;
    }
    return true;
}

}  // namespace detail

std::vector<LinkSpan> card_link_spans(std::string_view text) {
    std::vector<LinkSpan> out;
    for_each_card_link(text, [&](const LinkSpan& s) {
        out.push_back(s);
        return true;
    });
    return out;
}

std::vector<std::string> card_links(std::string_view text) {
    std::vector<std::string> out;
    for_each_card_link(text, [&](const LinkSpan& s) {
        out.push_back(s.id);
        return true;
    });
    return out;
}

bool links_to(std::string_view text, std::string_view id) {
    return !for_each_card_link(text, [&](const LinkSpan& s) { return s.id != id; });
}

std::vector<std::string> links(const Card& card) { return card_links(card.body); }

std::vector<std::string> references(const Card& card) {
    std::vector<std::string> out = card_links(card.body);
    if (card.children) out.insert(out.end(), card.children->begin(), card.children->end());
    out.insert(out.end(), card.dependsOn.begin(), card.dependsOn.end());
    for (const auto& r : card.relations) out.push_back(r.target);
    if (card.origin) out.push_back(card.origin->parentId);
    return out;
}

bool refers_to(const Card& card, std::string_view id) {
    // Cheap fields first: only the body needs parsing.
    if (card.children)
        for (const auto& c : *card.children)
            if (c == id) return true;
    for (const auto& d : card.dependsOn)
        if (d == id) return true;
    for (const auto& r : card.relations)
        if (r.target == id) return true;
    if (card.origin && card.origin->parentId == id) return true;
    return links_to(card.body, id);
}

std::vector<std::string> branch_links(const Card& card) {
    if (card.children) return *card.children;
    return card_links(card.body);
}

std::vector<std::string> branch_children(const Card& card) {
    if (card.children) return *card.children;
    // A body may link a card twice; a child list names each child once.
    std::vector<std::string> out;
    for (std::string& id : card_links(card.body))
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    return out;
}

}  // namespace pellumbrax::model
