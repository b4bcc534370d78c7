// One turn of the side-chat assistant on an open map: the frame (registry, onReady, write lock,
// one "assistant" change group, TurnResult) and the bounded tool-calling loop inside it, with the
// tool definitions offered to the model from the in-process map session.
//
//   Services services{store, runs, model, author};
//   std::string result_json = map_assist(services, request, [&] { return take_write_lock(); });
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/language.hpp"
#include "app/map_assistant/run_control.hpp"
#include "app/map_assistant/turn/calls.hpp"
#include "core/ai/providers/streaming.hpp"
#include "core/history/change_context.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/fifo_lock.hpp"

namespace pellumbrax::map_assistant {

using app::Language;

enum class Role { user, assistant };

constexpr auto json_describe(json::Tag<Role>) {
    return json::enumeration<Role>("enum Role", {{"user", Role::user}, {"assistant", Role::assistant}});
}

struct Message {
    Role role = Role::user;
    std::string text;
};

constexpr auto json_describe(json::Tag<Message>) {
    return json::record<Message>("struct Message", json::field("role", &Message::role),
                                 json::field("text", &Message::text));
}

// The model of a turn, as the preferences choose it.
struct ModelStep {
    bool chatgpt = false;  // the ChatGPT subscription: the tools go in one namespace
    std::string model;
    std::string effort;
    // One tool-calling request; a stop request abandons it.
    std::function<std::vector<nlohmann::json>(const ai::ToolRequest&, const ai::PreviewStart&,
                                              const ai::PreviewText&, std::stop_token)>
        request;
};

// What a turn uses of the application.
struct Services {
    store::Store& store;
    Runs& runs;
    // The model of the preferences; throws the connection's error ("Подключите AI в настройках").
    std::function<ModelStep(const store::Preferences&)> model;
    std::optional<history::Author> author;
    std::chrono::milliseconds approval_time_limit = map_assistant::approval_time_limit;
    const terminal::Programs* programs = &terminal::host();
    const device::Programs* device_programs = &device::host();
};

struct TurnRequest {
    std::string id;
    std::optional<std::string> focusedCard;
    std::optional<std::vector<std::string>> folderIds;
    std::optional<std::vector<std::string>> branchIds;
    bool linksOnly = false;
    bool allowEdits = false;
    bool chooseChatIcon = false;
    std::vector<Message> messages;
    Language language = Language::ru;
    std::string requestId;
    runtime::Channel onPreview, onActivity, onReady, onTool, onProgress, onApproval;
};

// The turn: the TurnResult as JSON text, or the failure thrown (Error). `write_lock` waits for the
// application's write lock; it is called after the turn is registered and onReady was sent.
std::string map_assist(const Services& services, const TurnRequest& request,
                       const std::function<runtime::FifoLock::Guard()>& write_lock);

// The tool definitions of the listed map tools, the final tools given projectIdentity and chatIcon
// when the turn asks for them.
std::vector<nlohmann::json> tool_definitions(const std::vector<mcp::Tool>& tools, bool project_identity,
                                             bool chat_icon);

// What the model is offered: the definitions as they are, or for the ChatGPT subscription one
// namespace tool "zembrook" holding them in order.
std::vector<nlohmann::json> offered_tools(std::vector<nlohmann::json> definitions, bool chatgpt);

// Gives a placeholder project the model's title and icon; false, changing nothing, for an
// invalid identity.
bool apply_project_identity(model::Project& project, const nlohmann::json& identity);

// The round limit for a project of n cards.
std::size_t round_limit(std::size_t cards);

}  // namespace pellumbrax::map_assistant
