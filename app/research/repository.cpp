// The research walk over a folder and the bounded readers of its files.
#include "app/research/repository.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "core/model/fingerprint.hpp"
#include "core/sources/source_cache.hpp"
#include "platform/error/error.hpp"
#include "platform/os/folder.hpp"
#include "platform/unicode/ascii.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::research {

namespace {

namespace fs = std::filesystem;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), s) != names.end();
}

constexpr std::array<std::string_view, 9> manifests = {
    "go.mod", "pom.xml", "cargo.toml", "package.json", "build.gradle", "pubspec.yaml", "pyproject.toml",
    "build.gradle.kts", "tauri.conf.json"};

constexpr std::array<std::string_view, 41> extensions = {
    "c",     "h",     "rs",   "ts",   "js",   "go",    "py",    "kt",       "cs",  "rb",  "md",
    "sh",    "tsx",   "jsx",  "mjs",  "cjs",  "vue",   "php",   "cpp",      "sql", "txt", "rst",
    "css",   "yml",   "xml",  "ps1",  "bat",  "cmd",   "java",  "dart",     "scss", "json", "toml",
    "yaml",  "html",  "swift", "proto", "jsonc", "svelte", "graphql", "markdown"};

constexpr std::array<std::string_view, 6> entry_points = {"main.", "app.", "lib.", "mod.", "index.", "server."};

constexpr std::array<std::string_view, 8> pruned = {"gen",    "dist",     "build",       "target",
                                                    "vendor", "coverage", "__pycache__", "node_modules"};

constexpr std::array<std::string_view, 5> secret_words = {"secret", "credential", "password", "private-key",
                                                          "api-key"};

// Key material and login files that the words above miss: private keys and certificates, ssh
// identities, package-registry and netrc logins, cloud service-account key files.
bool key_material(std::string_view name) {
    for (std::string_view suffix : {".pem", ".key", ".p12", ".pfx", ".ppk"})
        if (ends_with(name, suffix)) return true;
    for (std::string_view prefix : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})
        if (starts_with(name, prefix)) return true;
    if (name == ".npmrc" || name == ".netrc" || name == "_netrc" || name == ".pypirc") return true;
    if (ends_with(name, ".json"))
        for (std::string_view word : {"service-account", "service_account", "serviceaccount"})
            if (contains(name, word)) return true;
    return false;
}

struct Ranked {
    uint8_t priority;
    size_t depth;
    std::string path;
};

fs::path canonical_root(const fs::path& root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec) {
        try {
            throw Error(ec.message());
        } catch (const Error&) {
            rethrow_with("Папка проекта недоступна");
        }
    }
    return canonical;
}

}  // namespace

// Names are compared after ASCII lower-casing. Invalid UTF-8 bytes are left as they are: every
// rule here and in allow_entry is ASCII, so replacing them first would change no outcome.
std::optional<uint8_t> priority(std::string_view file_name) {
    const std::string name = ascii::lower(file_name);
    if (starts_with(name, "readme") || name == "plan.md" || name == "architecture.md") return 0;
    if (one_of(name, manifests)) return 1;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || !one_of(std::string_view(name).substr(dot + 1), extensions)) return std::nullopt;
    for (std::string_view prefix : entry_points)
        if (starts_with(name, prefix)) return 2;
    return 3;
}

bool allow_entry(const walk::Entry& entry) {
    const std::string name = ascii::lower(entry.name);
    if (one_of(name, pruned)) return false;
    if (starts_with(name, ".env")) return false;
    for (std::string_view word : secret_words)
        if (contains(name, word)) return false;
    return !key_material(name);
}

std::vector<std::string> repository_files(const fs::path& root) {
    const fs::path canonical = canonical_root(root);
    walk::Options options;
    options.max_depth = max_walk_depth;
    options.filter = allow_entry;
    std::vector<Ranked> kept;
    size_t taken = 0;
    try {
        walk::walk(canonical.string(), options, [&](const walk::Entry& entry) {
            if (taken == max_walk_entries) return false;
            ++taken;
            if (entry.error || entry.type != os::FileType::regular || entry.depth == 0) return true;
            if (!unicode::is_valid_utf8(entry.path)) return true;
            if (auto p = priority(entry.name)) kept.push_back({*p, entry.depth, entry.path});
            return true;
        });
    } catch (const os::FileError&) {
        rethrow_with("Папка проекта недоступна");
    }
    std::sort(kept.begin(), kept.end(), [](const Ranked& a, const Ranked& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (a.depth != b.depth) return a.depth < b.depth;
        return a.path < b.path;
    });
    std::vector<std::string> paths;
    paths.reserve(kept.size());
    for (Ranked& r : kept) paths.push_back(std::move(r.path));
    return paths;
}

Snapshot snapshot(const fs::path& root) {
    const fs::path canonical = canonical_root(root);
    Snapshot out;
    for (const std::string& path : repository_files(canonical)) {
        ReadFile file;
        try {
            file = read_repository_file(canonical, path);
        } catch (const std::exception&) {
            continue;  // too large, binary, not UTF-8, gone or outside: not indexed
        }
        if (file.lines.empty()) continue;
        out.files.push_back(path);
        out.contents.emplace(path, std::move(file));
        if (out.contents.size() == snapshot_files) break;
    }
    if (out.files.empty()) throw Error("В папке не найдено подходящих исходников или документации");
    return out;
}

std::string read_repository_text(const fs::path& root, std::string_view path) {
    const fs::path file = sources::effective_path(root, path);
    // The file is opened again beneath the root's handle by its canonical remainder, with a final
    // link not followed: an entry swapped for a link since the check cannot lead outside.
    const std::string rest = file.lexically_relative(root).string();
    std::string bytes;
    try {
        bytes = os::Folder::open(root.string()).read_regular_file(rest, max_text_bytes, os::Follow::not_last);
    } catch (const os::FileError& e) {
        if (e.kind() == os::FileError::Kind::too_large) throw Error("File is too large or is binary");
        throw;
    }
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) throw Error("File is too large or is binary");
    if (auto bad = unicode::utf8_error(bytes)) throw Error(*bad);
    return bytes;
}

ReadFile read_repository_file(const fs::path& root, std::string_view path) {
    const std::string text = read_repository_text(root, path);
    ReadFile out;
    out.digest = model::digest(text);
    std::vector<std::string_view> lines = sources::split_lines(text);
    if (lines.size() > max_file_lines) lines.resize(max_file_lines);
    out.lines.assign(lines.begin(), lines.end());
    return out;
}

}  // namespace pellumbrax::research
