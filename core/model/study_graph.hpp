// The study map read as a tree: every card's ordered children and the depth of every card a walk
// from the root or from the top of a loose branch reaches. Built on demand, never updated.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/records.hpp"

namespace pellumbrax::model {

class StudyGraph {
public:
    // (card id, depth relative to the walk's start), the start first with 0.
    using Walk = std::vector<std::pair<std::string, size_t>>;
    static constexpr size_t unlimited = std::numeric_limits<size_t>::max();

    // Without questions, question cards and whatever only they lead to are left out of walks
    // and depths.
    StudyGraph(const Project& project, bool include_questions);
    // The same graph from each card's branch (branch_links), given in stored order by a caller
    // that keeps them, so that no body is parsed here.
    StudyGraph(const Project& project, bool include_questions, std::vector<std::vector<std::string>> branches);

    // Breadth-first from start, each card once, expanding cards whose relative depth is below
    // max_depth; with only_deeper it moves only to cards recorded deeper than where it comes from.
    Walk walk(std::string_view start, size_t max_depth, bool only_deeper) const;
    // The branch under start down to max_depth levels, the start first.
    Walk branch(std::string_view start, size_t max_depth) const { return walk(start, max_depth, true); }
    // The card's children as built (may name missing cards, itself, or repeat); empty when unknown.
    const std::vector<std::string>& children(std::string_view id) const;
    // The number of levels: the largest recorded depth plus one, 1 when nothing is recorded.
    size_t depth() const;
    // The recorded depth of every card a walk reached.
    const std::map<std::string, size_t, std::less<>>& depths() const { return depth_; }

private:
    std::map<std::string, std::vector<std::string>, std::less<>> children_;
    std::map<std::string, size_t, std::less<>> depth_;
};

}  // namespace pellumbrax::model
