// What a model may see when it writes one card: the card, the cards around it and the fragments
// they cite as they read now, made into a bounded JSON context; and the model's draft, which
// cites by position in that context, applied back onto the card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/replies.hpp"
#include "core/model/records.hpp"
#include "core/sources/source_cache.hpp"
#include "core/store/store.hpp"

namespace pellumbrax::app::generation {

// The byte budget of a model request's context, counted on its compact JSON.
inline constexpr std::size_t request_budget = 32'768;
inline constexpr std::size_t max_related_cards = 8;
inline constexpr std::size_t max_context_sources = 8;

// A source as a card cites it: path, start line, end line (the folder is not part of it).
using SourceKey = std::tuple<std::string, std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
SourceKey source_key(const model::Source& source);

struct ContextData {
    // Distinct sources of the card and its related cards as they read now, changed ones first;
    // position i is source index i for the model.
    std::vector<sources::CurrentSource> sources;
    // Related cards, at most 8; position i is card index i.
    std::vector<model::Card> cards;
    // The brought-up-to-date source of every key met.
    std::map<SourceKey, model::Source> source_updates;

    // The extra card (a question card's parent) first, then the card's dependencies, then the
    // cards its body links to. A source the cache cannot read fails the whole collection.
    static ContextData collect(const model::Project& project, const model::Card& card, const model::Card* extra,
                               sources::SourceCache& cache);

    // The context object without "language": "Контекст превышает лимит запроса" when the cards
    // and the existing card's excerpt alone pass the budget; sources are added while they fit.
    nlohmann::json prompt(const model::Project& project, const model::Card* existing, const model::Question& request,
                          const std::optional<std::string>& revision_note) const;

    // The card with the draft's title, body, sources, dependencies and icon; `shown_sources` is the
    // number of sources the model saw. The explicit children the old body linked stay linked, and
    // the project with the card in place must pass validation.
    model::Card apply_draft(const model::Project& project, model::Card card, const ai::Draft& draft,
                            std::size_t shown_sources, bool english) const;
};

// The schema property of a card icon: a string out of the layer icon keys.
nlohmann::json layer_icon_field();
// The icon when it is a catalogue key; "Неизвестная иконка для карточки {id}" otherwise.
std::string checked_layer_icon(const model::Card& card, std::string_view icon);
// The card's newest regeneration prompt, cut to 1,600 characters.
std::optional<std::string> previous_revision_note(const store::Store& store, const model::Project& project,
                                                  const model::Card& card);

}  // namespace pellumbrax::app::generation
