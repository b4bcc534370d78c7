// The rows of card generation and topic study: asking about a card, regenerating and refreshing
// cards, and studying a topic into a branch.
#include <string>
#include <string_view>

#include "app/language.hpp"
#include "app/rows.hpp"

namespace pellumbrax::app {
namespace {

using Json = nlohmann::json;
using Text = std::string;

constexpr std::string_view subsystem = "card generation and topic study";

constexpr Row table[] = {
    {{"ask", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.optional<Text>("cardId"), c.arg<Text>("selection"), c.optional<uint64_t>("selectionOccurrence"),
             c.optional<Text>("question"), c.optional<Language>("language"), c.channel("onPreview");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"regenerate", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.arg<Text>("cardId"), c.optional<Text>("note"), c.optional<uint64_t>("depth"),
             c.optional<bool>("deepResearch"), c.optional<Language>("language"), c.channel("onProgress");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"refresh_project", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.optional<Language>("language"), c.channel("onProgress");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"study_topic", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.arg<Json>("input"), c.channel("onProgress"), c.channel("onPreview");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
};

}  // namespace

std::span<const Row> generation_rows() { return table; }

}  // namespace pellumbrax::app
