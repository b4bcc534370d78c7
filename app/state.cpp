// Operations of the application state: the last project, the document import and model access.
#include "app/state.hpp"

#include <algorithm>
#include <fstream>

#include "app/projects/commands.hpp"
#include "core/ai/reasoning/profile.hpp"
#include "core/model/document.hpp"
#include "core/model/fingerprint.hpp"

namespace pellumbrax::app {

void AppState::set_last_project(std::string_view id) const { store.remember_last_project(id); }

std::vector<std::string> AppState::connected_providers() const {
    std::vector<std::string> ids;
    if (chatgpt.usable()) ids.emplace_back("chatgpt");
    for (std::string& id : connections.connected()) ids.push_back(std::move(id));
    return ids;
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
    if (preferences.provider == "chatgpt") return {chatgpt.bearer(), ai::ChatGptSubscription{}};
    const std::optional<ai::ApiProvider> provider = ai::ApiProvider::from_id(preferences.provider);
    if (!provider) throw Error("Подключите AI в настройках");
    ai_connections::Connections::Access found = connections.access(provider->id());
    if (found.google_project) return {std::move(found.secret), ai::GoogleSignIn{*found.google_project}};
    if (*provider == ai::ApiProvider::openai) return {std::move(found.secret), ai::OpenAiKey{}};
    return {std::move(found.secret), ai::ProviderKey{*provider}};
}

std::string AppState::model_effort(std::string_view provider, std::string_view model, std::string_view requested) const {
    // A listed model's own profile first; the built-in catalogue for everything else.
    std::optional<ai::ReasoningProfile> profile = model_catalog.with(
        [&](const auto& catalog) -> std::optional<ai::ReasoningProfile> {
            const auto it = catalog.find(std::string(provider == "chatgpt" ? "openai" : provider));
            if (it == catalog.end()) return std::nullopt;
            for (const ai::ApiModel& listed : it->second)
                if (listed.slug == model) return listed.reasoning;
            return std::nullopt;
        });
    if (!profile) profile = ai::fallback_reasoning(provider, model);
    const std::optional<ai::ReasoningEffort> effort = profile->choose(requested);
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
