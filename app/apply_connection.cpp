// Storing a new connection and moving the active model to it when it must.
#include "app/apply_connection.hpp"

#include <algorithm>

namespace pellumbrax::app {
namespace {

constexpr std::string_view gemini_prefix = "google/gemini-";

const ai::ApiModel* find_model(const std::vector<ai::ApiModel>& models, std::string_view slug) {
    const auto it = std::find_if(models.begin(), models.end(), [&](const ai::ApiModel& m) { return m.slug == slug; });
    return it == models.end() ? nullptr : &*it;
}

// The model to make active, or none to leave the active choice as it is.
std::optional<std::string> chosen_model(const AppState& state, ai::ApiProvider provider,
                                        const store::Preferences& preferences, const std::vector<ai::ApiModel>& models,
                                        std::optional<Language> gemini_language) {
    if (gemini_language) {
        const auto it = std::find_if(models.begin(), models.end(),
                                     [](const ai::ApiModel& m) { return m.slug.starts_with(gemini_prefix); });
        if (it == models.end())
            throw Error(*gemini_language == Language::en ? "This OpenRouter account has no available Gemini models."
                                                         : "В этом аккаунте OpenRouter нет доступных моделей Gemini.");
        return it->slug;
    }
    // Back from OpenRouter's Gemini to Gemini itself: the same model without "google/".
    if (provider == ai::ApiProvider::gemini && preferences.provider == "openrouter" &&
        preferences.model.starts_with(gemini_prefix)) {
        const ai::ApiModel* same = find_model(models, std::string_view(preferences.model).substr(7));
        return same ? same->slug : models.front().slug;
    }
    // Before the new credential is stored.
    const std::vector<std::string> connected = state.connected_providers();
    const bool active_connected =
        std::find(connected.begin(), connected.end(), preferences.provider) != connected.end();
    if (!active_connected) return models.front().slug;
    if (preferences.provider != provider.id()) return std::nullopt;
    if (find_model(models, preferences.model)) return std::nullopt;
    return models.front().slug;
}

}  // namespace

SettingsView apply_connection(Call& call, ai::ApiProvider provider,
                              std::optional<ai_connections::Credential> credential,
                              const std::vector<ai::ApiModel>& models, std::optional<Language> gemini_language) {
    if (models.empty()) throw Bug("a connection was applied without a model list");
    runtime::FifoLock::Guard lock = call.write_lock();
    AppState& state = call.state();
    const std::optional<std::string> model =
        chosen_model(state, provider, state.store.preferences(), models, gemini_language);
    if (credential) {
        state.connections.save(provider, std::move(credential));
    } else {
        const std::vector<std::string> connected = state.connections.providers();
        if (std::find(connected.begin(), connected.end(), provider.id()) == connected.end())
            throw Error("Подключите провайдера AI в настройках");
    }
    if (model) {
        state.store.update_preferences([&](store::Preferences& preferences) {
            preferences.provider = std::string(provider.id());
            preferences.model = *model;
        });
    }
    state.model_catalog.with([&](auto& catalog) { catalog.insert_or_assign(std::string(provider.id()), models); });
    return settings(state);
}

}  // namespace pellumbrax::app
