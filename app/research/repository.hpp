// The files of a research folder worth reading: an ignore-aware walk ranked so that guides and
// manifests come first, the file index of one run, and bounded text readers confined to the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/walk/walk.hpp"

namespace pellumbrax::research {

inline constexpr size_t max_walk_entries = 30000;  // yielded entries, the root and errors included
inline constexpr size_t max_walk_depth = 16;       // levels below the root
inline constexpr size_t snapshot_files = 120;
inline constexpr size_t max_text_bytes = 262144;
inline constexpr size_t max_file_lines = 6000;

// One file as read: the digest of its whole text and its first 6,000 lines without endings.
struct ReadFile {
    std::string digest;
    std::vector<std::string> lines;

    bool operator==(const ReadFile&) const = default;
};

// The file index of one research folder.
struct Snapshot {
    std::vector<std::string> files;         // rank order, 1 to 120 paths
    std::optional<std::string> folder_id;   // absent for the project's own repository
    std::map<std::string, ReadFile> contents;  // the same paths as `files`, by path
};

// The ranking class of a file name: 0 guides, 1 manifests, 2 entry points, 3 other source and
// documentation files; none when the file is not taken at all.
std::optional<uint8_t> priority(std::string_view name);

// Whether the walk keeps an entry below the root (a refused folder is not entered): generated and
// dependency folders, environment files and secret-looking names are refused.
bool allow_entry(const walk::Entry& entry);

// The relative paths ("/"-separated) of the folder's readable files in rank order (priority, then
// depth, then path bytes), from at most 30,000 walked entries. Fails with
// "Папка проекта недоступна" (the system's error as its cause) when the root cannot be resolved.
std::vector<std::string> repository_files(const std::filesystem::path& root);

// The first 120 files of repository_files that read as non-empty text. Fails as repository_files
// does, or with "В папке не найдено подходящих исходников или документации".
Snapshot snapshot(const std::filesystem::path& root);

// The text of one file of at most 262,144 bytes below a canonical root: the path is resolved and
// confined as the sources are (their messages), then "File is too large or is binary" for a
// larger file or one holding a zero byte, the UTF-8 decoder's error for other bytes.
std::string read_repository_text(const std::filesystem::path& root, std::string_view path);

// read_repository_text split into lines at "\n" or "\r\n" (the first 6,000 kept) with the digest
// of the whole text.
ReadFile read_repository_file(const std::filesystem::path& root, std::string_view path);

}  // namespace pellumbrax::research
