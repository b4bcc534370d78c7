// Reading a source file beneath its folder's handle, with the messages the source commands show.
// Shared by the source cache and the digest cache; callers outside use source_cache.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/folder.hpp"

namespace pellumbrax::sources::detail {

// A folder opened once, with the canonical path of what was opened.
struct OpenFolder {
    os::Folder folder;
    std::filesystem::path canonical;
};

// Follows links in the folder's own path (the user chose it). Throws os::FileError.
OpenFolder open_folder(const std::filesystem::path& root);

// Information on `path` beneath the folder, following links that stay inside. Throws os::FileError.
os::FileInfo stat_inside(const OpenFolder& folder, std::string_view path);

// The file's bytes, none when it does not exist; the messages of read_source_bytes. `path` must
// already be a safe relative path.
std::optional<std::string> read_inside(const OpenFolder& folder, std::string_view path);

}  // namespace pellumbrax::sources::detail
