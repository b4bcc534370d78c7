// The browser sign-ins that connect a provider without a typed key: Gemini through the user's own
// Google OAuth client, OpenRouter through its key-issuing sign-in page. Both open the browser on
// an authorization address carrying a PKCE challenge and wait for the redirect to the loopback
// listener; then Google's code becomes a grant, OpenRouter's an API key.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "app/ai_connections/connections.hpp"
#include "app/ai_connections/oauth_loopback.hpp"
#include "app/commands.hpp"
#include "app/endpoints.hpp"
#include "platform/http/client.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app::ai_oauth {

inline constexpr std::string_view google_authorization_endpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view google_cloud_scope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view openrouter_sign_in_page = "https://openrouter.ai/auth";
// What the browser's denial becomes, for both providers.
inline constexpr std::string_view not_confirmed = "Подключение не подтверждено в браузере";

// What one sign-in attempt uses of the program around it.
struct SignIn {
    Host& host;  // opens the browser
    const http::Client& web;
    std::string google_authorization;  // Google's authorization page, as the services address it
    std::string google_token;          // Google's token endpoint
    std::string openrouter_page;       // OpenRouter's sign-in page
    std::string openrouter_api;        // the OpenRouter API base; its key exchange is <base>/auth/keys
    bool english = false;              // the loopback pages in English
    std::stop_token stop;              // cancellation: ends the wait and any request in flight
    oauth_loopback::Limits limits{};
};

// The addresses of the state's services, the production limits.
SignIn sign_in_for(const AppState& state, Host& host, bool english, std::stop_token stop);

// What the token exchanges must repeat.
struct Authorization {
    std::string code;
    std::string verifier;
    std::string redirect_uri;
};

// The PKCE S256 challenge, shared with the ChatGPT sign-in.
using oauth_loopback::code_challenge;

// Binds the listener, opens `endpoint` with the extra pairs, the redirect under its parameter
// name, a fresh state and the challenge, and waits for the browser at most limits.sign_in.
Authorization authorize(const SignIn& sign_in, std::string_view endpoint, std::string_view redirect_parameter,
                        const url::Pairs& extra);

// A validated client from a downloaded "Desktop app" client file of at most 16,384 bytes.
ai_connections::GoogleClient read_google_client(const std::string& path);

// A new Gemini session of the validated client.
ai_connections::Credential gemini(const SignIn& sign_in, const ai_connections::GoogleClient& client);
// A key issued by OpenRouter, checked and trimmed.
ai_connections::Credential openrouter(const SignIn& sign_in);

}  // namespace pellumbrax::app::ai_oauth
