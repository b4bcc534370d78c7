// The row of research: a repository or the web researched into a map of cards.
#include <string>
#include <string_view>

#include "app/research_command.hpp"
#include "app/rows.hpp"

namespace pellumbrax::app {
namespace {

using Text = std::string;

constexpr Row table[] = {
    {{"research_project", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.optional<Text>("id");
         const auto options = c.arg<research::Options>("input");
         const runtime::Channel on_progress = c.channel("onProgress");
         const runtime::Channel on_preview = c.channel("onPreview");
         auto lock = c.write_lock();
         return record_result(research_project(c.state(), id, options, on_progress, on_preview));
     }},
};

}  // namespace

std::span<const Row> research_rows() { return table; }

}  // namespace pellumbrax::app
