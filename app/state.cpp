// Operations of the application state: the last project, the document import and model access.
#include "app/state.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "app/projects/commands.hpp"
#include "core/ai/reasoning/profile.hpp"
#include "core/model/document.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/http/status.hpp"
#include "platform/json/read.hpp"

namespace pellumbrax::app {

void AppState::set_last_project(std::string_view id) const { store.remember_last_project(id); }

std::vector<std::string> AppState::connected_providers() const {
    std::vector<std::string> ids;
    // The account's plan check takes the vault lock, released before the connections' lock.
    if (chatgpt.plan_access()) ids.emplace_back("chatgpt");
    for (std::string& id : connections.providers()) ids.push_back(std::move(id));
    return ids;
}

std::vector<ai::ApiModel> AppState::provider_models(std::string_view provider_id) {
    std::vector<ai::ApiModel> models;
    if (provider_id == "chatgpt") {
        models = chatgpt_models();
    } else {
        const std::optional<ai::ApiProvider> provider = ai::ApiProvider::from_id(provider_id);
        if (!provider) throw Error("Неизвестный провайдер AI");
        ai_connections::Connections::Access found = connections.access(*provider, *web_client);
        const ai::Credential credential = found.google_project
                                              ? ai::Credential(ai::GoogleToken{std::move(found.secret), *found.google_project})
                                              : ai::Credential(ai::ApiKey{std::move(found.secret)});
        models = ai::list_models(*web_client, endpoints, *provider, credential);
    }
    model_catalog.with([&](auto& catalog) { catalog.insert_or_assign(std::string(provider_id), models); });
    return models;
}

std::vector<ai::ApiModel> AppState::chatgpt_models() {
    const std::string token = chatgpt.bearer(*web_client);
    http::Request request(http::Method::get, endpoints.base(ai::ApiProvider::openai) + "/models");
    request.bearer(token).timeout(std::chrono::seconds(20));
    http::Response response;
    try {
        response = web_client->send(request);
    } catch (const std::exception&) {
        rethrow_with("Не удалось получить список моделей ChatGPT");
    }
    // The subscription's windows count whatever the status, as on a model reply.
    if (std::vector<ai::UsageWindow> windows = ai::usage_windows(response.headers); !windows.empty())
        observe_usage(token)(std::move(windows));
    if (!response.success())
        throw Error("Не удалось получить модели подписки ChatGPT (HTTP " + http::status_text(response.status) + ")");
    nlohmann::json reply;
    try {
        reply = json::parse(response.body);
    } catch (const std::exception&) {
        rethrow_with("Некорректный список моделей ChatGPT");
    }
    const auto listed = reply.is_object() ? reply.find("models") : reply.end();
    if (!reply.is_object() || listed == reply.end() || !listed->is_array())
        throw Error("В ответе ChatGPT отсутствует список моделей");
    std::vector<ai::ApiModel> models;
    for (const nlohmann::json& entry : *listed) {
        if (!entry.is_object() || entry.value("visibility", nlohmann::json()) != "list") continue;
        try {
            ai::ApiModel model = json::from_value<ai::ApiModel>(entry);
            model.reasoning = ai::model_reasoning("chatgpt", model.slug, entry);
            models.push_back(std::move(model));
        } catch (const std::exception&) {
            // An entry that does not read is left out.
        }
    }
    return models;
}

ai::ReasoningProfile AppState::reasoning_profile(std::string_view provider, std::string_view model) const {
    std::optional<ai::ReasoningProfile> listed =
        model_catalog.with([&](const auto& catalog) -> std::optional<ai::ReasoningProfile> {
            const auto it = catalog.find(std::string(provider));
            if (it == catalog.end()) return std::nullopt;
            for (const ai::ApiModel& entry : it->second)
                if (entry.slug == model) return entry.reasoning;
            return std::nullopt;
        });
    return listed ? std::move(*listed) : ai::fallback_reasoning(provider, model);
}

void AppState::ensure_active_model() {
    const std::vector<std::string> connected = connected_providers();
    const store::Preferences preferences = store.preferences();
    if (std::find(connected.begin(), connected.end(), preferences.provider) != connected.end()) return;
    for (const std::string& id : connected) {
        std::vector<ai::ApiModel> models;
        try {
            models = provider_models(id);
        } catch (const Error&) {
            continue;  // a provider that cannot list now is passed over
        }
        if (models.empty()) continue;
        auto chosen = std::find_if(models.begin(), models.end(),
                                   [&](const ai::ApiModel& m) { return m.slug == preferences.model; });
        if (chosen == models.end() && id == "chatgpt")
            chosen = std::find_if(models.begin(), models.end(), [](const ai::ApiModel& m) { return m.slug == "gpt-6.2-sol"; });
        if (chosen == models.end()) chosen = models.begin();
        // Only the provider and model move; the effort and the other fields stay as stored.
        store.update_preferences([&](store::Preferences& stored) {
            stored.provider = id;
            stored.model = chosen->slug;
        });
        return;
    }
}

store::StoredProject AppState::import_file(const std::filesystem::path& path) const {
    projects::DocumentFile file = projects::read_document_file(path);
    // Checked here against the document rules; the store does not check the same project again.
    model::Project project = model::Project::parse(file.text);
    store::StoredProject stored = store.import_parsed(std::move(project), file.path, file.repository);
    // Stored already: the outcome is the project, whether or not it could be remembered.
    try {
        set_last_project(stored.project.projectId);
    } catch (const Error&) {
    }
    return stored;
}

ModelAccess AppState::model_access(const store::Preferences& preferences) const {
    if (preferences.provider == "chatgpt") return {chatgpt.bearer(*web_client), ai::ChatGptSubscription{}};
    const std::optional<ai::ApiProvider> provider = ai::ApiProvider::from_id(preferences.provider);
    if (!provider) throw Error("Подключите AI в настройках");
    ai_connections::Connections::Access found = connections.access(*provider, *web_client);
    if (found.google_project) return {std::move(found.secret), ai::GoogleSignIn{*found.google_project}};
    if (*provider == ai::ApiProvider::openai) return {std::move(found.secret), ai::OpenAiKey{}};
    return {std::move(found.secret), ai::ProviderKey{*provider}};
}

std::string AppState::model_effort(std::string_view provider, std::string_view model, std::string_view requested) const {
    const std::optional<ai::ReasoningEffort> effort = reasoning_profile(provider, model).choose(requested);
    return effort ? std::string(effort->text()) : std::string();
}

ai::UsageObserver AppState::observe_usage(std::string_view secret) {
    return [this, credential = model::fingerprint(secret)](ai::UsageReport report) {
        if (auto* windows = std::get_if<std::vector<ai::UsageWindow>>(&report)) {
            usage.with([&](std::optional<UsageSlot>& slot) {
                // Windows of another credential are never mixed in.
                if (!slot || slot->credential != credential) slot = UsageSlot{credential, {}};
                std::erase_if(slot->windows, [&](const ai::UsageWindow& kept) {
                    return std::any_of(windows->begin(), windows->end(),
                                       [&](const ai::UsageWindow& seen) { return seen.name == kept.name; });
                });
                for (ai::UsageWindow& window : *windows) slot->windows.push_back(std::move(window));
                std::stable_sort(slot->windows.begin(), slot->windows.end(),
                                 [](const ai::UsageWindow& a, const ai::UsageWindow& b) { return a.name < b.name; });
            });
        } else {
            ai::RateLimits& limits = std::get<ai::RateLimits>(report);
            const ai::ApiProvider::Value provider = limits.provider;
            provider_usage.with([&](auto& map) { map.insert_or_assign(provider, ProviderUsage{credential, std::move(limits)}); });
        }
    };
}

std::string AppState::model_output(const store::Preferences& preferences, ai::StructuredRequest request) {
    return model_output_streaming(preferences, std::move(request), {});
}

std::string AppState::model_output_streaming(const store::Preferences& preferences, ai::StructuredRequest request,
                                             const ai::DeltaCallback& on_delta) {
    const ModelAccess access = model_access(preferences);
    request.effort = model_effort(preferences.provider, request.model, request.effort);
    const ai::UsageObserver observer = observe_usage(access.secret);
    const ai::Connection connection{*web_client, endpoints, access.access, access.secret, observer};
    return ai::responses_streaming(connection, request, on_delta);
}

}  // namespace pellumbrax::app
