// Branch regeneration: a card and, to the depth asked for, the cards below it rewritten by the
// preferred model in batches, each card from its revision context, all saved together once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/generation/generate.hpp"
#include "app/progress.hpp"
#include "core/history/change_context.hpp"

namespace pellumbrax::app::generation {

// The frame of a request holding only an empty "cards" array, and at most 8 cards per request.
inline constexpr std::size_t batch_frame = 12;
inline constexpr std::size_t max_batch_cards = 8;

// Splits contexts of these compact sizes into batches, as lists of positions: the first alone,
// then up to 8 in order, each batch's sizes (plus one each) with the frame within the budget.
// "Контекст карточки превышает лимит" when one context alone cannot fit.
std::vector<std::vector<std::size_t>> plan_batches(const std::vector<std::size_t>& sizes);

struct RegenerateArgs {
    std::string id;
    std::string cardId;
    std::optional<std::string> note;  // as typed; checked here
    std::uint64_t depth = 0;
    bool deepResearch = false;
    bool english = false;
};

// The whole command under the caller's write lock, in one change group of kind assistant; the
// stored project as saved. Any failure saves nothing.
store::StoredProject regenerate(const Writer& writer, const RegenerateArgs& args,
                                std::optional<history::Author> author, Progress& progress);

// The revision of a branch already read for writing: the stored project after its one save.
store::StoredProject regenerate(const Writer& writer, store::StoredProject stored, std::string_view card_id,
                                const std::optional<std::string>& note, std::uint64_t depth, bool deep_research,
                                bool english, Progress& progress);

}  // namespace pellumbrax::app::generation
