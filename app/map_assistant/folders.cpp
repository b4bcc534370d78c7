// Folder listing, paging, the literal search and citations of one assistant turn.
#include "app/map_assistant/folders.hpp"

#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <tuple>

#include "app/research/repository.hpp"
#include "core/model/fingerprint.hpp"
#include "core/sources/source_cache.hpp"
#include "platform/error/error.hpp"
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

    nlohmann::json matches = nlohmann::json::array();
    size_t hits = 0, scanned = 0;
    uint64_t next = request.offset;
    while (hits < search_hits && scanned < scanned_per_search && next < paths.size()) {
        const std::string& path = *paths[next++];
        ++scanned;
        std::string text;
        try {
            text = research::read_repository_text(root, path);
        } catch (const std::exception&) {
            continue;  // unreadable, too large, binary or not UTF-8: skipped, still counted
        }
        std::vector<std::string_view> lines = sources::split_lines(text);
        if (lines.size() > research::max_file_lines) lines.resize(research::max_file_lines);
        size_t in_file = 0;
        for (size_t i = 0; i < lines.size() && in_file < hits_per_file && hits < search_hits; ++i) {
            if (lines[i].find(needle) == std::string_view::npos) continue;
            matches.push_back({{"line", i + 1}, {"path", path}});
            ++in_file;
            ++hits;
        }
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
