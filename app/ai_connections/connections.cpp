// The in-memory provider credentials: keys, Google sessions and their renewal, sign-in slots.
#include "app/ai_connections/connections.hpp"

#include <algorithm>

#include "app/ai_connections/text.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::app::ai_connections {

void GeminiSession::update_access(GoogleGrant grant, Clock::time_point now) {
    if (grant.refresh_token) refresh_token_ = std::move(*grant.refresh_token);
    const std::uint64_t lifetime = std::min<std::uint64_t>(grant.expires_in, 86400);
    expiry_ = now + std::chrono::seconds(lifetime >= 60 ? lifetime - 60 : 0);
    access_token_ = std::move(grant.access_token);
}

std::optional<std::string> GeminiSession::usable_token(Clock::time_point now) const {
    if (!access_token_ || now >= expiry_) return std::nullopt;
    return access_token_;
}

void save_credential(const Credential&) {
    // Nothing is kept beyond the process: not in a file, not in a secret store.
}

std::string validate_key(std::string key) {
    std::optional<std::string> trimmed = nonblank(key);
    if (!trimmed) throw Error("Введите API-ключ");
    if (trimmed->size() > 2048 || !printable_ascii(*trimmed)) throw Error("Некорректный API-ключ");
    return std::move(*trimmed);
}

Connections::Connections(std::map<ai::ApiProvider::Value, Credential> credentials, std::optional<GoogleClient> client,
                         std::string token_endpoint)
    : credentials_("ai connections", std::move(credentials)),
      environment_client_(std::move(client)),
      token_endpoint_(std::move(token_endpoint)),
      sign_in_permit_(std::make_unique<runtime::FifoLock>()) {}

Connections::Connections(Connections&& other) noexcept
    : credentials_("ai connections", other.credentials_.replace({})),
      environment_client_(std::move(other.environment_client_)),
      token_endpoint_(std::move(other.token_endpoint_)),
      sign_in_permit_(std::move(other.sign_in_permit_)),
      sign_in_cancel_("AI OAuth cancellation", other.sign_in_cancel_.replace({})) {}

Connections Connections::open(std::string_view token_endpoint) {
    std::map<ai::ApiProvider::Value, Credential> credentials;
    for (const ai::ApiProvider provider : ai::ApiProvider::all())
        if (auto key = environment_text(std::string(provider.key_variable())))
            credentials.emplace(provider, ApiKey{*key});
    // An invalid client of the environment is dropped without a word; start-up goes on.
    std::optional<GoogleClient> client = GoogleClient::configured();
    if (client) {
        try {
            client = GoogleClient::validated(std::move(*client));
        } catch (const Error&) {
            client.reset();
        }
    }
    return Connections(std::move(credentials), std::move(client), std::string(token_endpoint));
}

void Connections::save(ai::ApiProvider provider, std::optional<Credential> credential) {
    credentials_.with([&](auto& credentials) {
        if (!credential) {
            credentials.erase(provider);
            return;
        }
        save_credential(*credential);
        credentials.insert_or_assign(provider, std::move(*credential));
    });
}

Connections::Access Connections::access(ai::ApiProvider provider, const http::Client& web, std::stop_token stop) const {
    return credentials_.with([&](std::map<ai::ApiProvider::Value, Credential>& credentials) -> Access {
        const auto it = credentials.find(provider);
        if (it == credentials.end()) throw Error("Подключите провайдера AI в настройках");
        if (const auto* key = std::get_if<ApiKey>(&it->second)) return {key->key, std::nullopt};
        if (const auto* key = std::get_if<OpenRouterKey>(&it->second)) return {key->key, std::nullopt};
        auto& session = std::get<GeminiSession>(it->second);
        if (!session.usable_token()) {
            // On a failed renewal the session stays as it was, and the next call tries again.
            GoogleGrant grant =
                exchange(session.client(), web, token_endpoint_,
                         {{"grant_type", "refresh_token"}, {"refresh_token", session.refresh_token()}}, stop);
            const bool new_refresh = grant.refresh_token && *grant.refresh_token != session.refresh_token();
            session.update_access(std::move(grant));
            if (new_refresh) save_credential(it->second);
        }
        std::optional<std::string> token = session.usable_token();
        // Also right after a renewal whose lifetime was under a minute.
        if (!token) throw Error("Разрешение Google истекло. Войдите через Google ещё раз.");
        return {std::move(*token), session.client().project_id};
    });
}

std::vector<std::string> Connections::providers() const {
    return credentials_.with([](const auto& credentials) {
        std::vector<std::string> ids;
        for (const auto& [provider, credential] : credentials) ids.emplace_back(ai::ApiProvider(provider).id());
        return ids;
    });
}

std::vector<std::string> Connections::oauth_providers() const {
    return credentials_.with([](const auto& credentials) {
        std::vector<std::string> ids;
        for (const auto& [provider, credential] : credentials)
            if (!std::holds_alternative<ApiKey>(credential)) ids.emplace_back(ai::ApiProvider(provider).id());
        return ids;
    });
}

std::optional<GoogleClient> Connections::google_client() const {
    return credentials_.with([&](const auto& credentials) -> std::optional<GoogleClient> {
        const auto it = credentials.find(ai::ApiProvider::gemini);
        if (it != credentials.end())
            if (const auto* session = std::get_if<GeminiSession>(&it->second)) return session->client();
        return environment_client_;
    });
}

std::optional<std::string> Connections::usage_key(ai::ApiProvider provider) const {
    return credentials_.with([&](const auto& credentials) -> std::optional<std::string> {
        const auto it = credentials.find(provider);
        if (it == credentials.end()) return std::nullopt;
        if (const auto* key = std::get_if<ApiKey>(&it->second)) return model::fingerprint(std::string_view(key->key));
        if (const auto* key = std::get_if<OpenRouterKey>(&it->second))
            return model::fingerprint(std::string_view(key->key));
        const std::optional<std::string> token = std::get<GeminiSession>(it->second).usable_token();
        if (!token) return std::nullopt;
        return model::fingerprint(std::string_view(*token));
    });
}

void Connections::arm_sign_in_cancel(std::stop_source source) {
    sign_in_cancel_.with([&](std::optional<std::stop_source>& slot) { slot = std::move(source); });
}

std::optional<std::stop_source> Connections::take_sign_in_cancel() { return sign_in_cancel_.replace(std::nullopt); }

void Connections::cancel_sign_in() {
    if (std::optional<std::stop_source> source = take_sign_in_cancel()) source->request_stop();
}


}  // namespace pellumbrax::app::ai_connections
