// set_branches, connect_cards and edit_diagram: rewriting children and step order, cross-links
// written into source bodies, and one canvas edit, each staged on a copy of the working map.
#include <algorithm>
#include <map>
#include <set>

#include "app/map_assistant/tools/arguments.hpp"
#include "app/map_assistant/tools/bodies.hpp"
#include "core/diagram/diagram_edit.hpp"
#include "core/model/card_links.hpp"
#include "core/model/study_graph.hpp"
#include "core/study_links/related_cards.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::tools {

namespace {

constexpr size_t max_parents = 12;
constexpr size_t max_links = 24;

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

bool unique(const std::vector<std::string>& list) {
    return std::set<std::string>(list.begin(), list.end()).size() == list.size();
}

// Whether a depth-first walk of the children from `from` reaches `target`.
bool reaches(const model::StudyGraph& graph, const std::string& from, const std::string& target) {
    std::set<std::string> seen;
    std::vector<std::string> stack{from};
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        if (id == target) return true;
        if (!seen.insert(id).second) continue;
        const auto& children = graph.children(id);
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            if (!seen.contains(*it)) stack.push_back(*it);
    }
    return false;
}

}  // namespace

nlohmann::json set_branches(Draft& draft, const MapTools& tools, const Args& args) {
    model::Project project = draft.project;
    const Branches branches = read_arguments<Branches>(args);
    if (branches.parents.empty() || branches.parents.size() > max_parents)
        throw Error("Change between one and twelve parents per call");
    {
        std::set<std::string> ids;
        for (const Parent& p : branches.parents)
            if (!ids.insert(p.id).second) throw Error("Each parent can occur only once in the batch");
    }
    const std::string_view lead = lead_in(tools.language());
    const model::StudyGraph before(project, true);
    std::vector<std::pair<std::string, std::string>> attached;
    nlohmann::json updated = nlohmann::json::array();
    for (const Parent& entry : branches.parents) {
        model::Card parent = card(project, entry.id);
        const bool steps_are_children = std::all_of(entry.sequence.begin(), entry.sequence.end(),
                                                    [&](const std::string& s) { return contains(entry.children, s); });
        if (!unique(entry.children) || !unique(entry.sequence) || !steps_are_children || contains(entry.children, entry.id))
            throw Error("Children and sequence must be unique, and every step must be a child");
        const std::vector<std::string>& old_children = before.children(entry.id);
        for (const std::string& child_id : entry.children) {
            const model::Card& child = card(project, child_id);
            if (contains(old_children, child_id)) continue;
            if (child_id == project.rootCardId) throw Error("The project root cannot become a child");
            if (!unicode::trim(parent.body).empty())
                study_links::link_children_with_label(parent, {{child.id, label(child), std::nullopt}}, lead);
            attached.emplace_back(entry.id, child_id);
        }
        parent.children = entry.children;
        parent.sequence = entry.sequence;
        parent.edited = true;
        project.replace_card(std::move(parent));
        updated.push_back(entry.id);
    }
    relocate_question_cards(project, updated.get<std::vector<std::string>>(), lead);
    const model::StudyGraph after(project, true);
    for (const auto& [parent, child] : attached)
        if (reaches(after, child, parent))
            throw Error("The new hierarchy would create a cycle: " + parent + " \u2192 " + child);
    draft.project = std::move(project);
    return {{"updated", std::move(updated)}};
}

nlohmann::json connect_cards(Draft& draft, const MapTools& tools, const Args& args) {
    model::Project project = draft.project;
    const Links links = read_arguments<Links>(args);
    if (links.links.empty() || links.links.size() > max_links)
        throw Error("Connect between one and twenty-four pairs per call");
    const std::string_view lead = lead_in(tools.language());
    std::map<std::string, model::Card> earlier;
    uint64_t added = 0;
    for (const Link& link : links.links) {
        if (link.fromId == link.toId) throw Error("A card cannot link to itself");
        model::Card source = card(project, link.fromId);
        const model::Card& target = card(project, link.toId);
        if (model::links_to(source.body, target.id)) continue;
        earlier.try_emplace(source.id, source);
        if (!source.children) source.children = model::branch_children(source);
        std::optional<std::string_view> phrase;
        if (link.mention) phrase = *link.mention;
        study_links::link_children_with_label(source, {{target.id, label(target), phrase}}, lead);
        source.edited = true;
        project.replace_card(std::move(source));
        ++added;
    }
    std::map<std::string, const model::Card*> before;
    for (const auto& [id, c] : earlier) before.emplace(id, &c);
    study_links::update_link_only_hashes(before, project);
    draft.project = std::move(project);
    return {{"added", added}};
}

nlohmann::json edit_diagram(Draft& draft, const MapTools& tools, const Args& args) {
    model::Project project = draft.project;
    diagram::DiagramEdit edit;
    try {
        edit = diagram::DiagramEdit::deserialize(args);
    } catch (const json::ReadError&) {
        rethrow_with("Invalid map tool arguments");
    }
    if (const BranchSets* sets = tools.branch_sets()) edit.check_branch_links(*sets);
    edit.suggest_positions(project);
    diagram::apply_diagram(project, std::move(edit));
    draft.project = std::move(project);
    return {{"cardCount", draft.project.cards.size()}, {"rootCardId", draft.project.rootCardId}};
}

}  // namespace pellumbrax::tools
