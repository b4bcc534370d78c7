// Related-cards blocks. A block is its own paragraph: a lead-in, then card links joined by " · ",
// nothing else. Relocation moves each item to a place in the prose that names its card, never
// changing the set of cards the body links to; what finds no place stays in a shortened block.
#include "core/study_links/related_cards.hpp"

#include <cstring>
#include <set>

#include "core/model/card_links.hpp"
#include "core/study_links/insert_link.hpp"
#include "platform/error/error.hpp"
#include "platform/markdown/markdown.hpp"

namespace pellumbrax::study_links {

namespace {

std::set<std::string, std::less<>> linked_ids(std::string_view text) {
    std::set<std::string, std::less<>> out;
    model::for_each_card_link(text, [&](const model::LinkSpan& s) {
        out.insert(s.id);
        return true;
    });
    return out;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ITEM_SEPARATOR;
        out += items[i];
    }
    return out;
}

// A block starts the body or follows a blank line.
bool starts_paragraph(std::string_view body, size_t pos) {
    return pos == 0 || (pos >= 2 && body[pos - 1] == '\n' && body[pos - 2] == '\n');
}

// Whether some lead-in begins the body or a paragraph: the one test a body without blocks meets.
bool may_hold_block(std::string_view body) {
    auto lead_in_at = [&](size_t pos) {
        const char c = body.size() > pos ? body[pos] : '\0';
        if (c != 'R' && c != '\xD0') return false;  // "R…" or the first byte of "П…" / "С…"
        for (const auto lead_in : LEAD_INS)
            if (body.substr(pos, lead_in.size()) == lead_in) return true;
        return false;
    };
    if (lead_in_at(0)) return true;
    const char* const data = body.data();
    const size_t size = body.size();
    for (size_t pos = 0; pos + 1 < size;) {
        const void* found = std::memchr(data + pos, '\n', size - pos - 1);
        if (!found) return false;
        const size_t at = static_cast<size_t>(static_cast<const char*>(found) - data);
        if (data[at + 1] == '\n' && lead_in_at(at + 2)) return true;
        pos = at + 1;
    }
    return false;
}

// The plain text of a link's text: its text and inline-code contents, markup dropped.
std::string item_text(std::string_view source) {
    std::string out;
    for (const auto& e : markdown::parse(source))
        if (e.kind == markdown::Kind::Text || e.kind == markdown::Kind::Code) out += e.text;
    return out;
}

// Whether the text links to `id` from outside `block`.
bool linked_outside(std::string_view text, std::string_view id, const Range& block) {
    return !model::for_each_card_link(text, [&](const model::LinkSpan& s) {
        return !(s.id == id && (s.end <= block.start || s.start >= block.end));
    });
}

// Relocates the block [start, end) whose lead-in ends at lead_end; the new body, or nothing when
// the block is not made of card links alone, nothing moved, or the linked set would change.
std::optional<std::string> relocate_link_list(std::string_view body, size_t start, std::string_view lead_in, size_t end) {
    const size_t lead_end = start + lead_in.size();
    struct Item {
        std::string id;
        std::string_view source;
    };
    std::vector<Item> items;
    model::for_each_card_link(body, [&](const model::LinkSpan& s) {
        if (s.start >= lead_end && s.end <= end) items.push_back({s.id, body.substr(s.start, s.end - s.start)});
        return s.start < end;
    });
    if (items.empty()) return std::nullopt;
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) joined += ITEM_SEPARATOR;
        joined += items[i].source;
    }
    if (body.substr(lead_end, end - lead_end) != joined) return std::nullopt;

    std::string copy(body);
    Range block{start, end};
    std::vector<std::string> remaining;
    for (const auto& item : items) {
        if (linked_outside(copy, item.id, block)) continue;  // the prose links that card already
        const auto inserted = insert_link(copy, item_text(item.source), item.id, block);
        if (!inserted) {
            remaining.emplace_back(item.source);
            continue;
        }
        if (inserted->position < block.start) {
            block.start += inserted->growth;
            block.end += inserted->growth;
        }
    }

    if (remaining.empty()) {
        if (copy.compare(block.end, 2, "\n\n") == 0) copy.erase(block.start, block.end + 2 - block.start);
        else if (block.start >= 2) copy.erase(block.start - 2, block.end - block.start + 2);
        else copy.erase(block.start, block.end - block.start);
    } else {
        copy.replace(block.start, block.end - block.start, std::string(lead_in) + join(remaining));
    }
    if (copy == body) return std::nullopt;
    if (linked_ids(copy) != linked_ids(body)) return std::nullopt;
    return copy;
}

// One pass: the first block, in lead-in order and then left to right, that relocates.
std::optional<std::string> relocate_one_block(std::string_view body) {
    for (const auto lead_in : LEAD_INS) {
        for (size_t start = body.find(lead_in); start != std::string_view::npos;
             start = body.find(lead_in, start + lead_in.size())) {
            if (!starts_paragraph(body, start)) continue;
            size_t end = body.find('\n', start + lead_in.size());
            if (end == std::string_view::npos) end = body.size();
            else if (body.compare(end, 2, "\n\n") != 0) continue;  // a block is followed by a blank line
            if (auto relocated = relocate_link_list(body, start, lead_in, end)) return relocated;
        }
    }
    return std::nullopt;
}

}  // namespace

void link_children_with_label(model::Card& parent, const std::vector<ChildLink>& children, std::string_view lead_in) {
    if (auto relocated = relocate_fallback_links(parent.body)) parent.body = std::move(*relocated);

    std::set<std::string, std::less<>> linked = linked_ids(parent.body);
    std::vector<std::string> items;
    for (const auto& child : children) {
        if (linked.contains(child.id)) continue;
        if ((child.phrase && insert_link(parent.body, *child.phrase, child.id)) ||
            insert_link(parent.body, child.label, child.id)) {
            linked.emplace(child.id);
            continue;
        }
        std::string item = "[";
        item += plain_label(child.label);
        item += "](card:";
        item += child.id;
        item += ')';
        items.push_back(std::move(item));
    }

    if (!items.empty()) {
        const std::string line = std::string(lead_in) + " \u2014 " + join(items);
        std::string candidate = parent.body + "\n\n" + line;
        const auto candidate_ids = linked_ids(candidate);
        bool complete = true;
        for (const auto& child : children) complete = complete && candidate_ids.contains(child.id);
        parent.body = complete ? std::move(candidate) : line + "\n\n" + parent.body;
    }

    const auto final_ids = linked_ids(parent.body);
    bool complete = true;
    for (const auto& child : children) complete = complete && final_ids.contains(child.id);
    for (const auto& id : linked) complete = complete && final_ids.contains(id);
    if (!complete) throw Error("Не удалось связать новые карточки с «" + parent.title + "»");
}

std::optional<std::string> relocate_fallback_links(std::string_view body) {
    if (!may_hold_block(body)) return std::nullopt;
    std::optional<std::string> current;
    while (auto next = relocate_one_block(current ? std::string_view(*current) : body)) current = std::move(next);
    return current;
}

void relocate_saved_links(model::Project& project) {
    std::vector<model::Card> before;
    for (auto& card : project.cards) {
        auto relocated = relocate_fallback_links(card.body);
        if (!relocated) continue;
        before.push_back(card);
        card.body = std::move(*relocated);
    }
    if (!before.empty()) update_link_only_hashes(before, project);
}

void update_link_only_hashes(const std::map<std::string, const model::Card*>& before, model::Project& project) {
    if (before.empty()) return;
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> rekey;
    for (const auto& card : project.cards) {
        const auto it = before.find(card.id);
        if (it == before.end() || it->second->body == card.body) continue;
        rekey.insert_or_assign(card.id, std::pair{it->second->content_hash(), card.content_hash()});
    }
    if (rekey.empty()) return;
    for (auto& card : project.cards) {
        for (auto& [id, hash] : card.dependencyHashes) {
            const auto it = rekey.find(id);
            if (it != rekey.end() && hash == it->second.first) hash = it->second.second;
        }
    }
}

}  // namespace pellumbrax::study_links
