// The project folders selected for one assistant turn as the map tools see them: each folder's
// file list walked once per turn, pages of paths, a literal search, the record of every read, and
// cited line ranges turned into card sources. The caller holds the turn's draft lock throughout.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/store/stored_project.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::folders {

inline constexpr size_t page_paths = 90;
inline constexpr size_t search_hits = 24;
inline constexpr size_t hits_per_file = 3;
inline constexpr size_t scanned_per_search = 450;
inline constexpr size_t max_query_chars = 160;
inline constexpr size_t max_excerpt_chars = 16000;

// One selected folder.
struct Folder {
    std::string root;  // as the store keeps it, not made canonical
    std::string name;  // display name, the folderName of file changes
    std::optional<std::vector<std::string>> files;  // the walk's list, once first needed
};

// What one successful read of a file range left behind.
struct ReadFragment {
    std::string sha256;               // digest of the whole file text as read
    std::vector<std::string> lines;   // the lines handed to the model
    uint64_t start = 0;               // 1-based number of the first of them
};

// Reads by (folder id, path) exactly as requested, in the order they happened; only appended.
using Reads = std::map<std::pair<std::string, std::string>, std::vector<ReadFragment>>;

// Arguments of the folder tools. Unknown keys are ignored.
struct List {
    std::string folderId;
    std::optional<std::string> prefix;
    uint64_t offset = 0;
};

struct Search {
    std::string folderId;
    std::string query;
    std::optional<std::string> prefix;
    uint64_t offset = 0;
};

// A line range of a file: what read_folder_file reads and what attach_folder_evidence cites.
struct Range {
    std::string folderId;
    std::string path;
    uint64_t startLine = 0;
    uint64_t endLine = 0;
};

struct Evidence {
    std::string cardId;
    std::vector<Range> files;
};

class Folders {
public:
    Folders() = default;
    // One folder per record, keyed by id; of two records with one id the later is kept.
    explicit Folders(const std::vector<store::ProjectFolder>& selected);

    // The folder with its file list, walking it first when the list is still absent. Fails with
    // "This folder is outside the selected scope" or the walk's error (nothing kept, so the next
    // call walks again).
    const Folder& folder(const std::string& id);

    // The folder without walking it; null when the id was not selected.
    const Folder* find(const std::string& id) const;

    const std::map<std::string, Folder>& all() const { return folders_; }

    // list_folder_files: {files, folderId, nextOffset, totalFiles}, 90 paths a page.
    nlohmann::json list(const List& request);

    // search_folder_files: {folderId, matches: [{line, path}], nextOffset}; at most 24 hits, 3 per
    // file, 450 files scanned per call; nextOffset counts files.
    nlohmann::json search(const Search& request);

    // The cited ranges as card sources, in order, each inside one earlier read of its file; fails
    // as a whole with "Read the entire cited range first". Reads nothing from disk.
    static std::vector<model::Source> citations(const std::vector<Range>& ranges, const Reads& reads);

private:
    std::map<std::string, Folder> folders_;
};

constexpr auto json_describe(json::Tag<List>) {
    return json::record<List>("struct List", json::field("folderId", &List::folderId),
                              json::field("prefix", &List::prefix), json::field("offset", &List::offset));
}

constexpr auto json_describe(json::Tag<Search>) {
    return json::record<Search>("struct Search", json::field("folderId", &Search::folderId),
                                json::field("query", &Search::query), json::field("prefix", &Search::prefix),
                                json::field("offset", &Search::offset));
}

constexpr auto json_describe(json::Tag<Range>) {
    return json::record<Range>("struct Range", json::field("folderId", &Range::folderId),
                               json::field("path", &Range::path), json::field("startLine", &Range::startLine),
                               json::field("endLine", &Range::endLine));
}

constexpr auto json_describe(json::Tag<Evidence>) {
    return json::record<Evidence>("struct Evidence", json::field("cardId", &Evidence::cardId),
                                  json::field("files", &Evidence::files));
}

}  // namespace pellumbrax::folders
