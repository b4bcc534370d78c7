// Asking about a card: a question about a whole card, a selected passage or nothing in particular
// becomes an answer card placed in the reading order; an answer already given comes back without
// a model call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/generation/generate.hpp"
#include "core/history/change_context.hpp"
#include "platform/runtime/channel.hpp"

namespace pellumbrax::app::generation {

inline constexpr std::size_t max_selection_scalars = 1200;

struct AskArgs {
    std::string id;
    std::optional<std::string> cardId;
    std::string selection;
    std::optional<std::uint64_t> selectionOccurrence;
    std::optional<std::string> question;
    bool english = false;
};

// The result of ask: the project as saved (or as read when nothing was saved) and the answer.
struct Answer {
    store::StoredProject project;
    std::string cardId;
};

constexpr auto json_describe(json::Tag<Answer>) {
    return json::record<Answer>("struct Answer", json::field("project", &Answer::project),
                                json::field("cardId", &Answer::cardId));
}

// The whole command under the caller's write lock: one change group of kind assistant, the answer
// streamed as a preview on `on_preview`, one save.
Answer ask(const Writer& writer, const AskArgs& args, std::optional<history::Author> author,
           const runtime::Channel* on_preview);

// Places the answer right after its parent in the first sequence (in project order) that lists
// the parent, the host taking it as a child; without such a sequence first in the parent's own.
// False when some sequence lists the answer already, or there is no parent.
bool insert_followup(model::Project& project, std::string_view parent_id, std::string_view answer_id);

}  // namespace pellumbrax::app::generation
