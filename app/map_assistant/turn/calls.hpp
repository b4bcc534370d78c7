// The tool calls of an assistant turn: one call run for the model (scope, approval, tool events,
// then a map tool over the in-process session or a local tool), its output item, the activity a
// round shows, and a whole batch of calls from one model reply.
//
//   CallContext context{scope, std::move(gate), on_tool, on_progress, map_tools, &changes};
//   std::vector<nlohmann::json> items = apply_calls(calls, context, session.client());
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/map_assistant/approval.hpp"
#include "app/map_assistant/device.hpp"
#include "app/map_assistant/display.hpp"
#include "app/map_assistant/file_edit.hpp"
#include "app/map_assistant/terminal.hpp"
#include "app/map_assistant/tools/map_tools.hpp"
#include "core/ai/providers/replies.hpp"
#include "platform/json/json.hpp"
#include "platform/mcp/client.hpp"
#include "platform/runtime/channel.hpp"

namespace pellumbrax::map_assistant {

// One message on onTool: sent when a call starts (no result) and when it ends.
struct ToolEvent {
    std::string id;
    std::string name;
    std::string arguments;
    std::optional<std::string> result;
    bool failed = false;
    std::optional<ToolExecution> execution;
};

constexpr auto json_describe(json::Tag<ToolEvent>) {
    return json::record<ToolEvent>("struct ToolEvent", json::field("id", &ToolEvent::id),
                                   json::field("name", &ToolEvent::name),
                                   json::field("arguments", &ToolEvent::arguments),
                                   json::field("result", &ToolEvent::result),
                                   json::field("failed", &ToolEvent::failed),
                                   json::field("execution", &ToolEvent::execution));
}

enum class MapActivity { readingFiles, editingFiles, readingMap, editingMap, checkingDevice };

constexpr auto json_describe(json::Tag<MapActivity>) {
    return json::enumeration<MapActivity>("enum MapActivity", {{"readingFiles", MapActivity::readingFiles},
                                                               {"editingFiles", MapActivity::editingFiles},
                                                               {"readingMap", MapActivity::readingMap},
                                                               {"editingMap", MapActivity::editingMap},
                                                               {"checkingDevice", MapActivity::checkingDevice}});
}

// What a round's calls do, by the first rule that matches any of them; none for only progress
// reports and final answers.
std::optional<MapActivity> activity_for_calls(const std::vector<ai::ToolCall>& calls);

// What every call of one turn runs with.
struct CallContext {
    std::set<std::string> scope;  // the offered tool names, report_progress aside
    Gate gate;
    runtime::Channel on_tool;
    runtime::Channel on_progress;
    tools::MapTools map_tools;
    std::vector<desktop::FileChange>* changes = nullptr;
    const terminal::Programs* programs = &terminal::host();
    const device::Programs* device_programs = &device::host();
    std::optional<std::string> last_error{};  // the message of the turn's latest failed call
};

// A map tool through the session: its structured content ({"ok":true} without), as the text the
// server wrote where that is what writing the value gives (json::written, for writing only), or
// the error result's text parts joined by line feeds as the failure.
nlohmann::json invoke(const ai::ToolCall& call, mcp::ClientSession& client);

// One call for the model, with its two tool events.
nlohmann::json invoke_logged(const ai::ToolCall& call, CallContext& context, mcp::ClientSession& client);

// The call's function_call_output item; a failure's outermost message also becomes the last error.
nlohmann::json function_output(const ai::ToolCall& call, const std::exception_ptr& error, const nlohmann::json& value,
                               std::optional<std::string>& last_error);

// A report_progress call: the trimmed text, at most 240 characters, on onProgress when not empty.
nlohmann::json report_progress(std::string_view arguments, const runtime::Channel& on_progress);

// The output items of one reply's calls, in reply order. Throws only the checkpoint's error.
std::vector<nlohmann::json> apply_calls(const std::vector<ai::ToolCall>& calls, CallContext& context,
                                        mcp::ClientSession& client);

}  // namespace pellumbrax::map_assistant
