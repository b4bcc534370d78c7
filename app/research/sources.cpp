#include "app/research/sources.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::research {
namespace {

using nlohmann::json;

size_t compact_size(const json& value) { return value.dump().size(); }

// Merges the range into the sorted list, absorbing every range it overlaps or touches.
void record_range(std::vector<LineRange>& ranges, LineRange range) {
    std::vector<LineRange> merged;
    merged.reserve(ranges.size() + 1);
    for (const LineRange& kept : ranges) {
        if (kept.second + 1 < range.first || range.second + 1 < kept.first) {
            merged.push_back(kept);
        } else {
            range = {std::min(range.first, kept.first), std::max(range.second, kept.second)};
        }
    }
    merged.insert(std::upper_bound(merged.begin(), merged.end(), range), range);
    ranges = std::move(merged);
}

}  // namespace

json ResearchSession::read_sources(const ReadSources& request) {
    const size_t n = request.files.size();
    if (n == 0 || n > max_reads_per_call)
        throw Error(prompts::render("research_read_count", {{"max_reads", std::to_string(max_reads_per_call)}}));
    const uint64_t remaining = answered_bytes >= run_budget ? 0 : run_budget - answered_bytes;
    const size_t budget = static_cast<size_t>(std::min<uint64_t>(remaining, call_budget));

    std::vector<const ReadFile*> files;
    for (const SourceRange& range : request.files) {
        const auto found = snapshot.contents.find(range.path);
        if (found == snapshot.contents.end()) throw Error(std::string(prompts::text("research_read_path")));
        const uint64_t count = found->second.lines.size();
        if (range.startLine < 1 || range.endLine < range.startLine ||
            range.endLine - range.startLine > max_excerpt_lines - 1 || range.endLine > count) {
            throw Error(prompts::render("research_read_range",
                                        {{"path", range.path}, {"max_lines", std::to_string(max_excerpt_lines)}}));
        }
        files.push_back(&found->second);
    }

    json batch{{"files", json::array()}, {"contextLimitReached", false}};
    for (const SourceRange& range : request.files) {
        batch["files"].push_back({{"path", range.path},
                                  {"startLine", range.startLine},
                                  {"requestedEndLine", range.endLine},
                                  {"lines", json::array()},
                                  {"nextLine", range.endLine}});
    }
    const size_t frame = compact_size(batch);
    if (frame > call_budget - 1) throw Error(std::string(prompts::text("research_read_paths")));

    size_t left = budget > frame ? budget - frame : 0;
    bool any_line = false;
    for (size_t i = 0; i < n; ++i) {
        const SourceRange& range = request.files[i];
        json& excerpt = batch["files"][i];
        json& lines = excerpt["lines"];
        size_t share = left / (n - i);
        for (uint64_t number = range.startLine; number <= range.endLine; ++number) {
            const std::string line(unicode::take_scalars(files[i]->lines[number - 1], max_line_chars));
            const size_t cost = json(line).dump().size() + (lines.empty() ? 0 : 1);
            if (cost > share) break;
            lines.push_back(line);
            share -= cost;
            left -= cost;
        }
        const uint64_t next = range.startLine + lines.size();
        if (next <= range.endLine) {
            excerpt["nextLine"] = next;
        } else {
            excerpt.erase("nextLine");
        }
        any_line = any_line || !lines.empty();
    }

    if (remaining <= call_budget && !any_line) return json{{"files", json::array()}, {"contextLimitReached", true}};

    answered_bytes += compact_size(batch);
    batch["contextLimitReached"] = answered_bytes >= run_budget;
    for (size_t i = 0; i < n; ++i) {
        const size_t handed = batch["files"][i]["lines"].size();
        if (handed == 0) continue;
        const SourceRange& range = request.files[i];
        record_range(read_ranges[range.path], {range.startLine, range.startLine + handed - 1});
    }
    return batch;
}

json ResearchSession::search_sources(std::string_view query, const std::optional<std::string>& path_prefix) const {
    const std::string_view phrase = unicode::trim(query);
    if (phrase.empty() || unicode::scalar_count(phrase) > max_query_chars)
        throw Error(std::string(prompts::text("research_search_phrase")));
    const std::string_view prefix = path_prefix ? std::string_view(*path_prefix) : std::string_view();
    // One skip table for the whole search: the lines are many and short, the literal the same.
    const std::boyer_moore_horspool_searcher searcher(phrase.begin(), phrase.end());
    const auto contains = [&](const std::string& line) {
        return line.size() >= phrase.size() && std::search(line.begin(), line.end(), searcher) != line.end();
    };
    json matches = json::array();
    for (const std::string& path : snapshot.files) {
        if (!path.starts_with(prefix)) continue;
        const auto found = snapshot.contents.find(path);
        if (found == snapshot.contents.end()) continue;
        size_t in_file = 0;
        const std::vector<std::string>& lines = found->second.lines;
        for (size_t i = 0; i < lines.size() && in_file < matches_per_file; ++i) {
            if (!contains(lines[i])) continue;
            matches.push_back({{"path", path}, {"line", i + 1}});
            ++in_file;
            if (matches.size() == matches_per_call) return json{{"matches", std::move(matches)}, {"limitReached", true}};
        }
    }
    return json{{"matches", std::move(matches)}, {"limitReached", false}};
}

std::vector<SourceRange> starting_excerpts(const model::Project& project, const std::vector<std::string>& ranked_cards,
                                           const Snapshot& snapshot) {
    std::vector<SourceRange> ranges;
    const auto take = [&](const std::string& path, uint64_t line) {
        if (ranges.size() >= starting_ranges) return;
        const auto found = snapshot.contents.find(path);
        if (found == snapshot.contents.end() || found->second.lines.empty()) return;
        if (std::any_of(ranges.begin(), ranges.end(), [&](const SourceRange& r) { return r.path == path; })) return;
        const uint64_t count = found->second.lines.size();
        const uint64_t start = std::clamp<uint64_t>(line, 1, count);
        ranges.push_back({path, start, std::min(start + starting_lines - 1, count)});
    };
    for (const std::string& id : ranked_cards) {
        const model::Card* card = project.card(id);
        if (card == nullptr) continue;
        for (const model::Source& source : card->sources) {
            if (source.folderId != snapshot.folder_id) continue;
            take(source.path, source.startLine.value_or(1));
        }
    }
    for (const std::string& path : snapshot.files) take(path, 1);
    return ranges;
}

}  // namespace pellumbrax::research
