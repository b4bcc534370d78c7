// Folder listing, paging, the literal search and citations of one assistant turn.
#include "app/map_assistant/folders.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/research/repository.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"
#include "platform/os/folder.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::folders {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool has_prefix(const std::string& path, std::string_view prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The paths that begin with the prefix, byte for byte (a text prefix, not a path component).
std::vector<const std::string*> matching(const std::vector<std::string>& files, std::string_view prefix) {
    std::vector<const std::string*> out;
    out.reserve(files.size());
    for (const std::string& path : files)
        if (has_prefix(path, prefix)) out.push_back(&path);
    return out;
}

// The text of a listed file for the search, or nothing when it cannot be read as text. The folder
// handle is opened once per search; a path that needs more than a plain confined open (a final
// link, an absolute link inside the folder) takes the repository reader's own way.
std::optional<std::string> search_text(const os::Folder* folder, const std::filesystem::path& root,
                                       const std::string& path) {
    if (folder && model::safe_relative_path(path)) try {
            return folder->read_regular_file(path, research::max_text_bytes, os::Follow::not_last);
        } catch (const os::FileError& e) {
            if (e.kind() == os::FileError::Kind::too_large) return std::nullopt;
        }
    try {
        return research::read_repository_text(root, path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool readable_text(std::string_view bytes) {
    return std::memchr(bytes.data(), 0, bytes.size()) == nullptr && !unicode::utf8_error(bytes);
}

// How common a byte is in source code and prose, higher for more common; only the order matters.
int commonness(unsigned char c) {
    static constexpr std::string_view letters = "zqjxkvbywgpfmucdlhrsnioate";  // rarest first
    if (c == ' ') return 100;
    if (c >= 'a' && c <= 'z') return 60 + static_cast<int>(letters.find(static_cast<char>(c)));
    if (c == '\t' || c == '_' || c == '.' || c == '(' || c == ')' || c == ',' || c == ';') return 50;
    if (c >= 0x80) return 45;  // Cyrillic and other UTF-8 text
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 40;
    if (c < 0x20) return 5;
    return 30;  // other punctuation
}

// A case-sensitive literal looked for in many texts. The two rarest bytes of the needle are
// compared at sixteen positions at once, and only where both match is the needle compared whole,
// so most of the text is passed over at the speed of memory.
class Literal {
public:
    explicit Literal(std::string_view needle) : needle_(needle) {
        for (size_t i = 1; i < needle.size(); ++i) {
            const int c = commonness(static_cast<unsigned char>(needle[i]));
            if (c < commonness(static_cast<unsigned char>(needle[rare_]))) {
                other_ = rare_;
                rare_ = i;
            } else if (other_ == rare_ || c < commonness(static_cast<unsigned char>(needle[other_]))) {
                other_ = i;
            }
        }
    }

    std::string_view needle() const { return needle_; }

    // The first position at or after `from` where the needle starts, or npos.
    size_t find(std::string_view text, size_t from) const {
        const size_t n = needle_.size();
        if (from > text.size() || text.size() - from < n) return std::string_view::npos;
        const size_t last = text.size() - n;  // the last position where the needle fits
        const char* const data = text.data();
        size_t at = from;
#if defined(__SSE2__)
        const __m128i rare = _mm_set1_epi8(needle_[rare_]);
        const __m128i other = _mm_set1_epi8(needle_[other_]);
        for (; at <= last && last - at >= 15; at += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + rare_));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + other_));
            unsigned mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, rare), _mm_cmpeq_epi8(b, other))));
            for (; mask != 0; mask &= mask - 1) {
                const size_t candidate = at + static_cast<size_t>(__builtin_ctz(mask));
                if (std::memcmp(data + candidate, needle_.data(), n) == 0) return candidate;
            }
        }
#endif
        for (; at <= last; ++at)
            if (data[at + rare_] == needle_[rare_] && std::memcmp(data + at, needle_.data(), n) == 0) return at;
        return std::string_view::npos;
    }

private:
    std::string_view needle_;
    size_t rare_ = 0;
    size_t other_ = 0;
};

// The numbers (from 1) of the first `limit` lines among the first 6,000 that contain the needle,
// lines split as the file readers split them: at "\n", a "\r" before it not part of the line. The
// bytes are scanned for the needle first; lines are counted only up to each occurrence.
std::vector<size_t> matching_lines(std::string_view text, const Literal& literal, size_t limit) {
    const std::string_view needle = literal.needle();
    std::vector<size_t> out;
    if (needle.empty() || needle.find('\n') != std::string_view::npos) return out;
    const bool ends_in_cr = needle.back() == '\r';
    const char* const data = text.data();
    size_t from = 0;     // where the next occurrence may start
    size_t counted = 0;  // lines are counted up to here
    size_t line = 1;     // the number of the line that holds `counted`
    while (out.size() < limit && from < text.size()) {
        const size_t at = literal.find(text, from);
        if (at == std::string_view::npos) break;
        line += static_cast<size_t>(std::count(data + counted, data + at, '\n'));
        counted = at;
        if (line > research::max_file_lines) break;
        const size_t after = at + needle.size();
        if (ends_in_cr && after < text.size() && text[after] == '\n') {
            from = at + 1;  // that "\r" ends the line and is not part of it
            continue;
        }
        out.push_back(line);
        const void* end = std::memchr(data + after, '\n', text.size() - after);
        if (!end) break;
        from = counted = static_cast<size_t>(static_cast<const char*>(end) - data) + 1;
        ++line;
    }
    return out;
}

}  // namespace

Folders::Folders(const std::vector<store::ProjectFolder>& selected) {
    for (const store::ProjectFolder& f : selected) folders_.insert_or_assign(f.id, Folder{f.path, f.name, std::nullopt});
}

const Folder* Folders::find(const std::string& id) const {
    auto it = folders_.find(id);
    return it == folders_.end() ? nullptr : &it->second;
}

const Folder& Folders::folder(const std::string& id) {
    auto it = folders_.find(id);
    if (it == folders_.end()) throw Error("This folder is outside the selected scope");
    Folder& folder = it->second;
    if (!folder.files) folder.files = research::repository_files(folder.root);
    return folder;
}

nlohmann::json Folders::list(const List& request) {
    const Folder& f = folder(request.folderId);
    const std::vector<const std::string*> paths = matching(*f.files, request.prefix.value_or(""));
    nlohmann::json files = nlohmann::json::array();
    const uint64_t total = paths.size();
    if (request.offset < total) {
        const uint64_t end = std::min<uint64_t>(total, request.offset + page_paths);
        for (uint64_t i = request.offset; i < end; ++i) files.push_back(*paths[i]);
    }
    const bool more = request.offset < total && total - request.offset > page_paths;
    nlohmann::json out;
    out["folderId"] = request.folderId;
    out["files"] = std::move(files);
    out["nextOffset"] = more ? nlohmann::json(saturating_add(request.offset, page_paths)) : nlohmann::json(nullptr);
    out["totalFiles"] = total;
    return out;
}

nlohmann::json Folders::search(const Search& request) {
    const std::string_view needle = unicode::trim(request.query);
    if (needle.empty() || unicode::scalar_count(needle) > max_query_chars)
        throw Error("Use a search term of 1–160 characters");
    const Folder& f = folder(request.folderId);
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(f.root, ec);
    if (ec) throw Error(ec.message());
    const std::vector<const std::string*> paths = matching(*f.files, request.prefix.value_or(""));

    std::optional<os::Folder> handle;
    try {
        handle.emplace(os::Folder::open(root.string()));
    } catch (const os::FileError&) {
        // Each file then takes the reader's own way and fails as it would.
    }

    const Literal literal(needle);
    nlohmann::json matches = nlohmann::json::array();
    size_t hits = 0, scanned = 0;
    uint64_t next = request.offset;
    while (hits < search_hits && scanned < scanned_per_search && next < paths.size()) {
        const std::string& path = *paths[next++];
        ++scanned;
        // Unreadable, too large, binary or not UTF-8: no hits, still counted. Whether the text is
        // readable only matters when the needle occurs in it.
        const std::optional<std::string> text = search_text(handle ? &*handle : nullptr, root, path);
        if (!text) continue;
        const std::vector<size_t> lines = matching_lines(*text, literal, std::min(hits_per_file, search_hits - hits));
        if (lines.empty() || !readable_text(*text)) continue;
        for (const size_t line : lines) matches.push_back({{"line", line}, {"path", path}});
        hits += lines.size();
    }
    nlohmann::json out;
    out["folderId"] = request.folderId;
    out["matches"] = std::move(matches);
    out["nextOffset"] = next < paths.size() ? nlohmann::json(saturating_add(request.offset, scanned))
                                            : nlohmann::json(nullptr);
    return out;
}

std::vector<model::Source> Folders::citations(const std::vector<Range>& ranges, const Reads& reads) {
    std::vector<model::Source> out;
    std::set<std::tuple<std::string, std::string, uint64_t, uint64_t>> seen;
    for (const Range& range : ranges) {
        if (!seen.emplace(range.folderId, range.path, range.startLine, range.endLine).second) continue;
        const ReadFragment* found = nullptr;
        auto it = reads.find({range.folderId, range.path});
        if (it != reads.end() && range.endLine >= range.startLine)
            for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
                if (r->start <= range.startLine && range.endLine - r->start < r->lines.size()) {
                    found = &*r;
                    break;
                }
        if (!found) throw Error("Read the entire cited range first");
        std::string excerpt;
        for (uint64_t line = range.startLine; line <= range.endLine; ++line) {
            if (line > range.startLine) excerpt += '\n';
            excerpt += found->lines[line - found->start];
        }
        model::Source source;
        source.path = range.path;
        if (range.folderId != "primary") source.folderId = range.folderId;
        source.sha256 = found->sha256;
        source.startLine = range.startLine;
        source.endLine = range.endLine;
        source.fragmentSha256 = model::digest(excerpt);
        source.fragmentAnchor = model::digest(found->lines[range.startLine - found->start]);
        if (unicode::scalar_count(excerpt) <= max_excerpt_chars) source.excerpt = std::move(excerpt);
        out.push_back(std::move(source));
    }
    return out;
}

}  // namespace pellumbrax::folders
