// A staged batch turned into a new version of the project, or refused with one message the model
// reads: ids, parents, steps, layers, cited line ranges, links from parents, depth and reach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/research/repository.hpp"
#include "app/research/scope.hpp"
#include "app/research/sources.hpp"
#include "app/research/staging.hpp"
#include "core/model/records.hpp"

namespace pellumbrax::research {

struct CheckedMap {
    model::Project project;
    size_t depth = 1;  // levels of the new project's study graph
};

// The byte ranges [start, end) of the body's card links whose target is not a known id.
std::vector<std::pair<size_t, size_t>> quote_unresolved_links(std::string_view body, const IdSet& known);

// Never changes `project`. `base_depth` 0 means the map was empty at the start of the run: its
// cards other than question cards are dropped and the batch brings the overview under the root
// id. Fails with the first refusal, or a called operation's error unchanged.
CheckedMap checked_map(std::vector<StagedCard> staged, const model::Project& project, const Snapshot& snapshot,
                       const std::map<std::string, std::vector<LineRange>>& read_ranges, uint64_t base_depth,
                       uint64_t depth_limit, const std::optional<std::filesystem::path>& folder, bool english);

}  // namespace pellumbrax::research
