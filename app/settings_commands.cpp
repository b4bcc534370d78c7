// The settings and project reading commands, and the two small commands of start-up and locale.
#include "app/settings.hpp"

#include <algorithm>

#include "app/call.hpp"
#include "app/command_bodies.hpp"
#include "app/language.hpp"

namespace pellumbrax::app {

// Gathers the settings snapshot and answers commands that read settings, projects, prompts and
// reading questions, or store a tool access level or a route. Commands take typed arguments from
// the Call, work on the state reached through it and wrap the answer as an Outcome. The two that
// write check their input first and throw Error before the store is changed.
SettingsView settings(const AppState& state) {
    SettingsView view;
    view.preferences = state.store.preferences();
    view.connectedProviders = state.connected_providers();
    view.aiConnected = std::find(view.connectedProviders.begin(), view.connectedProviders.end(),
                                 view.preferences.provider) != view.connectedProviders.end();
    view.toolAccess = state.store.tool_access();
    view.oauthProviders = state.connections.oauth_providers();
    view.googleOauthReady = state.connections.google_client().has_value();
    view.mobile = false;
    return view;
}

namespace commands_impl {

Outcome get_settings(Call& call) { return record_result(settings(call.state())); }

Outcome set_tool_access(Call& call) {
    const std::string window = call.window();
    const auto access = call.arg<store::ToolAccess>("access");
    // Checked before the write, so a call from another window leaves the stored level as it was.
    if (window != "main") throw Error("Tool access must be configured from the main window");
    call.state().store.set_tool_access(access);
    return record_result(access);
}

Outcome list_projects(Call& call) {
    const AppState& state = call.state();
    // Kept in a local because the string_view passed below points into it.
    const std::optional<std::string> account = state.account.account_id();
    return record_result(state.store.list_for_account(account ? std::optional<std::string_view>(*account) : std::nullopt));
}

Outcome get_project(Call& call) {
    const auto id = call.arg<std::string>("id");
    const AppState& state = call.state();
    const std::optional<std::string> account = state.account.account_id();
    auto stored = state.store.get_openable(id, account ? std::optional<std::string_view>(*account) : std::nullopt);
    if (!stored) throw Error("SHARE_READ_ONLY");
    return record_result(*stored);
}

Outcome get_card_prompts(Call& call) {
    const auto id = call.arg<std::string>("id");
    const auto card_id = call.arg<std::string>("cardId");
    return record_result(call.state().store.card_prompts(id, card_id));
}

Outcome get_reading_questions(Call& call) {
    const auto id = call.arg<std::string>("id");
    const auto root_id = call.arg<std::string>("rootId");
    return record_result(call.state().store.reading_questions(id, root_id));
}

Outcome save_route(Call& call) {
    const auto id = call.arg<std::string>("id");
    const auto route = call.arg<std::vector<std::string>>("route");
    const AppState& state = call.state();
    const store::StoredProject stored = state.store.get(id);
    // A route holds 1 to 80 ids: 80 pass, 81 are refused. The loop after it rejects the whole
    // route at the first id that names no card of the project; repeated ids are accepted.
    if (route.empty() || route.size() > 80) throw Error("Некорректный маршрут");
    for (const std::string& card_id : route)
        if (stored.project.card(card_id) == nullptr) throw Error("Некорректный маршрут");
    state.store.set_route(id, route);
    // Comes after set_route, so if that throws, the last project stays unchanged.
    state.set_last_project(id);
    return null_result();
}

Outcome system_locales(Call&) { return record_result(app::system_locales()); }

Outcome take_startup_import(Call& call) {
    // Taking the event leaves nullopt behind, so it is delivered once and a repeated call answers
    // null.
    std::optional<projects::ImportEvent> event = call.app().startup_import.replace(std::nullopt);
    return event ? record_result(*event) : null_result();
}

}  // namespace commands_impl
}  // namespace pellumbrax::app
