// The research model's view of the indexed files: rationed line ranges (read_sources), literal
// search (search_sources), and the starting ranges read on its behalf before the first round.
// Everything is served from the run's snapshot, never from the disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/research/repository.hpp"
#include "app/research/staging.hpp"
#include "core/model/records.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::research {

inline constexpr size_t max_reads_per_call = 8;
inline constexpr uint64_t max_excerpt_lines = 120;
inline constexpr size_t call_budget = 32768;
inline constexpr uint64_t run_budget = 262144;
inline constexpr size_t max_line_chars = 600;
inline constexpr size_t max_query_chars = 160;
inline constexpr size_t matches_per_file = 3;
inline constexpr size_t matches_per_call = 24;
inline constexpr size_t starting_ranges = 2;
inline constexpr uint64_t starting_lines = 24;

struct SourceRange {
    std::string path;
    uint64_t startLine = 0;
    uint64_t endLine = 0;
    bool operator==(const SourceRange&) const = default;
};

constexpr auto json_describe(json::Tag<SourceRange>) {
    return json::record<SourceRange>("struct SourceRange", json::field("path", &SourceRange::path),
                                     json::field("startLine", &SourceRange::startLine),
                                     json::field("endLine", &SourceRange::endLine))
        .deny_unknown();
}

struct ReadSources {
    std::vector<SourceRange> files;
};

constexpr auto json_describe(json::Tag<ReadSources>) {
    return json::record<ReadSources>("struct ReadSources", json::field("files", &ReadSources::files)).deny_unknown();
}

struct SearchSources {
    std::string query;
    std::optional<std::string> pathPrefix;
};

constexpr auto json_describe(json::Tag<SearchSources>) {
    return json::record<SearchSources>("struct SearchSources", json::field("query", &SearchSources::query),
                                       json::field("pathPrefix", &SearchSources::pathPrefix))
        .deny_unknown();
}

// Inclusive, 1-based line ranges.
using LineRange = std::pair<uint64_t, uint64_t>;

// The per-run state the research tools share. The snapshot is empty for a topic run.
struct ResearchSession {
    Snapshot snapshot;
    std::vector<StagedCard> staged{};  // staging order, ids unique
    // Per path the ranges handed out: sorted, disjoint and never touching. Its size is the run's
    // count of files read.
    std::map<std::string, std::vector<LineRange>> read_ranges{};
    uint64_t answered_bytes = 0;

    // The requested ranges, each cut to what the call's and the run's byte budgets leave: a
    // SourceBatch {"files": [{path, startLine, requestedEndLine, lines, nextLine?}],
    // "contextLimitReached"}. Once the run budget is spent and nothing fits, the answer is empty
    // and nothing is counted. Fails with the model's prompt texts for bad requests, changing
    // nothing.
    nlohmann::json read_sources(const ReadSources& request);

    // The lines (at most 3 per file, 24 in all) that contain the trimmed query literally, in the
    // files whose path begins with the prefix: {"matches": [{path, line}], "limitReached"}.
    nlohmann::json search_sources(std::string_view query, const std::optional<std::string>& path_prefix) const;
};

// Up to two ranges of at most 24 lines to start from: the lines the ranked cards cite in this
// folder first, then the first indexed files, one range per path.
std::vector<SourceRange> starting_excerpts(const model::Project& project, const std::vector<std::string>& ranked_cards,
                                           const Snapshot& snapshot);

}  // namespace pellumbrax::research
