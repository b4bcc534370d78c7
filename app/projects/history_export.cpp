// The history of a project as the interface lists it, and the project as a standalone document.
#include <set>

#include "app/projects/commands.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::app::projects {

std::vector<history::HistoryItem> project_history(const store::Store& store, std::string_view id,
                                                  const std::optional<std::string>& card_id) {
    if (card_id) return store.history(id, std::string_view(*card_id));
    return store.history(id);
}

// Narrowing works on the returned copy: with a card id, the other cards' changes are erased and
// the rest of the operation stays. A card the operation did not touch gives an operation with no
// cards, not an error.
history::Operation history_operation(const store::Store& store, std::string_view id, std::string_view operation,
                                     const std::optional<std::string>& card_id) {
    history::Operation out = store.history_operation(id, operation);
    if (card_id) {
        for (auto it = out.cards.begin(); it != out.cards.end();) {
            if (it->first == *card_id) ++it;
            else it = out.cards.erase(it);
        }
    }
    return out;
}

namespace {
// How the user names a cited file when choosing what travels with the document.
std::string source_key(const model::Source& source) {
    // A source "src/a.ts" without a folder id, or in "primary", gives "src/a.ts"; in folder "f1"
    // it gives "f1:src/a.ts". The entries of included_paths must have the same form to match.
    if (!source.folderId || *source.folderId == "primary") return source.path;
    return *source.folderId + ":" + source.path;
}
}  // namespace

std::string export_project(const store::Store& store, std::string_view id,
                           const std::vector<std::string>& included_paths) {
    store::StoredProject stored = store.get(id);
    std::set<std::string, std::less<>> included(included_paths.begin(), included_paths.end());
    // Filled at the first included source, so an export that includes nothing never asks for the
    // project's source cache.
    std::optional<sources::SourceCache> cache;
    for (model::Card& card : stored.project.cards) {
        for (model::Source& source : card.sources) {
            std::string key = source_key(source);
            if (!included.contains(key)) {
                // A file's text leaves with the document only when its key was chosen; an excerpt
                // already stored is dropped as well.
                source.excerpt.reset();
                continue;
            }
            if (!cache) cache.emplace(stored.source_cache());
            sources::CurrentSource current = cache->current(source);
            if (current.changed) {
                // When the file has changed since it was cited, the stored excerpt still matches
                // the citation and is exported as it is. Without one there is no matching text to
                // send, so the export stops.
                if (source.excerpt) continue;
                throw Error("Актуализируйте карточку перед экспортом: " + key);
            }
            if (!current.text) continue;
            // The text must match the recorded fragment digest before it is put in; a mismatch
            // ends the whole export rather than leaving this source out.
            if (source.fragmentSha256 && model::digest(*current.text) != *source.fragmentSha256)
                throw Error("Не удалось включить полный фрагмент: " + key);
            // The excerpt is set second because this assignment replaces the whole source, its
            // excerpt included.
            source = std::move(current.source);
            source.excerpt = std::move(*current.text);
        }
    }
    // Checked again after the sources were rewritten. All of this happens on a local copy, and
    // nothing is saved back.
    stored.project.validate();
    return json::to_pretty_text(stored.project, 2);
}

}  // namespace pellumbrax::app::projects
