// Building the study graph and walking it.
#include "core/model/study_graph.hpp"

#include <algorithm>
#include <set>

#include "core/model/card_links.hpp"

namespace pellumbrax::model {

namespace {

const std::vector<std::string> no_children;

std::vector<std::vector<std::string>> branches_of(const Project& project) {
    std::vector<std::vector<std::string>> out;
    out.reserve(project.cards.size());
    for (const auto& card : project.cards) out.push_back(branch_links(card));
    return out;
}

}  // namespace

StudyGraph::StudyGraph(const Project& project, bool include_questions)
    : StudyGraph(project, include_questions, branches_of(project)) {}

StudyGraph::StudyGraph(const Project& project, bool include_questions, std::vector<std::vector<std::string>> branches) {
    // A card's own branch; of two cards with one id the later one counts.
    for (size_t i = 0; i < project.cards.size(); ++i)
        children_.insert_or_assign(project.cards[i].id, std::move(branches.at(i)));

    // A sequenced question is placed by the card whose sequence (and so whose children) names it.
    std::set<std::string_view> sequenced;
    for (const auto& card : project.cards)
        for (const auto& id : card.sequence) sequenced.insert(id);

    // Questions hang under their parent, after its branch, in stored order.
    for (const auto& card : project.cards) {
        if (!card.origin || sequenced.contains(card.id)) continue;
        const auto parent = children_.find(card.origin->parentId);
        if (parent == children_.end()) continue;
        auto& list = parent->second;
        if (std::find(list.begin(), list.end(), card.id) == list.end()) list.push_back(card.id);
    }

    std::set<std::string, std::less<>> listed;
    for (const auto& [id, list] : children_) listed.insert(list.begin(), list.end());

    std::vector<std::string_view> starts{project.rootCardId};
    for (const auto& card : project.cards)
        if (!listed.contains(card.id) && (include_questions || !card.origin)) starts.push_back(card.id);

    // Questions stay named in their parents' lists, but without an entry no walk enters them.
    if (!include_questions)
        for (const auto& card : project.cards)
            if (card.origin) children_.erase(card.id);

    // The first walk that reaches a card fixes its depth.
    for (const auto start : starts) {
        if (depth_.contains(start)) continue;
        for (auto& [id, d] : walk(start, unlimited, false)) depth_.try_emplace(std::move(id), d);
    }
}

StudyGraph::Walk StudyGraph::walk(std::string_view start, size_t max_depth, bool only_deeper) const {
    Walk result{{std::string(start), 0}};
    std::set<std::string, std::less<>> seen{std::string(start)};
    for (size_t next = 0; next < result.size(); ++next) {
        const size_t d = result[next].second;
        if (d >= max_depth) continue;
        // Copied: appending to result may move the entry.
        const std::string id = result[next].first;
        const auto list = children_.find(id);
        if (list == children_.end()) continue;
        const auto own = depth_.find(id);
        for (const auto& child : list->second) {
            if (!children_.contains(child)) continue;
            if (only_deeper && own != depth_.end()) {
                const auto theirs = depth_.find(child);
                if (theirs == depth_.end() || theirs->second <= own->second) continue;
            }
            if (!seen.insert(child).second) continue;
            result.emplace_back(child, d + 1);
        }
    }
    return result;
}

const std::vector<std::string>& StudyGraph::children(std::string_view id) const {
    const auto it = children_.find(id);
    return it == children_.end() ? no_children : it->second;
}

size_t StudyGraph::depth() const {
    size_t deepest = 0;
    for (const auto& [id, d] : depth_) deepest = std::max(deepest, d);
    return depth_.empty() ? 1 : deepest + 1;
}

}  // namespace pellumbrax::model
