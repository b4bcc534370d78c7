// The assistant's one way of changing a project file: replacing one exact, unique fragment of a
// file read in the same turn. Confined beneath the folder, checked against what was read (or this
// turn's last write), CRLF-aware, bounded per file and per turn, and written through an exclusive
// temporary file that is flushed, checked against the disk once more and renamed over the target.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/record.hpp"

namespace pellumbrax::desktop {

inline constexpr size_t max_file_bytes = 262144;      // a file before and after an edit
inline constexpr size_t max_turn_bytes = 2097152;     // before + after of a turn's changes

// One project file changed in a turn: its text before the turn's first change and after its last.
struct FileChange {
    std::string folderId;
    std::string folderName;
    std::string path;
    std::string before;
    std::string after;

    bool operator==(const FileChange&) const = default;
};

// The arguments of replace_folder_text.
struct Replacement {
    std::string folderId;
    std::string path;
    std::string oldText;
    std::string newText;

    // Reads the call's argument text: the four strings, as an object or an array in this order;
    // unknown or repeated keys refused. Fails with "Invalid file edit arguments: " and the reason.
    static Replacement read(std::string_view arguments);

    // Replaces the fragment in `path` below `root`. `expected_digest` is the digest of the newest
    // read of the file in this turn; `changes` is the turn's change list, updated on a write.
    // Returns {changed, path}; every failure leaves the file and the list as they were.
    nlohmann::json apply(const std::string& root, const std::string& folder_name,
                         const std::string& expected_digest, std::vector<FileChange>& changes) const;
};

// The tool definition offered to the model.
nlohmann::json schema();

// The text of the regular file `name` in the directory `dir_fd`, a final link never followed:
// "The file must be a regular file", "Expected a UTF-8 text file of at most 256 KiB", or the
// UTF-8 decoder's error.
std::string read(int dir_fd, const std::string& name);

// Replaces `name` in `dir_fd` with `text` through ".pellumbrax-edit-<uuid>.tmp" (created
// exclusively, given `mode`, flushed), provided the file still holds `expected` right before the
// rename: "The file changed while preparing the edit" otherwise. No temporary file is left behind.
void write(int dir_fd, const std::string& name, mode_t mode, std::string_view expected, std::string_view text);

// Drops the changes whose text ended as it began (a file changed back).
void prune_unchanged(std::vector<FileChange>& changes);

constexpr auto json_describe(json::Tag<FileChange>) {
    return json::record<FileChange>("struct FileChange", json::field("folderId", &FileChange::folderId),
                                    json::field("folderName", &FileChange::folderName),
                                    json::field("path", &FileChange::path),
                                    json::field("before", &FileChange::before),
                                    json::field("after", &FileChange::after));
}

constexpr auto json_describe(json::Tag<Replacement>) {
    return json::record<Replacement>("struct Replacement", json::field("folderId", &Replacement::folderId),
                                     json::field("path", &Replacement::path),
                                     json::field("oldText", &Replacement::oldText),
                                     json::field("newText", &Replacement::newText))
        .deny_unknown();
}

}  // namespace pellumbrax::desktop
