// The two browser sign-ins: the authorization address with PKCE, the wait on the loopback
// listener, Google's code exchange and OpenRouter's key exchange.
#include "app/ai_oauth.hpp"

#include <chrono>

#include "app/state.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/http/status.hpp"
#include "platform/json/record.hpp"
#include "platform/os/files.hpp"

namespace pellumbrax::app::ai_oauth {
namespace {

using ai_connections::Credential;
using ai_connections::GoogleClient;

constexpr std::size_t client_file_limit = 16 * 1024;

// The reply of OpenRouter's key exchange.
struct Grant {
    std::string key;
};

constexpr auto json_describe(json::Tag<Grant>) { return json::record<Grant>("struct Grant", json::field("key", &Grant::key)); }

oauth_loopback::Listener bind_listener() {
    try {
        return oauth_loopback::Listener::bind();
    } catch (const std::exception&) {
        rethrow_with("Не удалось открыть локальный адрес для входа");
    }
}

}  // namespace

SignIn sign_in_for(const AppState& state, Host& host, bool english, std::stop_token stop) {
    return SignIn{host,
                  *state.web_client,
                  state.services.address("google-accounts", google_authorization_endpoint),
                  state.connections.token_endpoint(),
                  state.services.address("openrouter-web", openrouter_sign_in_page),
                  state.endpoints.base(ai::ApiProvider::openrouter),
                  english,
                  std::move(stop)};
}

Authorization authorize(const SignIn& sign_in, std::string_view endpoint, std::string_view redirect_parameter,
                        const url::Pairs& extra) {
    const oauth_loopback::Listener listener = bind_listener();
    const std::string redirect_uri = listener.redirect_uri();
    const std::string state = oauth_loopback::random();
    std::string verifier = oauth_loopback::random();

    url::Url address = url::Url::parse(endpoint);
    for (const auto& [name, value] : extra) address.append_query_pair(name, value);
    address.append_query_pair(redirect_parameter, redirect_uri);
    address.append_query_pair("state", state);
    address.append_query_pair("code_challenge", code_challenge(verifier));
    address.append_query_pair("code_challenge_method", "S256");
    // A sign-in cancelled while the client was being chosen opens no page.
    if (sign_in.stop.stop_requested()) throw runtime::Cancelled();
    try {
        sign_in.host.open_url(address.text());
    } catch (const std::exception&) {
        throw Error("Не удалось открыть браузер для входа");  // the opener's own words are not kept
    }

    // The whole sign-in's limit runs from here; the listener closes when this returns or throws.
    const runtime::Deadline deadline = runtime::Deadline::after(sign_in.limits.sign_in);
    try {
        oauth_loopback::Callback callback =
            oauth_loopback::wait_for_callback(listener, state, sign_in.english, std::string(not_confirmed),
                                              sign_in.stop, deadline, sign_in.limits.request);
        return {std::move(callback.code), std::move(verifier), redirect_uri};
    } catch (const runtime::TimedOut&) {
        rethrow_with("Время входа истекло. Откройте вход ещё раз.");
    }
}

GoogleClient read_google_client(const std::string& path) {
    std::string bytes;
    try {
        bytes = os::read_file_head(path, client_file_limit + 1);
    } catch (const std::exception&) {
        rethrow_with("Не удалось прочитать файл OAuth-клиента Google");
    }
    if (bytes.size() > client_file_limit) throw Error("Некорректный файл OAuth-клиента Google");
    return GoogleClient::validated(GoogleClient::from_desktop_json(bytes));
}

Credential gemini(const SignIn& sign_in, const GoogleClient& client) {
    const Authorization authorization = authorize(sign_in, sign_in.google_authorization, "redirect_uri",
                                                  {{"client_id", client.client_id},
                                                   {"response_type", "code"},
                                                   {"scope", std::string(google_cloud_scope)},
                                                   {"access_type", "offline"},
                                                   {"prompt", "consent"}});
    ai_connections::GoogleGrant grant = ai_connections::exchange(client, sign_in.web, sign_in.google_token,
                                                                 {{"grant_type", "authorization_code"},
                                                                  {"code", authorization.code},
                                                                  {"code_verifier", authorization.verifier},
                                                                  {"redirect_uri", authorization.redirect_uri}},
                                                                 sign_in.stop);
    // Offline access with the consent prompt asks Google for one on every sign-in.
    if (!grant.refresh_token) throw Error("Google не выдал разрешение на повторный вход");
    ai_connections::GeminiSession session(client, *grant.refresh_token);
    session.update_access(std::move(grant));
    return session;
}

Credential openrouter(const SignIn& sign_in) {
    const Authorization authorization =
        authorize(sign_in, sign_in.openrouter_page, "callback_url", {{"key_label", "Pellumbrax"}});
    http::Request request(http::Method::post, sign_in.openrouter_api + "/auth/keys");
    // Three members in this order, which is also the byte order of the keys.
    request.json({{"code", authorization.code}, {"code_challenge_method", "S256"}, {"code_verifier", authorization.verifier}})
        .timeout(std::chrono::seconds(20));
    http::Response response;
    try {
        response = sign_in.web.send(request, sign_in.stop);
    } catch (const std::exception&) {
        rethrow_with("Не удалось связаться с OpenRouter");
    }
    if (!response.success())
        throw Error("OpenRouter отклонил запрос на вход (HTTP " + http::status_text(response.status) + ")");
    Grant grant;
    try {
        grant = json::from_text<Grant>(response.body);
    } catch (const std::exception&) {
        rethrow_with("OpenRouter не вернул ключ после входа");
    }
    return ai_connections::OpenRouterKey{ai_connections::validate_key(std::move(grant.key))};
}

}  // namespace pellumbrax::app::ai_oauth
