// The rows of card generation and topic study: asking about a card, regenerating and refreshing
// cards, and studying a topic into a branch.
#include <string>
#include <string_view>

#include "app/generation/ask.hpp"
#include "app/generation/refresh.hpp"
#include "app/generation/regenerate.hpp"
#include "app/language.hpp"
#include "app/progress.hpp"
#include "app/research_command.hpp"
#include "app/rows.hpp"

namespace pellumbrax::app {
namespace {

using Text = std::string;

bool english(const std::optional<Language>& language) { return language == Language::en; }

// The store and the preferred model of the state, as card writing takes them.
generation::Writer writer(AppState& state) {
    return {state.store, [&state](const store::Preferences& preferences, const ai::StructuredRequest& request,
                                  const ai::DeltaCallback& on_delta) {
                if (on_delta) return state.model_output_streaming(preferences, request, on_delta);
                return state.model_output(preferences, request);
            }};
}

// Each row begins on one line, as the interface's tests read the table.
// clang-format off
constexpr Row table[] = {
    {{"ask", task, locked}, [](Call& c) -> Outcome {
         generation::AskArgs args;
         args.id = c.arg<Text>("id");
         args.cardId = c.optional<Text>("cardId");
         args.selection = c.arg<Text>("selection");
         args.selectionOccurrence = c.optional<uint64_t>("selectionOccurrence");
         args.question = c.optional<Text>("question");
         args.english = english(c.optional<Language>("language"));
         const runtime::Channel on_preview = c.channel("onPreview");
         auto lock = c.write_lock();
         AppState& state = c.state();
         return record_result(generation::ask(writer(state), args, state.account.history_author(), &on_preview));
     }},
    {{"regenerate", task, locked}, [](Call& c) -> Outcome {
         generation::RegenerateArgs args;
         args.id = c.arg<Text>("id");
         args.cardId = c.arg<Text>("cardId");
         args.note = c.optional<Text>("note");
         args.depth = c.optional<uint64_t>("depth").value_or(0);
         args.deepResearch = c.optional<bool>("deepResearch").value_or(false);
         args.english = english(c.optional<Language>("language"));
         const runtime::Channel on_progress = c.channel("onProgress");
         auto lock = c.write_lock();
         AppState& state = c.state();
         Progress progress;
         progress.channel = &on_progress;
         return record_result(generation::regenerate(writer(state), args, state.account.history_author(), progress));
     }},
    {{"refresh_project", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const bool in_english = english(c.optional<Language>("language"));
         const runtime::Channel on_progress = c.channel("onProgress");
         auto lock = c.write_lock();
         AppState& state = c.state();
         Progress progress;
         progress.channel = &on_progress;
         return record_result(
             generation::refresh(writer(state), id, in_english, state.account.history_author(), progress));
     }},
    {{"study_topic", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto input = c.arg<topic::TopicInput>("input");
         const runtime::Channel on_progress = c.channel("onProgress");
         const runtime::Channel on_preview = c.channel("onPreview");
         auto lock = c.write_lock();
         return record_result(study_topic(c.state(), id, input, on_progress, on_preview));
     }},
};
// clang-format on

}  // namespace

std::span<const Row> generation_rows() { return table; }

}  // namespace pellumbrax::app
