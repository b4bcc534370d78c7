// The provider credentials, held in memory for the running program only: keys from the
// environment and from the user, browser-issued keys and Google grants.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/ai_connections/google_client.hpp"
#include "core/ai/providers/provider.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/fifo_lock.hpp"
#include "platform/runtime/guarded.hpp"

namespace pellumbrax::app::ai_connections {

using Clock = std::chrono::steady_clock;

// A key typed in by the user or read from the environment.
struct ApiKey {
    std::string key;
};
// A key issued by the OpenRouter browser sign-in.
struct OpenRouterKey {
    std::string key;
};

// A Gemini connection made through Google sign-in: the client, its refresh token and the cached
// access token, used only strictly before `expiry` (monotonic, never shown or stored).
class GeminiSession {
public:
    GeminiSession(GoogleClient client, std::string refresh_token)
        : client_(std::move(client)), refresh_token_(std::move(refresh_token)) {}

    // Keeps the grant's access token (and its refresh token when it has one) until at most
    // 86,340 s from now, and 60 s before Google's own lifetime ends.
    void update_access(GoogleGrant grant, Clock::time_point now = Clock::now());

    GoogleClient client() const { return client_; }
    const std::string& refresh_token() const { return refresh_token_; }
    // The cached access token while the clock is strictly before its expiry.
    std::optional<std::string> usable_token(Clock::time_point now = Clock::now()) const;
    Clock::time_point expiry() const { return expiry_; }

private:
    GoogleClient client_;
    std::string refresh_token_;
    std::optional<std::string> access_token_;
    Clock::time_point expiry_{};
};

// At most one per provider; a new one replaces the old whole, whatever its kind.
using Credential = std::variant<ApiKey, OpenRouterKey, GeminiSession>;

// The hook every credential passes before it is kept (and after a renewal that brought a new
// refresh token). Credentials live only in memory, so it writes nothing and cannot fail today.
void save_credential(const Credential& credential);

// A typed key trimmed; "Введите API-ключ" when nothing is left, "Некорректный API-ключ" for more
// than 2,048 bytes or a byte outside printable ASCII (so no inner blank). Never names the key.
std::string validate_key(std::string key);

class Connections {
public:
    // Keys from OPENAI_API_KEY ... OPENROUTER_API_KEY (trimmed, blanks skipped) and the valid
    // Google client of the environment; renewals go to `token_endpoint`. Cannot fail.
    static Connections open(std::string_view token_endpoint = google_token_endpoint);

    Connections(Connections&& other) noexcept;

    // Keeps the credential for the provider (after save_credential), or forgets the provider.
    void save(ai::ApiProvider provider, std::optional<Credential> credential);

    // The secret a request of the provider carries and, for a Google sign-in, the Cloud project.
    struct Access {
        std::string secret;
        std::optional<std::string> google_project;
    };
    // "Подключите провайдера AI в настройках" without a credential. A Gemini session whose token
    // is stale is renewed at the token endpoint first, under the lock, so that simultaneous
    // callers renew once.
    Access access(ai::ApiProvider provider, const http::Client& web, std::stop_token stop = {}) const;

    // Ids of the connected providers, in provider order.
    std::vector<std::string> providers() const;
    // Ids of the providers connected through a browser sign-in, in provider order.
    std::vector<std::string> oauth_providers() const;
    // The client of the Gemini sign-in when Gemini is connected that way, else the environment's.
    std::optional<GoogleClient> google_client() const;
    // The fingerprint of the secret the provider's requests carry now; none for no credential or
    // a Gemini session whose token is stale (nothing is renewed here).
    std::optional<std::string> usage_key(ai::ApiProvider provider) const;

    const std::string& token_endpoint() const { return token_endpoint_; }

    // One browser sign-in at a time: the permit is only ever tried; a busy one throws
    // runtime::WouldBlock ("operation would block").
    runtime::FifoLock::Guard try_sign_in() { return sign_in_permit_->try_lock(); }
    // The running sign-in's cancellation: armed by the sign-in, which watches the source's
    // token; a source still lying there is dropped.
    void arm_sign_in_cancel(std::stop_source source);
    // Takes the source out (the sign-in does so when it ends); none when the slot is empty.
    std::optional<std::stop_source> take_sign_in_cancel();
    // Takes the source out and fires it, whether or not anybody still watches it.
    void cancel_sign_in();

private:
    Connections(std::map<ai::ApiProvider::Value, Credential> credentials, std::optional<GoogleClient> client,
                std::string token_endpoint);

    // Mutable: asking for a secret may renew a Google token inside.
    mutable runtime::Guarded<std::map<ai::ApiProvider::Value, Credential>> credentials_;
    std::optional<GoogleClient> environment_client_;  // read once at start-up
    std::string token_endpoint_;
    std::unique_ptr<runtime::FifoLock> sign_in_permit_;
    runtime::Guarded<std::optional<std::stop_source>> sign_in_cancel_{"AI OAuth cancellation"};
};

}  // namespace pellumbrax::app::ai_connections
