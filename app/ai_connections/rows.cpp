// The rows of AI connections: the active model and effort, provider keys and sign-ins, model
// lists, limits and usage, and the ChatGPT account.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_connections/text.hpp"
#include "app/ai_oauth.hpp"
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

// A browser sign-in's credential, proven by the provider's model list.
struct SignedIn {
    ai_connections::Credential credential;
    std::vector<ai::ApiModel> models;
};

// The Google client of a Gemini sign-in: the argument, else the file, else the one of the current
// Gemini sign-in or of the environment.
ai_connections::GoogleClient chosen_client(AppState& state, const std::optional<ai_connections::GoogleClient>& given,
                                           const std::optional<Text>& file) {
    if (given) return ai_connections::GoogleClient::validated(*given);
    if (file) return ai_oauth::read_google_client(*file);
    if (std::optional<ai_connections::GoogleClient> kept = state.connections.google_client())
        return ai_connections::GoogleClient::validated(*kept);
    throw Error("Настройте OAuth-клиент Google Cloud типа Desktop app");
}

SignedIn browser_sign_in(Call& c, ai::ApiProvider provider, const std::optional<ai_connections::GoogleClient>& client,
                         const std::optional<Text>& client_file, bool english, std::stop_token stop) {
    AppState& state = c.state();
    const ai_oauth::SignIn sign_in = ai_oauth::sign_in_for(state, c.host(), english, stop);
    if (provider == ai::ApiProvider::gemini) {
        ai_connections::Credential credential = ai_oauth::gemini(sign_in, chosen_client(state, client, client_file));
        const auto& session = std::get<ai_connections::GeminiSession>(credential);
        // A lifetime Google gave of a minute or less leaves no usable token.
        const std::optional<std::string> token = session.usable_token();
        if (!token) throw Error("Разрешение Google истекло. Войдите через Google ещё раз.");
        std::vector<ai::ApiModel> models = ai::list_models(*state.web_client, state.endpoints, provider,
                                                           ai::GoogleToken{*token, session.client().project_id}, stop);
        return {std::move(credential), std::move(models)};
    }
    if (provider == ai::ApiProvider::openrouter) {
        ai_connections::Credential credential = ai_oauth::openrouter(sign_in);
        const std::string key = std::get<ai_connections::OpenRouterKey>(credential).key;
        std::vector<ai::ApiModel> models =
            ai::list_models(*state.web_client, state.endpoints, provider, ai::ApiKey{key}, stop);
        return {std::move(credential), std::move(models)};
    }
    throw Error("Этот провайдер не поддерживает подключение через OAuth в Pellumbrax");
}

bool connected(const AppState& state, ai::ApiProvider provider) {
    const std::vector<std::string> ids = state.connections.providers();
    return std::find(ids.begin(), ids.end(), provider.id()) != ids.end();
}

// Unlocked: the browser wait and the model listing hold no write lock; apply_connection takes
// it at the end. The sign-in permit, taken first, keeps the task on its thread from there, so
// waiting for the write lock never runs the sign-in again.
Outcome ai_connect_oauth(Call& c) {
    const ai::ApiProvider provider = provider_of(c.arg<ProviderArgument>("provider"));
    const std::optional<ai_connections::GoogleClient> client = c.optional<ai_connections::GoogleClient>("googleClient");
    const std::optional<Text> client_file = c.optional<Text>("googleClientFile");
    const bool select_gemini = c.optional<bool>("selectGemini").value_or(false);
    const Language language = c.arg<Language>("language");
    AppState& state = c.state();

    runtime::FifoLock::Guard permit;
    try {
        permit = state.connections.try_sign_in();
    } catch (const runtime::WouldBlock&) {
        rethrow_with("Вход через OAuth уже выполняется");
    }
    if (select_gemini) {
        if (provider != ai::ApiProvider::openrouter) throw Error("Выберите OpenRouter для подключения Gemini");
        if (connected(state, provider)) {
            const std::vector<ai::ApiModel> models = state.provider_models(provider.id());
            return record_result(apply_connection(c, provider, std::nullopt, models, language));
        }
    }

    // From here until the sign-in's end, ai_cancel_oauth stops it; a cancellation that comes
    // while it fails or succeeds still wins, and nothing is stored.
    std::stop_source cancel;
    state.connections.arm_sign_in_cancel(cancel);
    std::optional<SignedIn> signed_in;
    std::exception_ptr failure;
    try {
        signed_in = browser_sign_in(c, provider, client, client_file, language == Language::en, cancel.get_token());
    } catch (const Bug&) {
        state.connections.take_sign_in_cancel();
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    state.connections.take_sign_in_cancel();
    if (cancel.stop_requested()) return null_result();
    if (failure) std::rethrow_exception(failure);
    return record_result(apply_connection(c, provider, std::move(signed_in->credential), signed_in->models,
                                          select_gemini ? std::optional(language) : std::nullopt));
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

// The browser sign-in holds the sign-in permit, not the write lock; the model check after it
// waits for the write lock on this thread, so the sign-in never runs twice.
Outcome chatgpt_login(Call& c) {
    const std::optional<Text> account = c.optional<Text>("account");
    const Language language = c.optional<Language>("language").value_or(Language::ru);
    AppState& state = c.state();
    Host& host = c.host();
    const chatgpt::Status status = state.chatgpt.login([&](const std::string& url) { host.open_url(url); },
                                                       *state.web_client, account, language == Language::en);
    auto lock = c.write_lock_in_place();
    state.ensure_active_model();
    return record_result(status);
}

// The model check runs whatever the sign-out gave; its own failure is the one reported.
Outcome chatgpt_logout(Call& c) {
    auto lock = c.write_lock();
    AppState& state = c.state();
    std::optional<chatgpt::Status> status;
    std::exception_ptr failure;
    try {
        status = state.chatgpt.logout(*state.web_client);
    } catch (const Error&) {
        failure = std::current_exception();
    }
    state.ensure_active_model();
    if (failure) std::rethrow_exception(failure);
    return record_result(*status);
}

// The windows last seen under the active account's current token, none under any other.
Outcome chatgpt_limits(Call& c) {
    AppState& state = c.state();
    const std::optional<std::string> key = state.chatgpt.usage_key();
    const std::vector<ai::UsageWindow> windows = state.usage.with([&](const std::optional<UsageSlot>& slot) {
        if (!key || !slot || slot->credential != *key) return std::vector<ai::UsageWindow>();
        return slot->windows;
    });
    return record_result(windows);
}

constexpr Row table[] = {
    {{"set_model", task, locked}, set_model},
    {{"set_effort", task, locked}, set_effort},
    {{"ai_connect", task, locked}, ai_connect},
    {{"ai_connect_oauth", task, unlocked}, ai_connect_oauth},
    {{"ai_cancel_oauth", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.state().connections.cancel_sign_in();
         return null_result();
     }},
    {{"ai_disconnect", task, locked}, ai_disconnect},
    {{"ai_models", task, unlocked}, ai_models},
    {{"provider_limits", task, unlocked}, provider_limits},
    {{"provider_account_usage", task, unlocked}, provider_account_usage},
    {{"chatgpt_status", task, unlocked}, [](Call& c) -> Outcome { return record_result(c.state().chatgpt.status()); }},
    {{"chatgpt_login", task, unlocked}, chatgpt_login},
    {{"chatgpt_select", task, unlocked}, [](Call& c) -> Outcome {
         const Text account = c.arg<Text>("account");
         return record_result(c.state().chatgpt.select(account));
     }},
    {{"chatgpt_logout", task, locked}, chatgpt_logout},
    {{"chatgpt_usage", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.host().open_url(c.state().chatgpt.addresses().usage_page());
         return null_result();
     }},
    {{"chatgpt_limits", task, unlocked}, chatgpt_limits},
};

}  // namespace

std::span<const Row> ai_connection_rows() { return table; }

}  // namespace pellumbrax::app
