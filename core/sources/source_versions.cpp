// The digest cache of the changed-source scan: a file is read again only when its modification
// time or size differs from the pair cached with its digest.
#include <algorithm>
#include <set>

#include "core/model/fingerprint.hpp"
#include "core/sources/confined_read.hpp"
#include "core/sources/source_cache.hpp"

namespace pellumbrax::sources {

SourceVersions::Version SourceVersions::version(const std::filesystem::path& root, std::string_view path) {
    // Returns before a key is built, so an unsafe path never touches the cache.
    if (!model::safe_relative_path(path)) return {State::unreadable, {}};
    const std::pair<std::filesystem::path, std::string> key{root, std::string(path)};
    os::FileInfo info;
    try {
        const detail::OpenFolder folder = detail::open_folder(root);
        info = detail::stat_inside(folder, path);
    } catch (const os::FileError& e) {
        // Without this, a file that vanished and came back with its old time and size would be
        // given its old digest unread.
        entries_.erase(key);
        return {e.kind() == os::FileError::Kind::not_found ? State::absent : State::unreadable, {}};
    } catch (const std::exception&) {
        entries_.erase(key);
        return {State::unreadable, {}};
    }
    if (info.type != os::FileType::regular) {
        entries_.erase(key);
        return {State::absent, {}};
    }
    if (auto it = entries_.find(key); it != entries_.end() && it->second.mtime_sec == info.mtime_sec &&
                                      it->second.mtime_nsec == info.mtime_nsec && it->second.size == info.size)
        return {State::digest, it->second.digest};

    // The stale entry goes before the read, so a failed read leaves nothing behind. It also has to
    // go because emplace below does not replace an existing key.
    entries_.erase(key);
    std::optional<std::string> bytes;
    try {
        bytes = read_source_bytes(root, path);
    } catch (const std::exception&) {
        return {State::unreadable, {}};
    }
    // The file can disappear between the stat above and this read.
    if (!bytes) return {State::absent, {}};
    std::string digest = model::digest(*bytes);
    // Stores the time and size taken before the read. If the file is changed in between, the next
    // stat normally differs from this pair and the file is read again.
    entries_.emplace(key, Cached{info.mtime_sec, info.mtime_nsec, info.size, digest});
    return {State::digest, std::move(digest)};
}

void SourceVersions::retain_only(const std::vector<std::pair<std::filesystem::path, std::string>>& keys) {
    // The set makes each lookup logarithmic and absorbs duplicate keys.
    const std::set<std::pair<std::filesystem::path, std::string>> keep(keys.begin(), keys.end());
    std::erase_if(entries_, [&](const auto& entry) { return !keep.contains(entry.first); });
}

}  // namespace pellumbrax::sources
