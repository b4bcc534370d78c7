// Cited source files as they are now: each file is read once per operation, inside its folder,
// checked against the digests a card stored, and a moved fragment is found again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/records.hpp"

namespace pellumbrax::sources {

// The largest source file that is read: 8 MiB.
inline constexpr size_t max_source_bytes = 8 * 1024 * 1024;
// The longest cited text handed out, in Unicode scalar values.
inline constexpr size_t max_cited_scalars = 16000;

// One source checked against its file.
struct CurrentSource {
    model::Source source;             // brought up to date with the file as it is now
    std::optional<std::string> text;  // the cited text, at most 16,000 characters; none without a file
    bool changed = false;             // another file, and the fragment is not known to be intact
    bool intact = false;              // another file, but the fragment's text is unchanged
};

// A folder sources may be relative to, by its id.
struct SourceFolder {
    std::string id;
    std::filesystem::path path;
};

// The confined canonical path of a source file. Fails with "Недопустимый путь: {}",
// "Не удалось открыть {}", "Исходник находится за пределами проекта: {}" or
// "Исходник не является файлом: {}".
std::filesystem::path effective_path(const std::filesystem::path& root, std::string_view path);

// The bytes of a source file of at most 8 MiB opened beneath `root`; none when it does not exist.
// Fails with "Недопустимый путь: {}", "Исходник находится за пределами проекта: {}",
// "Исходник не является файлом: {}", "Исходник слишком велик: {}" or "Не удалось открыть {}".
std::optional<std::string> read_source_bytes(const std::filesystem::path& root, std::string_view path);

// A file's text split into lines: a "\r" before "\n" is dropped, a final "\n" ends the last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The cited text: lines start..end (1-based, inclusive) joined with "\n", or the first 80 lines
// without a range.
std::string extract(const std::vector<std::string_view>& lines,
                    std::optional<std::pair<uint64_t, uint64_t>> range);

// Where a fragment whose text no longer matches its lines sits now: first by its stored excerpt,
// then by its digest near its old lines or at lines with its anchor's digest. `line_hashes` is
// filled on first need (the digest of every line) and kept by the caller.
std::optional<std::pair<uint64_t, uint64_t>> relocate(const std::vector<std::string_view>& lines,
                                                      const model::Source& source,
                                                      std::vector<std::string>& line_hashes);

class SourceCache {
public:
    // Over one folder, made canonical: "Папка репозитория недоступна" with the file system's
    // error as its cause when that fails.
    static SourceCache create(const std::optional<std::filesystem::path>& root);
    // Over a project's folders; the root is kept as given, a later id replaces an earlier one.
    static SourceCache with_folders(std::optional<std::filesystem::path> root,
                                    const std::vector<SourceFolder>& folders);

    SourceCache(SourceCache&&) noexcept;
    SourceCache& operator=(SourceCache&&) noexcept;
    ~SourceCache();

    // Checks one source against its file, reading the file on its first use. A failure to read
    // the file is remembered and given again to every source of that file.
    CurrentSource current(const model::Source& source);

    const std::optional<std::filesystem::path>& root() const { return root_; }
    const std::map<std::string, std::filesystem::path>& folders() const { return folders_; }

private:
    struct Entry;
    struct OpenedFolder;
    SourceCache() = default;
    Entry& entry(const std::filesystem::path& folder, const std::string& path);
    OpenedFolder& opened(const std::filesystem::path& folder);

    std::optional<std::filesystem::path> root_;
    std::map<std::string, std::filesystem::path> folders_;
    std::map<std::pair<std::filesystem::path, std::string>, std::unique_ptr<Entry>> files_;
    std::map<std::filesystem::path, std::unique_ptr<OpenedFolder>> opened_;
};

// Digests of cited files kept between scans; a file is read again only when its modification time
// or size changed. Not locked: its owner guards it.
class SourceVersions {
public:
    enum class State { digest, absent, unreadable };
    struct Version {
        State state = State::absent;
        std::string digest;  // with State::digest
    };

    // The current digest of a source file. Never fails: an unsafe path or a failure reads as
    // unreadable, a missing file or a directory as absent; a miss drops the cached entry.
    Version version(const std::filesystem::path& root, std::string_view path);

    // Before a scan: forgets every file that is not among the scan's (folder root, source path) pairs.
    void retain_only(const std::vector<std::pair<std::filesystem::path, std::string>>& keys);
    // A full recheck.
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }

private:
    struct Cached {
        int64_t mtime_sec = 0;
        int64_t mtime_nsec = 0;
        uint64_t size = 0;
        std::string digest;
    };
    std::map<std::pair<std::filesystem::path, std::string>, Cached> entries_;
};

}  // namespace pellumbrax::sources
