// The lines of a file, the cited text of a range, and finding a moved fragment again. Every search
// here is bounded: the excerpt search is one pass over the file, the digest searches try a fixed
// number of windows.
#include <algorithm>
#include <unordered_map>

#include "core/model/fingerprint.hpp"
#include "core/sources/source_cache.hpp"
#include "platform/crypto/crypto.hpp"

namespace pellumbrax::sources {
namespace {

using Range = std::pair<uint64_t, uint64_t>;

// How far from its old first line a fragment without an anchor is looked for, and how long it may be.
constexpr uint64_t reach = 60;
constexpr uint64_t max_unanchored_span = 120;
// How many lines carrying the anchor's digest are tried before giving up.
constexpr size_t max_anchor_candidates = 64;

std::string joined_digest(const std::vector<std::string_view>& lines, uint64_t first, uint64_t count) {
    crypto::Sha256 sha;
    for (uint64_t i = 0; i < count; ++i) {
        if (i > 0) sha.update("\n");
        sha.update(lines[first - 1 + i]);
    }
    return sha.finish_hex();
}

// The excerpt's lines as they are stored: split at every "\n", nothing removed.
std::vector<std::string_view> excerpt_lines(std::string_view excerpt) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t nl = excerpt.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(excerpt.substr(start));
            return out;
        }
        out.push_back(excerpt.substr(start, nl - start));
        start = nl + 1;
    }
}

// Pass A: the one run of file lines equal to the excerpt's lines. Lines are numbered by the
// distinct excerpt lines and the runs found by Knuth-Morris-Pratt over those numbers, so a file
// of repeated lines (blank ones above all) costs one pass rather than a pass per line.
std::optional<Range> by_excerpt(const std::vector<std::string_view>& lines, std::string_view excerpt) {
    const std::vector<std::string_view> wanted = excerpt_lines(excerpt);
    const size_t k = wanted.size();
    if (k > lines.size()) return std::nullopt;
    std::unordered_map<std::string_view, int> number;
    std::vector<int> pattern(k);
    for (size_t i = 0; i < k; ++i) pattern[i] = number.try_emplace(wanted[i], static_cast<int>(number.size())).first->second;

    std::vector<size_t> fallback(k, 0);
    for (size_t i = 1, j = 0; i < k; ++i) {
        while (j > 0 && pattern[i] != pattern[j]) j = fallback[j - 1];
        if (pattern[i] == pattern[j]) ++j;
        fallback[i] = j;
    }

    std::optional<Range> found;
    size_t j = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto it = number.find(lines[i]);
        const int id = it == number.end() ? -1 : it->second;
        while (j > 0 && id != pattern[j]) j = fallback[j - 1];
        if (id == pattern[j]) ++j;
        if (j == k) {
            if (found) return std::nullopt;  // a second equal run: the excerpt does not decide
            const uint64_t first = i + 2 - k;
            found = Range{first, first + k - 1};
            j = fallback[j - 1];
        }
    }
    return found;
}

// Pass B without an anchor: windows of the old length whose first line is near the old one.
std::optional<Range> near_old_lines(const std::vector<std::string_view>& lines, uint64_t s, uint64_t span,
                                    const std::string& wanted) {
    const uint64_t n = lines.size();
    if (span > n || span > max_unanchored_span) return std::nullopt;
    const uint64_t low = s > reach ? s - reach : 1;
    const uint64_t high = std::min(s + reach, n - span + 1);
    std::optional<Range> found;
    for (uint64_t p = low; p <= high; ++p) {
        if (joined_digest(lines, p, span) != wanted) continue;
        if (found) return std::nullopt;
        found = Range{p, p + span - 1};
    }
    return found;
}

// Pass B with an anchor: windows starting at lines whose digest is the anchor.
std::optional<Range> at_anchor(const std::vector<std::string_view>& lines, uint64_t span, const std::string& wanted,
                               const std::string& anchor, std::vector<std::string>& line_hashes) {
    const uint64_t n = lines.size();
    if (span > n) return std::nullopt;
    if (line_hashes.size() != lines.size()) {
        line_hashes.clear();
        line_hashes.reserve(lines.size());
        // Files repeat lines (blank ones above all): each distinct line is digested once.
        std::unordered_map<std::string_view, size_t> seen;
        for (std::string_view line : lines) {
            const auto [it, fresh] = seen.try_emplace(line, line_hashes.size());
            line_hashes.push_back(fresh ? model::digest(line) : line_hashes[it->second]);
        }
    }
    std::optional<Range> found;
    size_t tried = 0;
    for (uint64_t p = 1; p <= n - span + 1; ++p) {
        if (line_hashes[p - 1] != anchor) continue;
        if (tried == max_anchor_candidates) return std::nullopt;
        ++tried;
        if (joined_digest(lines, p, span) != wanted) continue;
        if (found) return std::nullopt;
        found = Range{p, p + span - 1};
    }
    return found;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::string extract(const std::vector<std::string_view>& lines, std::optional<std::pair<uint64_t, uint64_t>> range) {
    uint64_t first = 1;
    uint64_t last = std::min<uint64_t>(80, lines.size());
    if (range) {
        first = range->first;
        last = range->second;
    }
    std::string out;
    for (uint64_t i = first; i <= last; ++i) {
        if (i > first) out += '\n';
        out += lines[i - 1];
    }
    return out;
}

std::optional<std::pair<uint64_t, uint64_t>> relocate(const std::vector<std::string_view>& lines,
                                                      const model::Source& source,
                                                      std::vector<std::string>& line_hashes) {
    if (!source.fragmentSha256) return std::nullopt;
    if (source.excerpt && !source.excerpt->empty())
        if (std::optional<Range> found = by_excerpt(lines, *source.excerpt)) return found;
    if (!source.startLine || !source.endLine || *source.endLine < *source.startLine) return std::nullopt;
    const uint64_t span = *source.endLine - *source.startLine + 1;
    if (source.fragmentAnchor)
        return at_anchor(lines, span, *source.fragmentSha256, *source.fragmentAnchor, line_hashes);
    return near_old_lines(lines, *source.startLine, span, *source.fragmentSha256);
}

}  // namespace pellumbrax::sources
