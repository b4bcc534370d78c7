// The embedded interface files: a perfect-hash table from request path to a Brotli stream,
// generated at build time, plus the script hashes the content security policy needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellumbrax::shell {

struct Asset {
    std::string_view path;     // "/index.html", "/assets/index-CEXeTr0d.js"
    std::string_view brotli;   // the file as one Brotli stream
    std::size_t plain_size;    // bytes once decompressed
    bool page;                 // an HTML page: gets the security policy
    std::span<const std::string_view> page_sources;  // the page's own inline-script hashes
};

struct AssetTable {
    std::uint64_t key;  // seed of asset_hash
    std::span<const std::array<std::uint32_t, 2>> displacements;
    std::span<const Asset> rows;  // in slot order
    // "'sha256-<base64>'" for every script file of the table.
    std::span<const std::string_view> script_sources;

    // The row for exactly this path (every byte compared), or nullptr. No search: one hash,
    // one displacement pair, one comparison.
    const Asset* find(std::string_view path) const noexcept;
    // The decompressed bytes of the file at path, or nullopt when the path is not in the table.
    std::optional<std::string> read(std::string_view path) const;
};

// The file's decompressed bytes. A stream that does not decode is a build fault (Bug).
std::string decompress(const Asset& asset);

// The content type served for a path, from its extension.
std::string_view content_type(std::string_view path);

}  // namespace pellumbrax::shell
