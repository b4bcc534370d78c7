// Coverage is measured afresh from the whole staged list after every staging call.
#include "app/research/scope.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "platform/error/error.hpp"

namespace pellumbrax::research {
namespace {

constexpr size_t status_parents = 30;

ResearchCoverage single_coverage(const ResearchScope& scope, const std::vector<StagedCard>& staged) {
    if (scope.branches.empty()) throw Error("Укажите карточку для исследования");
    const std::string& branch = scope.branches.front();
    if (staged.empty()) return {{branch}, {}, 1};
    if (staged.size() > 1) throw Error("При глубине 1 сохраните весь ответ в одной карточке");
    const StagedCard& only = staged.front();
    const bool placed = scope.start ? (!only.parentId && only.card.id == branch) : only.parentId == branch;
    if (only.step || !placed)
        throw Error("При глубине 1 используйте указанную карточку для ответа без отдельных шагов");
    return {{}, {only.card.id}, 0};
}

}  // namespace

ResearchCoverage ResearchScope::coverage(const std::vector<StagedCard>& staged, const IdSet& completed_leaves) const {
    if (single) return single_coverage(*this, staged);

    std::map<std::string, std::vector<std::string>, std::less<>> groups;
    for (const StagedCard& s : staged)
        if (s.parentId) groups[*s.parentId].push_back(s.card.id);

    // Every staged card must hang below a branch, no deeper than allowed. Each step down spends a
    // level, so even a cycle of parents ends.
    size_t reached = 0;
    std::deque<std::pair<std::string, uint64_t>> queue;
    for (const std::string& branch : branches) queue.emplace_back(branch, depth);
    while (!queue.empty()) {
        const auto [id, remaining] = queue.front();
        queue.pop_front();
        const auto group = groups.find(id);
        if (group == groups.end()) continue;
        if (remaining == 0) throw Error("Добавлено слишком много слоёв в ветке " + id);
        for (const std::string& child : group->second) queue.emplace_back(child, remaining - 1);
        reached += group->second.size();
    }
    ResearchCoverage out;
    if (start) {
        for (const StagedCard& s : staged)
            if (!s.parentId && std::find(branches.begin(), branches.end(), s.card.id) != branches.end())
                out.ready.insert(s.card.id);
    }
    if (reached + out.ready.size() != staged.size())
        throw Error("Добавляйте карточки только в выбранные ветки исследования");

    std::vector<std::string> frontier = branches;
    for (uint64_t level = 0; level < depth; ++level) {
        const size_t minimum = level == 0 && wider ? 1 : 2;
        std::vector<std::string> next;
        std::vector<std::string> pending;
        for (const std::string& id : frontier) {
            const auto group = groups.find(id);
            if (group == groups.end()) {
                if (!completed_leaves.contains(id)) pending.push_back(id);
            } else if (group->second.size() < minimum) {
                pending.push_back(id);
            } else {
                out.ready.insert(group->second.begin(), group->second.end());
                next.insert(next.end(), group->second.begin(), group->second.end());
            }
        }
        if (!pending.empty()) {
            out.pending_branches = pending.size() + (level + 1 < depth ? next.size() : 0);
            out.next_parents = std::move(pending);
            return out;
        }
        frontier = std::move(next);
    }
    return out;
}

nlohmann::json ResearchCoverage::status(size_t staged_count) const {
    const size_t shown = std::min(next_parents.size(), status_parents);
    return {{"stagedCards", staged_count},
            {"readyCards", ready.size()},
            {"nextParents", std::vector<std::string>(next_parents.begin(), next_parents.begin() + shown)},
            {"pendingBranches", pending_branches}};
}

std::vector<StagedCard> ResearchCoverage::keep(const std::vector<StagedCard>& staged) const {
    IdSet not_ready;
    for (const StagedCard& s : staged)
        if (!ready.contains(s.card.id)) not_ready.insert(s.card.id);
    std::vector<StagedCard> kept;
    for (const StagedCard& s : staged) {
        if (!ready.contains(s.card.id)) continue;
        StagedCard copy = s;
        std::erase_if(copy.card.dependsOn, [&](const std::string& id) { return not_ready.contains(id); });
        kept.push_back(std::move(copy));
    }
    return kept;
}

}  // namespace pellumbrax::research
