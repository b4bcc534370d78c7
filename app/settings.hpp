// The settings as the interface sees them.
#pragma once

#include <string>
#include <vector>

#include "app/state.hpp"
#include "core/store/preferences.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app {

// Carries the snapshot of settings handed to the interface, and describes how it is written as a
// JSON record. The members are held by value and filled by settings(), so a view does not follow
// later changes of the state. json_describe ties each member to a key of the same name, so adding
// or renaming a member means changing its entry there too.
struct SettingsView {
    store::Preferences preferences;
    // Stands at ask until settings() puts in the stored level.
    store::ToolAccess toolAccess = store::ToolAccess::ask;
    std::vector<std::string> connectedProviders;
    std::vector<std::string> oauthProviders;
    bool googleOauthReady = false;
    bool aiConnected = false;
    bool mobile = false;
};

constexpr auto json_describe(json::Tag<SettingsView>) {
    return json::record<SettingsView>("struct SettingsView",
                                      json::field("preferences", &SettingsView::preferences),
                                      json::field("toolAccess", &SettingsView::toolAccess),
                                      json::field("connectedProviders", &SettingsView::connectedProviders),
                                      json::field("oauthProviders", &SettingsView::oauthProviders),
                                      json::field("googleOauthReady", &SettingsView::googleOauthReady),
                                      json::field("aiConnected", &SettingsView::aiConnected),
                                      json::field("mobile", &SettingsView::mobile));
}

// What every settings-changing command answers after its change.
SettingsView settings(const AppState& state);

}  // namespace pellumbrax::app
