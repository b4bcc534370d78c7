// Operations of the application state.
#include "app/state.hpp"

namespace pellumbrax::app {

void AppState::set_last_project(std::string_view id) const {
    store::Preferences preferences = store.preferences();
    if (preferences.lastProject && *preferences.lastProject == id) return;
    preferences.lastProject = std::string(id);
    store.save_preferences(preferences);
}

std::vector<std::string> AppState::connected_providers() const {
    std::vector<std::string> ids;
    if (chatgpt.usable()) ids.emplace_back("chatgpt");
    for (std::string& id : connections.connected()) ids.push_back(std::move(id));
    return ids;
}

}  // namespace pellumbrax::app
