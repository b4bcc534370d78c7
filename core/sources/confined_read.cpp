// Source files are opened beneath the handle of their folder, never by a joined path, so a
// symbolic link or a directory swapped for one cannot lead a read outside the folder.
#include "core/sources/confined_read.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/sources/source_cache.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::sources {
namespace detail {
namespace {

namespace fs = std::filesystem;

enum class Remainder { inside, missing, outside };

// The kernel refuses every absolute symbolic link while resolving beneath a folder, also one
// whose target lies inside it. The path is then made canonical, and when it lies inside the
// folder its canonical remainder is opened beneath the same handle: confinement still rests on
// the handle, the canonical path is only a hint.
Remainder inside_remainder(const fs::path& canonical_root, std::string_view path, std::string& rest) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(canonical_root / fs::path(std::string(path)), ec);
    if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ? Remainder::missing
                                                                                                  : Remainder::outside;
    auto c = canonical.begin();
    for (auto r = canonical_root.begin(); r != canonical_root.end(); ++r, ++c)
        if (c == canonical.end() || *r != *c) return Remainder::outside;
    fs::path remainder;
    for (; c != canonical.end(); ++c) remainder /= *c;
    if (remainder.empty()) return Remainder::outside;
    rest = remainder.string();
    return Remainder::inside;
}

template <class Op>
auto beneath(const OpenFolder& folder, std::string_view path, Op op) -> decltype(op(path)) {
    try {
        return op(path);
    } catch (const os::FileError& e) {
        if (e.kind() != os::FileError::Kind::outside) throw;
        std::string rest;
        switch (inside_remainder(folder.canonical, path, rest)) {
        case Remainder::inside: return op(rest);
        case Remainder::missing: throw os::FileError(os::FileError::Kind::not_found, ENOENT, os::system_message(ENOENT));
        case Remainder::outside: break;
        }
        throw;
    }
}

}  // namespace

OpenFolder open_folder(const fs::path& root) {
    os::Folder folder = os::Folder::open(root.string());
    fs::path canonical = folder.real_path();
    return {std::move(folder), std::move(canonical)};
}

os::FileInfo stat_inside(const OpenFolder& folder, std::string_view path) {
    return beneath(folder, path, [&](std::string_view rel) { return folder.folder.stat(rel); });
}

std::optional<std::string> read_inside(const OpenFolder& folder, std::string_view path) {
    const std::string shown(path);
    try {
        return beneath(folder, path, [&](std::string_view rel) {
            return folder.folder.read_regular_file(rel, max_source_bytes);
        });
    } catch (const os::FileError& e) {
        switch (e.kind()) {
        case os::FileError::Kind::not_found: return std::nullopt;
        case os::FileError::Kind::outside: throw Error("Исходник находится за пределами проекта: " + shown);
        case os::FileError::Kind::not_regular:
        case os::FileError::Kind::not_directory: throw Error("Исходник не является файлом: " + shown);
        case os::FileError::Kind::too_large: throw Error("Исходник слишком велик: " + shown);
        default: rethrow_with("Не удалось открыть " + shown);
        }
    }
}

}  // namespace detail

std::optional<std::string> read_source_bytes(const std::filesystem::path& root, std::string_view path) {
    if (!model::safe_relative_path(path)) throw Error("Недопустимый путь: " + std::string(path));
    std::optional<detail::OpenFolder> folder;
    try {
        folder.emplace(detail::open_folder(root));
    } catch (const os::FileError& e) {
        if (e.kind() == os::FileError::Kind::not_found) return std::nullopt;
        rethrow_with("Не удалось проверить " + std::string(path));
    }
    return detail::read_inside(*folder, path);
}

std::filesystem::path effective_path(const std::filesystem::path& root, std::string_view path) {
    const std::string shown(path);
    if (!model::safe_relative_path(path)) throw Error("Недопустимый путь: " + shown);
    os::FileInfo info;
    std::filesystem::path canonical;
    try {
        const detail::OpenFolder folder = detail::open_folder(root);
        info = detail::stat_inside(folder, path);
        canonical = detail::beneath(folder, path, [&](std::string_view rel) { return folder.folder.real_path(rel); });
    } catch (const os::FileError& e) {
        if (e.kind() == os::FileError::Kind::outside) throw Error("Исходник находится за пределами проекта: " + shown);
        rethrow_with("Не удалось открыть " + shown);
    }
    if (info.type != os::FileType::regular) throw Error("Исходник не является файлом: " + shown);
    return canonical;
}

}  // namespace pellumbrax::sources
