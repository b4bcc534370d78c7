// Applying a diagram edit: ten steps in a fixed order on a working copy of the project, which
// replaces the caller's project only when every step and the final validation succeeded.
#include <algorithm>
#include <functional>

#include "core/diagram/diagram_edit.hpp"
#include "core/diagram/layer_icons.hpp"
#include "core/diagram/remove_cards.hpp"
#include "core/model/card_links.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::diagram {

namespace {

constexpr std::string_view layout_changed =
    "Раскладка ветки уже изменилась. Выберите ветку, чтобы увидеть её текущее расположение.";

Direction turned(Direction d) {
    switch (d) {
        case Direction::forward: return Direction::reverse;
        case Direction::reverse: return Direction::forward;
        default: return d;
    }
}

void check_layout(const Project& project, const DiagramEdit& edit) {
    if (edit.expectedPositions.empty()) return;
    const bool same_keys = std::equal(edit.expectedPositions.begin(), edit.expectedPositions.end(),
                                      edit.positions.begin(), edit.positions.end(),
                                      [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!same_keys) throw Error(std::string(layout_changed));
    for (const auto& [id, expected] : edit.expectedPositions) {
        const model::Card* card = project.card(id);
        if (!card || card->position != expected) throw Error(std::string(layout_changed));
    }
}

void check_limits(const DiagramEdit& edit) {
    if (edit.cards.size() > max_card_edits || edit.relations.size() > max_relation_edits ||
        edit.removeIds.size() > max_removals)
        throw Error("Слишком много изменений схемы за один раз");
}

void open_canvas(Project& project) {
    if (!project.is_empty_map()) return;
    model::Card* root = project.card(project.rootCardId);
    if (!root) throw Bug("project without its root card");
    root->body.clear();
    if (!root->children) root->children = std::vector<std::string>{};
    root->position = Position{0, 0, false};
}

void apply_card_edit(Project& project, DiagramCardEdit edit) {
    model::Card card;
    if (const model::Card* existing = project.card(edit.id)) {
        card = *existing;
    } else {
        if (!edit.title) throw Error("Введите заголовок карточки");
        card.id = edit.id;
        card.children = std::vector<std::string>{};
    }
    if (edit.title) {
        const std::string_view title = unicode::trim(*edit.title);
        if (title.empty()) throw Error("Введите заголовок карточки");
        card.title.assign(title);
        if (card.layerTitle) card.layerTitle->assign(title);
        card.edited = true;
    }
    if (edit.body) {
        // The branch the old body implied is kept when the body changes.
        if (!card.children && *edit.body != card.body) card.children = model::branch_children(card);
        card.body = std::move(*edit.body);
        card.edited = true;
    }
    if (edit.icon) {
        if (edit.icon->empty()) card.layerIcon.reset();
        else card.layerIcon = std::move(*edit.icon);
        card.edited = true;
    }
    if (edit.position) card.position = *edit.position;
    project.replace_card(std::move(card));
}

void apply_positions(Project& project, const PositionMap& positions) {
    for (const auto& [id, position] : positions)
        if (!project.card(id)) throw Error("Карточка не найдена");
    for (const auto& [id, position] : positions) project.card(id)->position = position;
}

// The root of a blank canvas goes once other cards exist, unless the edit touched it.
void drop_untouched_blank_root(Project& project, const std::string& root_id) {
    if (project.cards.size() <= 1) return;
    const model::Card* root = project.card(root_id);
    if (!root || root->edited || !root->relations.empty()) return;
    for (const auto& card : project.cards)
        if (model::refers_to(card, root_id)) return;
    remove_cards(project, {root_id});
}

void run(DiagramEdit edit, Project& project) {
    check_layout(project, edit);
    check_limits(edit);
    if (edit.openCanvas) open_canvas(project);
    std::optional<std::string> blank_root;
    if (is_blank_canvas(project)) blank_root = project.rootCardId;
    for (auto& card_edit : edit.cards) apply_card_edit(project, std::move(card_edit));
    if (!edit.positions.empty()) apply_positions(project, edit.positions);
    if (!edit.removeIds.empty()) remove_cards(project, std::move(edit.removeIds));
    for (const auto& relation_edit : edit.relations) relation_edit.apply(project);
    if (blank_root) drop_untouched_blank_root(project, *blank_root);
    // The project's own rules (schema and graph) hold after every edit.
    project.validate();
}

}  // namespace

void RelationEdit::apply(Project& project) const {
    if (fromId == toId || !project.card(fromId) || !project.card(toId))
        throw Error("Выберите две разные карточки для связи");
    Direction stored = direction.value_or(Direction::forward);
    const std::string* owner = &fromId;
    const std::string* target = &toId;
    if (toId < fromId) {
        std::swap(owner, target);
        stored = turned(stored);
    }
    auto& list = project.card(*owner)->relations;
    std::erase_if(list, [&](const Relation& r) { return r.target == *target; });
    if (!kind) return;
    std::optional<std::string> trimmed;
    if (label) {
        const std::string_view t = unicode::trim(*label);
        if (!t.empty()) trimmed.emplace(t);
    }
    list.push_back(Relation{*target, *kind, stored, std::move(trimmed)});
    std::stable_sort(list.begin(), list.end(), [](const Relation& a, const Relation& b) { return a.target < b.target; });
}

void DiagramEdit::apply(Project& project) && {
    Project working = project;
    run(std::move(*this), working);
    project = std::move(working);
}

void apply_diagram(Project& project, DiagramEdit edit) {
    for (const auto& card : edit.cards)
        if (card.icon && !card.icon->empty() && !is_layer_icon(*card.icon)) throw Error("Неизвестная иконка карточки");
    std::move(edit).apply(project);
}

}  // namespace pellumbrax::diagram
