// Lookup and decompression of the embedded interface files.
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>

#include "platform/error/error.hpp"
#include "platform/shell/asset_hash.hpp"

namespace pellumbrax::shell {

const Asset* AssetTable::find(std::string_view path) const noexcept {
    if (rows.empty() || displacements.empty()) return nullptr;
    const AssetHash h = asset_hash(key, path);
    const auto& d = displacements[h.bucket_hash % displacements.size()];
    const Asset& row = rows[asset_slot(h, d[0], d[1], rows.size())];
    return row.path == path ? &row : nullptr;
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
    const Asset* asset = find(path);
    if (!asset) return std::nullopt;
    return decompress(*asset);
}

std::string decompress(const Asset& asset) {
    std::string out(asset.plain_size, '\0');
    size_t size = out.size();
    const auto result = BrotliDecoderDecompress(
        asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()), &size,
        reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size)
        throw Bug("embedded file " + std::string(asset.path) + " does not decompress");
    return out;
}

std::string_view content_type(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},          {".js", "text/javascript"},
        {".css", "text/css"},            {".avif", "image/avif"},
        {".webp", "image/webp"},         {".png", "image/png"},
        {".svg", "image/svg+xml"},       {".json", "application/json"},
        {".woff2", "font/woff2"},        {".ico", "image/x-icon"},
    };
    for (const auto& t : types)
        if (path.ends_with(t.extension)) return t.type;
    return "application/octet-stream";
}

}  // namespace pellumbrax::shell
