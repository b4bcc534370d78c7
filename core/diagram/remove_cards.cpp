// Card removal and the clean-up of what pointed at the removed cards.
#include "core/diagram/remove_cards.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "core/model/card_links.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/markdown/markdown.hpp"

namespace pellumbrax::diagram {

namespace {

using Removed = std::set<std::string, std::less<>>;

void erase_removed(std::vector<std::string>& ids, const Removed& removed) {
    std::erase_if(ids, [&](const std::string& id) { return removed.contains(id); });
}

std::string choose_new_root(const model::Project& project, const Removed& removed) {
    const model::Card* root = project.card(project.rootCardId);
    if (!root) throw Bug("project without its root card");
    for (const auto& id : model::branch_links(*root))
        if (!removed.contains(id)) return id;
    for (const auto& c : project.cards)
        if (!removed.contains(c.id)) return c.id;
    throw Bug("no card left to be the root");
}

// Links to removed cards become their text; later links first, so earlier ranges stay valid.
void unlink_removed(std::string& body, const Removed& removed) {
    std::vector<model::LinkSpan> doomed;
    for (auto& span : model::card_link_spans(body))
        if (removed.contains(span.id)) doomed.push_back(std::move(span));
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it)
        body.replace(it->start, it->end - it->start, link_as_text(std::string_view(body).substr(it->start, it->end - it->start)));
}

void clean(model::Card& card, const Removed& removed) {
    if (card.children) erase_removed(*card.children, removed);
    erase_removed(card.sequence, removed);
    erase_removed(card.dependsOn, removed);
    std::erase_if(card.dependencyHashes, [&](const auto& entry) { return removed.contains(entry.first); });
    std::erase_if(card.relations, [&](const model::Relation& r) { return removed.contains(r.target); });
    // A question about a removed card stays, as an ordinary card.
    if (card.origin && removed.contains(card.origin->parentId)) card.origin.reset();
    unlink_removed(card.body, removed);
}

}  // namespace

model::Card blank_canvas_root(const model::Project& project) {
    model::Card root;
    root.id = "canvas-" + crypto::uuid_v4();
    root.title = project.title;
    root.position = model::Position{0, 0, false};
    root.children = std::vector<std::string>{};
    return root;
}

std::string link_as_text(std::string_view link_source) {
    std::string text;
    for (const auto& e : markdown::parse(link_source))
        if (e.kind == markdown::Kind::Text || e.kind == markdown::Kind::Code) text += e.text;
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '[' || c == ']') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

void remove_cards(model::Project& project, std::vector<std::string> ids) {
    for (const auto& id : ids)
        if (!project.card(id)) throw Error("Карточка не найдена");
    const Removed removed(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    if (removed.empty()) return;

    if (removed.size() == project.cards.size()) {
        model::Card root = blank_canvas_root(project);
        project.rootCardId = root.id;
        project.cards.clear();
        project.cards.push_back(std::move(root));
        return;
    }
    if (removed.contains(project.rootCardId)) project.rootCardId = choose_new_root(project, removed);
    std::erase_if(project.cards, [&](const model::Card& c) { return removed.contains(c.id); });
    for (auto& card : project.cards) clean(card, removed);
}

}  // namespace pellumbrax::diagram
