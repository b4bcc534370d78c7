// save_cards and the helpers the staging and final tools share: the trimmed text check, the card
// lookup, link labels and lead-ins, and the relocation of question cards after set_branches.
#include <algorithm>
#include <set>

#include "app/map_assistant/tools/arguments.hpp"
#include "app/map_assistant/tools/bodies.hpp"
#include "core/diagram/layer_icons.hpp"
#include "core/model/card_links.hpp"
#include "core/study_links/related_cards.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::tools {

namespace {

constexpr size_t max_saved = 12;
constexpr size_t max_id_bytes = 96;
constexpr size_t max_title_chars = 160;
constexpr size_t max_body_chars = 12000;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The project document's identifier rule.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > max_id_bytes || !ascii_alnum(id.front())) return false;
    for (char c : id)
        if (!ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

model::Card new_card(const CardEdit& edit, std::string title, std::string body) {
    model::Card c;
    c.id = edit.id;
    c.title = std::move(title);
    c.body = std::move(body);
    c.layerIcon = edit.layerIcon;
    c.children.emplace();
    c.edited = true;
    return c;
}

}  // namespace

std::string checked_text(std::string_view text, size_t limit) {
    const std::string_view trimmed = unicode::trim(text);
    if (trimmed.empty() || unicode::scalar_count(trimmed) > limit)
        throw Error("Text must contain between 1 and " + std::to_string(limit) + " characters");
    return std::string(trimmed);
}

const model::Card& card(const model::Project& project, std::string_view id) {
    const model::Card* found = project.card(id);
    if (!found) throw Error("Unknown card ID: " + std::string(id));
    return *found;
}

std::string_view lead_in(Language language) {
    // The first two related-card lines of the shared list are the Russian and the English one.
    const std::string_view line = study_links::LEAD_INS[language == Language::en ? 1 : 0];
    return line.substr(0, line.find(" \u2014 "));
}

const std::string& label(const model::Card& card) { return card.layerTitle ? *card.layerTitle : card.title; }

nlohmann::json save_cards(Draft& draft, const MapTools&, const Args& args) {
    const Save save = read_arguments<Save>(args);
    if (save.cards.empty() || save.cards.size() > max_saved) throw Error("Save between one and twelve cards per call");
    model::Project project = draft.project;
    nlohmann::json saved = nlohmann::json::array();
    for (const CardEdit& edit : save.cards) {
        if (!valid_id(edit.id)) throw Error("Invalid card ID: " + edit.id);
        if (edit.layerIcon && !diagram::is_layer_icon(*edit.layerIcon))
            throw Error("Unknown built-in icon: " + *edit.layerIcon);
        std::optional<std::string> title, body;
        if (edit.title) title = checked_text(*edit.title, max_title_chars);
        if (edit.body) body = checked_text(*edit.body, max_body_chars);
        if (const model::Card* existing = project.card(edit.id)) {
            model::Card changed = *existing;
            if (title) {
                changed.title = *title;
                if (changed.layerTitle) changed.layerTitle = *title;
            }
            if (body) {
                // A rewritten body must not move the card's branch: freeze it first.
                if (!changed.children && *body != changed.body) changed.children = model::branch_children(changed);
                changed.body = *body;
            }
            if (edit.layerIcon) changed.layerIcon = edit.layerIcon;
            if (changed != *existing) {
                changed.edited = true;
                project.replace_card(std::move(changed));
            }
        } else {
            if (!title) throw Error("A new card requires a title");
            if (!body) throw Error("A new card requires a Markdown body");
            project.replace_card(new_card(edit, std::move(*title), std::move(*body)));
        }
        saved.push_back(edit.id);
    }
    draft.project = std::move(project);
    return {{"saved", std::move(saved)}};
}

void relocate_question_cards(model::Project& project, const std::vector<std::string>& parents,
                             std::string_view lead_in) {
    std::set<std::string, std::less<>> steps;
    for (const model::Card& c : project.cards) steps.insert(c.sequence.begin(), c.sequence.end());
    const std::set<std::string, std::less<>> batch(parents.begin(), parents.end());
    auto lists = [](const model::Card& c, const std::string& id) {
        return c.children && std::find(c.children->begin(), c.children->end(), id) != c.children->end();
    };

    struct Move {
        std::string question;
        std::string parent;
        std::optional<std::string> holder;
    };
    std::vector<Move> moves;
    for (const model::Card& q : project.cards) {
        if (!q.origin || steps.contains(q.id) || !batch.contains(q.origin->parentId)) continue;
        const model::Card* p = project.card(q.origin->parentId);
        if (!p || lists(*p, q.id)) continue;
        Move move{q.id, q.origin->parentId, std::nullopt};
        for (const model::Card& h : project.cards)
            if (batch.contains(h.id) && lists(h, q.id)) {
                move.holder = h.id;
                break;
            }
        moves.push_back(std::move(move));
    }

    for (const Move& move : moves) {
        model::Card parent = card(project, move.parent);
        const model::Card& question = card(project, move.question);
        study_links::link_children_with_label(parent, {{question.id, label(question), question.origin->selection}},
                                              lead_in);
        project.replace_card(std::move(parent));
        model::Card moved = card(project, move.question);
        if (move.holder) moved.origin->parentId = *move.holder;
        else moved.origin.reset();
        moved.edited = true;
        project.replace_card(std::move(moved));
    }
}

}  // namespace pellumbrax::tools
