// The row of research: a repository or the web researched into a map of cards.
#include <string>
#include <string_view>

#include "app/rows.hpp"

namespace pellumbrax::app {
namespace {

using Json = nlohmann::json;
using Text = std::string;

constexpr std::string_view subsystem = "research";

constexpr Row table[] = {
    {{"research_project", task, locked}, [](Call& c) -> Outcome {
         c.optional<Text>("id"), c.arg<Json>("input"), c.channel("onProgress"), c.channel("onPreview");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
};

}  // namespace

std::span<const Row> research_rows() { return table; }

}  // namespace pellumbrax::app
