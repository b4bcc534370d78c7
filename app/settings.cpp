// The settings as the interface sees them, answered by every settings-changing command.
#include "app/settings.hpp"

#include <algorithm>

namespace pellumbrax::app {

// Builds a fresh snapshot from the store and the connections in the application state, changing
// neither. The AI counts as connected when the provider chosen in the preferences is in the
// connected list, so both are filled first.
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

}  // namespace pellumbrax::app
