// Cited passages as their files hold them now, and the cards whose cited files have changed.
#include <algorithm>
#include <map>
#include <set>

#include "app/projects/commands.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::app::projects {

namespace {
constexpr size_t max_prefetch = 4;

std::optional<std::string_view> folder_of(const model::Source& source) {
    if (!source.folderId) return std::nullopt;
    return std::string_view(*source.folderId);
}
}  // namespace

// Throws for an unknown card, a bad index or a passage with no text; `prefetch_source_excerpts`
// relies on that to leave a slot empty.
SourceView project_source(const store::StoredProject& stored, sources::SourceCache& cache, std::string_view card_id,
                          uint64_t index) {
    const model::Card* card = stored.project.card(card_id);
    // The card is tested before its sources are touched. With three sources, indexes 0 to 2 pass
    // and 3 throws.
    if (!card || index >= card->sources.size()) throw Error("Исходник не найден");
    const model::Source& source = card->sources[index];
    sources::CurrentSource current = cache.current(source);
    if (!current.text) throw Error("На этом устройстве нет этого фрагмента кода");
    // Text was found although the source's folder has no root here, so the view keeps the citation
    // as recorded instead of the current one.
    bool historical = !stored.source_root(folder_of(source)).has_value();
    return {historical ? source : std::move(current.source), std::move(*current.text), historical};
}

SourceView read_source(const store::Store& store, std::string_view id, std::string_view card_id, uint64_t index) {
    store::StoredProject stored = store.get(id);
    sources::SourceCache cache = stored.source_cache();
    return project_source(stored, cache, card_id, index);
}

std::vector<std::optional<SourceView>> prefetch_source_excerpts(const store::Store& store, std::string_view id,
                                                                const std::vector<SourceExcerptRequest>& excerpts) {
    if (excerpts.size() > max_prefetch) throw Error("Выберите до четырёх фрагментов");
    store::StoredProject stored = store.get(id);
    std::vector<std::optional<SourceView>> out;
    // Checked after the project is loaded, so even an empty list goes through `store.get`.
    if (excerpts.empty()) return out;
    // One cache serves all the requests of this call.
    sources::SourceCache cache = stored.source_cache();
    for (const SourceExcerptRequest& request : excerpts) {
        try {
            out.emplace_back(project_source(stored, cache, request.cardId, request.index));
        } catch (const Error&) {
            // An empty slot keeps `out[i]` matched to `excerpts[i]`. Other exception types still
            // end the call.
            out.emplace_back(std::nullopt);
        }
    }
    return out;
}

std::vector<std::string> changed_source_cards(const store::Store& store, std::string_view id, bool recheck,
                                              sources::SourceVersions& versions) {
    store::StoredProject stored = store.get(id);
    if (recheck) versions.clear();

    using Key = std::pair<std::filesystem::path, std::string>;
    std::map<Key, std::vector<std::pair<std::string, std::string>>> groups;  // file -> (card, recorded digest)
    // Files in the order first cited, each once; the map alone would sort them.
    std::vector<Key> order;
    // Reversed links: from a card to the cards that depend on it.
    std::map<std::string, std::vector<std::string>> dependents;
    for (const model::Card& card : stored.project.cards) {
        for (const model::Source& source : card.sources) {
            if (!source.sha256) continue;
            std::optional<std::filesystem::path> root = stored.source_root(folder_of(source));
            if (!root) continue;
            Key key{*root, source.path};
            auto [it, fresh] = groups.try_emplace(key);
            if (fresh) order.push_back(key);
            it->second.emplace_back(card.id, *source.sha256);
        }
        // Outside the source loop, so cards without sources still pass a change along.
        for (const std::string& dependency : card.dependsOn) dependents[dependency].push_back(card.id);
    }
    versions.retain_only(order);

    std::set<std::string> marked;
    std::vector<std::string> work;
    auto mark = [&](const std::string& card_id) {
        // Only a newly marked card is queued, so cards that depend on each other in a circle
        // cannot loop forever.
        if (marked.insert(card_id).second) work.push_back(card_id);
    };
    for (const Key& key : order) {
        sources::SourceVersions::Version version = versions.version(key.first, key.second);
        // A file that can't be read proves no change, so it marks nothing; an absent one marks
        // every card citing it.
        if (version.state == sources::SourceVersions::State::unreadable) continue;
        for (const auto& [card_id, recorded] : groups[key])
            if (version.state == sources::SourceVersions::State::absent || recorded != version.digest) mark(card_id);
    }
    // Spreads marks through dependents. If B depends on A and C on B, a change in A's file marks
    // A, then B, then C.
    while (!work.empty()) {
        // Moved out before the pop, because `mark` may grow `work` and invalidate references into
        // it.
        std::string card_id = std::move(work.back());
        work.pop_back();
        auto it = dependents.find(card_id);
        if (it == dependents.end()) continue;
        for (const std::string& dependent : it->second) mark(dependent);
    }
    // The set yields ids sorted and without repeats.
    return {marked.begin(), marked.end()};
}

}  // namespace pellumbrax::app::projects
