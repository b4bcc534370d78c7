// The source cache of one operation: one entry per cited file (failed, absent or loaded), each
// folder opened once, and the check of a source against its file.
#include "core/sources/source_cache.hpp"

#include <variant>

#include "core/model/fingerprint.hpp"
#include "core/sources/confined_read.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::sources {
namespace {

namespace fs = std::filesystem;

constexpr const char* folder_unavailable = "Папка репозитория недоступна";

struct Failed {
    std::string text;  // the whole rendered chain, given again to every source of the file
};
// A missing file is an answer, not an error: current() clears the stored digests for it, while for
// Failed it throws.
struct Absent {};
// The views in lines point into text, so text must not be changed or moved once lines is filled.
struct Loaded {
    std::string sha256;
    std::string text;
    std::vector<std::string_view> lines;   // views into text
    std::vector<std::string> line_hashes;  // built by the first anchor search
};

std::string cut_scalars(const std::string& text) { return std::string(unicode::take_scalars(text, max_cited_scalars)); }

}  // namespace

struct SourceCache::Entry {
    std::variant<Failed, Absent, Loaded> state;
};

// Either folder holds the open handle or failure holds the rendered error, which entry() copies
// into each file cited from that folder.
struct SourceCache::OpenedFolder {
    std::optional<detail::OpenFolder> folder;
    std::string failure;  // when the folder could not be opened
};

// Defaulted here, where Entry and OpenedFolder are complete, because destroying the owned pointers
// needs their full definitions.
SourceCache::SourceCache(SourceCache&&) noexcept = default;
SourceCache& SourceCache::operator=(SourceCache&&) noexcept = default;
SourceCache::~SourceCache() = default;

SourceCache SourceCache::create(const std::optional<fs::path>& root) {
    SourceCache cache;
    if (!root) return cache;
    try {
        detail::OpenFolder folder = detail::open_folder(*root);
        cache.root_ = folder.canonical;
        auto opened = std::make_unique<OpenedFolder>();
        opened->folder.emplace(std::move(folder));
        // Keyed by the canonical root that current() later passes on, so opened() finds this
        // handle instead of opening the folder again.
        cache.opened_.emplace(*cache.root_, std::move(opened));
    } catch (const std::exception&) {
        rethrow_with(folder_unavailable);
    }
    return cache;
}

SourceCache SourceCache::with_folders(std::optional<fs::path> root, const std::vector<SourceFolder>& folders) {
    SourceCache cache;
    // Nothing is opened here. A bad folder shows up only when a source in it is first checked,
    // unlike in create(), which throws at once.
    cache.root_ = std::move(root);
    // When an id occurs twice, the later path wins.
    for (const SourceFolder& folder : folders) cache.folders_.insert_or_assign(folder.id, folder.path);
    return cache;
}

SourceCache::OpenedFolder& SourceCache::opened(const fs::path& folder) {
    auto [it, inserted] = opened_.try_emplace(folder);
    if (!inserted) return *it->second;
    it->second = std::make_unique<OpenedFolder>();
    try {
        // The inner try puts the folder message on top of the cause; the outer one renders the
        // whole chain to text, so a failed opening is remembered and not retried.
        try {
            it->second->folder.emplace(detail::open_folder(folder));
        } catch (const std::exception&) {
            rethrow_with(folder_unavailable);
        }
    } catch (const std::exception& e) {
        it->second->failure = error_chain(e);
    }
    return *it->second;
}

SourceCache::Entry& SourceCache::entry(const fs::path& folder, const std::string& path) {
    // The key joins folder and path, so several sources citing one file share a single read,
    // digest and line split.
    auto [it, inserted] = files_.try_emplace({folder, path});
    if (!inserted) return *it->second;
    it->second = std::make_unique<Entry>();
    Entry& entry = *it->second;
    const OpenedFolder& open = opened(folder);
    if (!open.folder) {
        entry.state = Failed{open.failure};
        return entry;
    }
    try {
        // read_inside() requires a path that has already passed this check.
        if (!model::safe_relative_path(path)) throw Error("Недопустимый путь: " + path);
        std::optional<std::string> bytes = detail::read_inside(*open.folder, path);
        if (!bytes) {
            entry.state = Absent{};
            return entry;
        }
        if (auto bad = unicode::utf8_error(*bytes)) {
            // Thrown and caught on the spot because rethrow_with() needs a current exception to
            // add its message to.
            try {
                throw Error(*bad);
            } catch (const Error&) {
                rethrow_with("Исходник не в UTF-8: " + path);
            }
        }
        Loaded loaded;
        loaded.sha256 = model::digest(*bytes);
        loaded.text = std::move(*bytes);
        entry.state = std::move(loaded);
        // Split only after the move into the entry: moving a short string can relocate its
        // characters and leave earlier views dangling.
        Loaded& held = std::get<Loaded>(entry.state);
        held.lines = split_lines(held.text);  // views into the text where it now stays
    } catch (const std::exception& e) {
        entry.state = Failed{error_chain(e)};
    }
    return entry;
}

CurrentSource SourceCache::current(const model::Source& source) {
    const fs::path* folder = nullptr;
    if (!source.folderId || *source.folderId == "primary") {
        if (root_) folder = &*root_;
    } else if (auto it = folders_.find(*source.folderId); it != folders_.end()) {
        folder = &it->second;
    }
    // With no known folder there is nothing to compare, so the source comes back as it was, with
    // both flags false.
    if (!folder) return {source, source.excerpt, false, false};

    Entry& entry = this->entry(*folder, source.path);
    if (const Failed* failed = std::get_if<Failed>(&entry.state)) throw Error(failed->text);

    CurrentSource result;
    result.source = source;
    if (std::holds_alternative<Absent>(entry.state)) {
        result.source.sha256.reset();
        result.source.fragmentSha256.reset();
        result.source.fragmentAnchor.reset();
        result.source.excerpt.reset();
        // Absence counts as a change only if a digest had been recorded, that is, if the file was
        // once read.
        result.changed = source.sha256.has_value();
        return result;
    }

    Loaded& file = std::get<Loaded>(entry.state);
    const bool file_changed = !source.sha256 || *source.sha256 != file.sha256;
    const uint64_t n = file.lines.size();

    std::optional<std::pair<uint64_t, uint64_t>> range;
    // The end is clamped to the file: in 10 lines, 8-15 becomes 8-10. A start at 12 gives no
    // range, and extract() then takes up to the first 80 lines.
    if (source.startLine && source.endLine && n >= *source.startLine)
        range = std::pair{*source.startLine, std::min(*source.endLine, n)};
    std::string cited = extract(file.lines, range);

    // The search runs only if the old lines no longer match. With two lines inserted above a
    // fragment at 5-7, it is found at 7-9; if the search fails, the old range stays.
    if (source.fragmentSha256 && file_changed && model::digest(cited) != *source.fragmentSha256) {
        if (auto moved = relocate(file.lines, source, file.line_hashes)) {
            range = moved;
            cited = extract(file.lines, range);
        }
    }

    model::Source& out = result.source;
    out.sha256 = file.sha256;
    out.startLine.reset();
    out.endLine.reset();
    if (range) {
        out.startLine = range->first;
        out.endLine = range->second;
    }
    out.fragmentSha256.reset();
    out.fragmentAnchor.reset();
    if (source.fragmentSha256 && range) {
        out.fragmentSha256 = model::digest(cited);
        // Reuses the digests an anchor search left behind; otherwise only this one line is
        // digested.
        out.fragmentAnchor = file.line_hashes.size() == n ? file.line_hashes[range->first - 1]
                                                          : model::digest(file.lines[range->first - 1]);
    }
    out.excerpt.reset();
    // An excerpt is stored whole or not at all, since relocate() compares it line by line and a
    // cut last line would not match. Only the displayed text is shortened.
    if (source.excerpt && unicode::scalar_count(cited) <= max_cited_scalars) out.excerpt = cited;

    const bool same_fragment = source.fragmentSha256 && out.fragmentSha256 && *source.fragmentSha256 == *out.fragmentSha256;
    // The flags exclude each other, and both are false for an unchanged file. A changed file
    // without a fragment digest counts as changed.
    result.intact = file_changed && same_fragment;
    result.changed = file_changed && !same_fragment;
    result.text = cut_scalars(cited);
    return result;
}

}  // namespace pellumbrax::sources
