// The rows of the map assistant: one assistant turn, its pause and cancel, and the answers to
// its tool approvals.
#include <string>
#include <string_view>
#include <vector>

#include "app/language.hpp"
#include "app/rows.hpp"

namespace pellumbrax::app {
namespace {

using Json = nlohmann::json;
using Text = std::string;
using Texts = std::vector<std::string>;

constexpr std::string_view subsystem = "the map assistant";

enum class RunState { running, paused, cancelled };

constexpr auto json_describe(json::Tag<RunState>) {
    return json::enumeration<RunState>("enum RunState", {{"running", RunState::running},
                                                         {"paused", RunState::paused},
                                                         {"cancelled", RunState::cancelled}});
}

constexpr Row table[] = {
    {{"map_assist", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.optional<Text>("focusedCard"), c.optional<Texts>("folderIds"), c.optional<Texts>("branchIds"),
             c.optional<bool>("linksOnly"), c.optional<bool>("allowEdits"), c.optional<bool>("chooseChatIcon"),
             c.arg<std::vector<Json>>("messages"), c.arg<Language>("language"), c.arg<Text>("requestId");
         c.channel("onPreview"), c.channel("onActivity"), c.channel("onReady"), c.channel("onTool"),
             c.channel("onProgress"), c.channel("onApproval");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"control_map_assist", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("requestId"), c.arg<RunState>("phase");
         not_available(subsystem);
     }},
    {{"respond_tool_approval", main_thread, unlocked}, [](Call& c) -> Outcome {
         const std::string window = c.window();
         c.arg<Text>("requestId"), c.arg<Text>("approvalId"), c.arg<bool>("allowed");
         if (window != "main") throw Error("Approval must come from the main window");
         not_available(subsystem);
     }},
};

}  // namespace

std::span<const Row> map_assistant_rows() { return table; }

}  // namespace pellumbrax::app
