// The rows of the map assistant: one assistant turn, its pause and cancel, and the answers to
// its tool approvals.
#include <string>
#include <string_view>
#include <vector>

#include "app/language.hpp"
#include "app/map_assistant/turn/assistant.hpp"
#include "app/rows.hpp"
#include "app/state.hpp"

namespace pellumbrax::app {
namespace {

using Text = std::string;
using Texts = std::vector<std::string>;

using map_assistant::RunState;

// The turn's services from the application state: the preferred model through the shared HTTP
// client and the usage observations, the signed-in author, production's approval time limit.
map_assistant::Services services_of(AppState& state) {
    map_assistant::Services services{state.store, state.map_runs, {}, state.account.history_author()};
    services.model = [&state](const store::Preferences& preferences) {
        auto access = std::make_shared<ModelAccess>(state.model_access(preferences));
        map_assistant::ModelStep step;
        step.chatgpt = std::holds_alternative<ai::ChatGptSubscription>(access->access);
        step.model = preferences.model;
        step.effort = state.model_effort(preferences.provider, preferences.model,
                                         ai::ReasoningEffort(preferences.effort).text());
        step.request = [&state, access](const ai::ToolRequest& request, const ai::PreviewStart& on_start,
                                        const ai::PreviewText& on_text, std::stop_token stop) {
            const ai::UsageObserver observer = state.observe_usage(access->secret);
            const ai::Connection connection{*state.web_client, state.endpoints, access->access, access->secret,
                                            observer, stop};
            return ai::tool_response(connection, request, on_start, on_text);
        };
        return step;
    };
    return services;
}

constexpr Row table[] = {
    {{"map_assist", task, locked}, [](Call& c) -> Outcome {
         map_assistant::TurnRequest request;
         request.id = c.arg<Text>("id");
         request.focusedCard = c.optional<Text>("focusedCard");
         request.folderIds = c.optional<Texts>("folderIds");
         request.branchIds = c.optional<Texts>("branchIds");
         request.linksOnly = c.optional<bool>("linksOnly").value_or(false);
         request.allowEdits = c.optional<bool>("allowEdits").value_or(false);
         request.chooseChatIcon = c.optional<bool>("chooseChatIcon").value_or(false);
         request.messages = c.arg<std::vector<map_assistant::Message>>("messages");
         request.language = c.arg<Language>("language");
         request.onPreview = c.channel("onPreview");
         request.onActivity = c.channel("onActivity");
         request.requestId = c.arg<Text>("requestId");
         request.onReady = c.channel("onReady");
         request.onTool = c.channel("onTool");
         request.onProgress = c.channel("onProgress");
         request.onApproval = c.channel("onApproval");
         // The turn registers and sends onReady before it waits for the write lock, so it waits on
         // its thread: running the command again from its start would register it twice.
         const std::string result = map_assistant::map_assist(services_of(c.state()), request,
                                                              [&c] { return c.write_lock_in_place(); });
         return {true, result, false};
     }},
    {{"control_map_assist", main_thread, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("requestId");
         const auto phase = c.arg<RunState>("phase");
         map_assistant::control(c.state().map_runs, id, phase);
         return null_result();
     }},
    {{"respond_tool_approval", main_thread, unlocked}, [](Call& c) -> Outcome {
         const std::string window = c.window();
         const auto request_id = c.arg<Text>("requestId");
         const auto approval_id = c.arg<Text>("approvalId");
         const auto allowed = c.arg<bool>("allowed");
         map_assistant::respond(c.state().map_runs, window, request_id, approval_id, allowed);
         return null_result();
     }},
};

}  // namespace

std::span<const Row> map_assistant_rows() { return table; }

}  // namespace pellumbrax::app
