// The requests of the ChatGPT sign-in service: the token endpoint, the ID token checked against
// the published key set, and the revocation of a refresh token at sign-out.
#include <chrono>
#include <thread>

#include "app/ai_connections/chatgpt.hpp"
#include "platform/http/status.hpp"
#include "platform/json/read.hpp"
#include "platform/jwt/id_token.hpp"

namespace pellumbrax::app::chatgpt {

namespace {

using namespace std::chrono_literals;

// A refused status in the HTTP client's words.
std::string status_failure(std::uint16_t status) {
    return std::string(status >= 500 ? "HTTP status server error (" : "HTTP status client error (") +
           http::status_text(status) + ")";
}

// The revocation address is trusted only on the sign-in origin itself.
bool same_origin(const url::Url& address, const url::Url& origin) {
    return address.scheme() == origin.scheme() && address.host() == origin.host() && address.port() == origin.port() &&
           !address.has_credentials();
}

}  // namespace

TokenReply exchange(const http::Client& web, const Addresses& at, const url::Pairs& form, std::stop_token stop) {
    http::Request request(http::Method::post, at.token());
    request.form(form).timeout(20s);
    http::Response response;
    try {
        response = web.send(request, stop);
    } catch (const Error&) {
        rethrow_with("Не удалось связаться со страницей входа OpenAI");
    }
    if (response.success()) {
        try {
            return json::from_text<TokenReply>(response.body);
        } catch (const std::exception&) {
            throw Error("Некорректный ответ авторизации ChatGPT");  // the reader's words are not kept
        }
    }
    nlohmann::json body;
    try {
        body = json::parse(response.body);
    } catch (const std::exception&) {}
    if (body.is_object() && body.value("error", nlohmann::json()) == "invalid_grant") throw Expired();
    throw Error("OpenAI отклонил авторизацию Pellumbrax (HTTP " + std::to_string(response.status) + ")");
}

Identity verify(const http::Client& web, const Addresses& at, std::string_view id_token, std::string_view client_id,
                const std::optional<std::string>& nonce, std::uint64_t now) {
    const jwt::FetchKeySet fetch = [&] {
        http::Request request(http::Method::get, at.key_set());
        request.timeout(15s);
        const http::Response response = web.send(request);
        if (response.status >= 400 && response.status <= 599) throw Error(status_failure(response.status));
        return response.body;
    };
    const nlohmann::json claims =
        jwt::verify_id_token(id_token, fetch, jwt::IdTokenCheck{at.origin, std::string(client_id), nonce, now});
    Identity identity;
    identity.sub = claims["sub"].get<std::string>();
    identity.iat = claims["iat"].is_number_unsigned() ? claims["iat"].get<std::uint64_t>()
                                                      : static_cast<std::uint64_t>(claims["iat"].get<std::int64_t>());
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const auto it = claims.find(name);
        if (it == claims.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    identity.nonce = text("nonce");
    identity.email = text("email");
    identity.name = text("name");
    identity.azp = text("azp");
    identity.aud = claims["aud"];
    return identity;
}

void revoke(const http::Client& web, const Addresses& at, std::string_view client_id, std::string_view refresh_token) {
    http::Request discovery(http::Method::get, at.discovery());
    discovery.timeout(6s);
    const http::Response found = web.send(discovery);
    if (found.status >= 400 && found.status <= 599) throw Error(status_failure(found.status));
    const nlohmann::json document = json::parse(found.body);
    const auto named = document.is_object() ? document.find("revocation_endpoint") : document.end();
    if (!document.is_object() || named == document.end() || !named->is_string())
        throw Error("OpenAI не предоставил адрес отзыва");
    const url::Url address = url::Url::parse(named->get<std::string>());
    if (!same_origin(address, url::Url::parse(at.origin))) throw Error("Некорректный адрес отзыва");

    const url::Pairs form = {{"client_id", std::string(client_id)},
                             {"token", std::string(refresh_token)},
                             {"token_type_hint", "refresh_token"}};
    auto pause = 350ms;
    for (int attempt = 1;; ++attempt) {
        http::Request request(http::Method::post, address.text());
        request.form(form).timeout(5s);
        bool again = false;
        try {
            const http::Response response = web.send(request);
            if (response.success()) return;
            again = response.status >= 500 && response.status <= 599;
        } catch (const Error&) {
            again = true;  // the time-out included
        }
        if (!again || attempt == 3) throw Error("OpenAI не подтвердил отзыв");
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

}  // namespace pellumbrax::app::chatgpt
