// The rows of AI connections: the active model and effort, provider keys and sign-ins, model
// lists, limits and usage, and the ChatGPT account.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_connections/text.hpp"
#include "app/apply_connection.hpp"
#include "app/language.hpp"
#include "app/rows.hpp"
#include "app/settings.hpp"
#include "core/ai/providers/models.hpp"
#include "core/ai/providers/provider.hpp"
#include "core/ai/reasoning/effort.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app {
namespace {

using Json = nlohmann::json;
using Text = std::string;

constexpr std::string_view subsystem = "AI connections and sign-in";

// The providers' ids, refused under the name the interface knows them by.
enum class ProviderArgument : std::uint8_t {};

constexpr auto json_describe(json::Tag<ProviderArgument>) { return ai::provider_ids<ProviderArgument>("enum ApiProvider"); }

// The key a command was given never shows in its error: the provider layer's sentences do not
// quote replies, and this is the guard should any cause carry the key back.
[[noreturn]] void rethrow_without(const std::string& key) {
    const std::string text = error_chain(std::current_exception());
    const std::string cleaned = ai_connections::without_secret(text, key);
    if (cleaned == text) throw;
    throw Error(cleaned);
}

ai::ApiProvider provider_of(ProviderArgument argument) { return static_cast<ai::ApiProvider::Value>(argument); }

Outcome set_model(Call& c) {
    const Text provider = c.arg<Text>("provider"), model = c.arg<Text>("model");
    auto lock = c.write_lock();
    AppState& state = c.state();
    const std::string trimmed(unicode::trim(model));
    if (trimmed.empty()) throw Error("Укажите название модели");
    const std::optional<ai::ApiProvider> known = ai::ApiProvider::from_id(provider);
    if (!(known ? known->valid_model_id(trimmed) : ai::valid_model_id(trimmed))) throw Error("Некорректное название модели");
    const std::vector<std::string> connected = state.connected_providers();
    if (std::find(connected.begin(), connected.end(), provider) == connected.end())
        throw Error("Подключите AI в настройках");
    // The effort and the other fields stay as stored.
    state.store.update_preferences([&](store::Preferences& preferences) {
        preferences.provider = provider;
        preferences.model = trimmed;
    });
    return record_result(settings(state));
}

Outcome set_effort(Call& c) {
    const ai::ReasoningEffort effort = c.arg<ai::ReasoningEffort::Value>("effort");
    auto lock = c.write_lock();
    AppState& state = c.state();
    state.store.update_preferences([&](store::Preferences& preferences) {
        // An effort the active model does not take is not stored; the answer shows the one kept.
        const ai::ReasoningProfile profile = state.reasoning_profile(preferences.provider, preferences.model);
        if (std::find(profile.levels.begin(), profile.levels.end(), effort) != profile.levels.end())
            preferences.effort = effort;
    });
    return record_result(settings(state));
}

Outcome ai_connect(Call& c) {
    const ai::ApiProvider provider = provider_of(c.arg<ProviderArgument>("provider"));
    Text key = c.arg<Text>("key");
    try {
        key = ai_connections::validate_key(std::move(key));
        // The listing is the proof that the key works; nothing is locked or stored before it.
        std::vector<ai::ApiModel> models =
            ai::list_models(*c.state().web_client, c.state().endpoints, provider, ai::ApiKey{key});
        return record_result(apply_connection(c, provider, ai_connections::ApiKey{key}, models, std::nullopt));
    } catch (const Error&) {
        rethrow_without(key);
    }
}

Outcome ai_disconnect(Call& c) {
    const ai::ApiProvider provider = provider_of(c.arg<ProviderArgument>("provider"));
    auto lock = c.write_lock();
    AppState& state = c.state();
    // Only forgotten: nothing is sent to the provider, an environment key goes too until restart.
    state.connections.save(provider, std::nullopt);
    state.ensure_active_model();
    return record_result(settings(state));
}

Outcome ai_models(Call& c) {
    const Text provider = c.arg<Text>("provider");
    return record_result(c.state().provider_models(provider));
}

Outcome provider_limits(Call& c) {
    const ai::ApiProvider provider = provider_of(c.arg<ProviderArgument>("provider"));
    AppState& state = c.state();
    const std::optional<std::string> key = state.connections.usage_key(provider);
    const std::optional<ai::RateLimits> limits =
        state.provider_usage.with([&](const auto& usage) -> std::optional<ai::RateLimits> {
            const auto it = usage.find(provider);
            if (!key || it == usage.end() || it->second.credential != *key) return std::nullopt;
            return it->second.limits;
        });
    return limits ? record_result(*limits) : null_result();
}

Outcome provider_account_usage(Call& c) {
    const ai::ApiProvider provider = provider_of(c.arg<ProviderArgument>("provider"));
    if (provider != ai::ApiProvider::kimi && provider != ai::ApiProvider::openrouter) return null_result();
    AppState& state = c.state();
    ai_connections::Connections::Access access = state.connections.access(provider, *state.web_client);
    const std::optional<ai::AccountUsage> usage =
        ai::account_usage(*state.web_client, state.endpoints, provider, ai::ApiKey{std::move(access.secret)});
    return usage ? record_result(*usage) : null_result();
}

constexpr Row table[] = {
    {{"set_model", task, locked}, set_model},
    {{"set_effort", task, locked}, set_effort},
    {{"ai_connect", task, locked}, ai_connect},
    {{"ai_connect_oauth", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<ProviderArgument>("provider"), c.optional<Json>("googleClient"), c.optional<Text>("googleClientFile"),
             c.optional<bool>("selectGemini"), c.arg<Language>("language");
         not_available(subsystem);
     }},
    {{"ai_cancel_oauth", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.state().connections.cancel_sign_in();
         return null_result();
     }},
    {{"ai_disconnect", task, locked}, ai_disconnect},
    {{"ai_models", task, unlocked}, ai_models},
    {{"provider_limits", task, unlocked}, provider_limits},
    {{"provider_account_usage", task, unlocked}, provider_account_usage},
    {{"chatgpt_status", task, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
    {{"chatgpt_login", task, unlocked}, [](Call& c) -> Outcome {
         c.optional<Text>("account"), c.optional<Language>("language");
         not_available(subsystem);
     }},
    {{"chatgpt_select", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("account");
         not_available(subsystem);
     }},
    {{"chatgpt_logout", task, locked}, [](Call& c) -> Outcome {
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"chatgpt_usage", main_thread, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
    {{"chatgpt_limits", task, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
};

}  // namespace

std::span<const Row> ai_connection_rows() { return table; }

}  // namespace pellumbrax::app
