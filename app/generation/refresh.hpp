// Refreshing a project: every card's sources checked against the files as they are now; cards
// whose fragments changed (and the cards depending on a rewritten one) rewritten by the model,
// moved fragments re-cited at their new lines, all saved as one change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/generation/generate.hpp"
#include "app/progress.hpp"
#include "core/history/change_context.hpp"

namespace pellumbrax::app::generation {

struct RefreshResult {
    store::StoredProject project;
    std::uint64_t updated = 0;        // rewritten by the model
    std::uint64_t relocated = 0;      // only re-cited
    std::uint64_t checked = 0;        // every card of the project
    std::vector<std::string> errors;  // "{title}: {message}" per failed card
};

constexpr auto json_describe(json::Tag<RefreshResult>) {
    return json::record<RefreshResult>(
        "struct RefreshResult", json::field("project", &RefreshResult::project),
        json::field("updated", &RefreshResult::updated), json::field("relocated", &RefreshResult::relocated),
        json::field("checked", &RefreshResult::checked), json::field("errors", &RefreshResult::errors));
}

// "{lead}{n} из {total}": a counted progress text, built of pieces the interface translates.
std::string counted(std::string_view lead, std::size_t n, std::size_t total);

// The whole command under the caller's write lock, one change group of kind assistant. One card's
// failure is an error line; the run goes on.
RefreshResult refresh(const Writer& writer, std::string_view id, bool english, std::optional<history::Author> author,
                      Progress& progress);

// The question a card is refreshed with: its origin (or "Актуализируй объяснение: {title}"), the
// card's newest typed question in place of the stored one.
model::Question refresh_request(const store::Store& store, const model::Project& project, const model::Card& card,
                                bool english);

// Rewrites one card in refresh mode; `checked` are its sources as checked now, in its order.
model::Card regenerate_card(const Writer& writer, const model::Project& project, const model::Card& card,
                            const std::vector<sources::CurrentSource>& checked, sources::SourceCache& cache,
                            bool english);

// The checked versions of the old sources, then the rewritten card's other sources; one per key.
std::vector<model::Source> combine_current_sources(const std::vector<model::Source>& old_sources,
                                                   const std::vector<sources::CurrentSource>& checked,
                                                   const std::vector<model::Source>& rewritten);

}  // namespace pellumbrax::app::generation
