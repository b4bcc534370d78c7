// Build-time packer: compresses a built interface folder with Brotli into a C++ source holding a
// perfect-hash table (path -> Brotli stream) and the script hashes of the security policy.
// Usage: pb_pack_assets <dist folder> <out.cpp> <function name>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "platform/crypto/crypto.hpp"
#include "platform/shell/asset_hash.hpp"

namespace fs = std::filesystem;
using pellumbrax::shell::asset_hash;
using pellumbrax::shell::asset_slot;

namespace {

struct File {
    std::string path;
    std::string plain;
    std::string brotli;
    bool page = false;
    std::vector<std::string> page_sources;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

bool ends_with(const std::string& s, std::string_view tail) { return s.ends_with(tail); }

// Raster images are already compressed: keep them inside the Brotli framing as they are.
bool incompressible(const std::string& path) {
    for (auto ext : {".avif", ".webp", ".png", ".jpg", ".woff2"})
        if (ends_with(path, ext)) return true;
    return false;
}

std::string brotli(const std::string& plain, bool fast) {
    size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(fast ? 0 : BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

std::string source_of(std::string_view bytes) {
    const auto digest = pellumbrax::crypto::sha256(bytes);
    return "'sha256-" +
           pellumbrax::crypto::base64(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                       digest.size())) +
           "'";
}

// Hashes of the inline scripts of a page (a <script> element without a src attribute).
std::vector<std::string> inline_script_sources(const std::string& html) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = html.find("<script", at)) != std::string::npos) {
        const size_t tag_end = html.find('>', at);
        if (tag_end == std::string::npos) break;
        const std::string tag = html.substr(at, tag_end - at);
        const size_t close = html.find("</script>", tag_end);
        if (close == std::string::npos) break;
        if (tag.find(" src=") == std::string::npos && close > tag_end + 1)
            out.push_back(source_of(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
        at = close;
    }
    return out;
}

struct Layout {
    uint64_t key = 0;
    std::vector<std::array<uint32_t, 2>> displacements;
    std::vector<int> slots;  // slot -> file index
};

// Hash and displace: buckets of about five keys, largest first, each given the first pair
// (d1, d2) that puts all its keys on free slots.
bool try_layout(const std::vector<File>& files, uint64_t key, Layout& layout) {
    const size_t n = files.size();
    const size_t buckets = std::max<size_t>(1, (n + 4) / 5);
    std::vector<std::vector<size_t>> members(buckets);
    for (size_t i = 0; i < n; ++i) members[asset_hash(key, files[i].path).bucket_hash % buckets].push_back(i);
    std::vector<size_t> order(buckets);
    for (size_t b = 0; b < buckets; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });
    layout.key = key;
    layout.displacements.assign(buckets, {0, 0});
    layout.slots.assign(n, -1);
    for (size_t b : order) {
        if (members[b].empty()) continue;
        bool placed = false;
        for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                std::vector<uint64_t> chosen;
                bool ok = true;
                for (size_t i : members[b]) {
                    const uint64_t s = asset_slot(asset_hash(key, files[i].path), d1, d2, n);
                    if (layout.slots[s] != -1 || std::find(chosen.begin(), chosen.end(), s) != chosen.end()) {
                        ok = false;
                        break;
                    }
                    chosen.push_back(s);
                }
                if (!ok) continue;
                for (size_t k = 0; k < chosen.size(); ++k) layout.slots[chosen[k]] = static_cast<int>(members[b][k]);
                layout.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return false;
    }
    return true;
}

void literal(std::string& out, std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 40 == 0) out += "\"\n\"";
        const auto c = static_cast<unsigned char>(bytes[i]);
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    out += '"';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <dist folder> <out.cpp> <function name>\n", argv[0]);
        return 2;
    }
    try {
        const fs::path root = argv[1];
        std::vector<File> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            File f;
            f.path = "/" + fs::relative(entry.path(), root).generic_string();
            f.plain = read_file(entry.path());
            f.brotli = brotli(f.plain, incompressible(f.path));
            f.page = ends_with(f.path, ".html");
            if (f.page) f.page_sources = inline_script_sources(f.plain);
            files.push_back(std::move(f));
        }
        std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
        if (files.empty()) throw std::runtime_error("no files in " + root.string());

        Layout layout;
        uint64_t key = 0x70656c6c756d6272ull;
        while (!try_layout(files, key, layout)) ++key;

        std::string out;
        out += "// Generated by pack_assets from the built interface. Do not edit.\n";
        out += "#include \"platform/shell/assets.hpp\"\n\nnamespace {\nusing namespace std::string_view_literals;\n";
        for (size_t i = 0; i < files.size(); ++i) {
            out += "constexpr std::string_view data" + std::to_string(i) + " = ";
            literal(out, files[i].brotli);
            out += "sv;\n";
            if (!files[i].page_sources.empty()) {
                out += "constexpr std::string_view page" + std::to_string(i) + "[] = {";
                for (const auto& s : files[i].page_sources) out += "\"" + s + "\"sv, ";
                out += "};\n";
            }
        }
        std::vector<std::string> scripts;
        for (const auto& f : files)
            if (ends_with(f.path, ".js") || ends_with(f.path, ".mjs")) scripts.push_back(source_of(f.plain));
        out += "constexpr std::string_view scripts[] = {\"\"sv";  // never empty; the first is skipped
        for (const auto& s : scripts) out += ",\n    \"" + s + "\"sv";
        out += "};\nconstexpr std::array<std::uint32_t, 2> displacements[] = {";
        for (const auto& d : layout.displacements)
            out.append("{").append(std::to_string(d[0])).append("u, ").append(std::to_string(d[1])).append("u}, ");
        out += "};\nconstexpr pellumbrax::shell::Asset rows[] = {\n";
        for (int i : layout.slots) {
            const File& f = files[static_cast<size_t>(i)];
            out += "    {";
            literal(out, f.path);
            out += "sv, data" + std::to_string(i) + ", " + std::to_string(f.plain.size()) + "u, " +
                   (f.page ? "true" : "false") + ", " +
                   (f.page_sources.empty() ? std::string("{}") : "page" + std::to_string(i)) + "},\n";
        }
        out += "};\n}  // namespace\n\nnamespace pellumbrax::shell {\nconst AssetTable& ";
        out += argv[3];
        out += "() {\n    static const AssetTable table{" + std::to_string(layout.key) +
               "ull, displacements, rows, std::span(scripts).subspan(1)};\n    return table;\n}\n}  // namespace pellumbrax::shell\n";

        const std::string tmp = std::string(argv[2]) + ".tmp";
        {
            std::ofstream o(tmp, std::ios::binary);
            o << out;
            if (!o) throw std::runtime_error("cannot write " + tmp);
        }
        fs::rename(tmp, argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pack_assets: %s\n", e.what());
        return 1;
    }
    return 0;
}
