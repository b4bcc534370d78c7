// The Google OAuth client: its limits, its environment variables and the token exchange.
#include "app/ai_connections/google_client.hpp"

#include <algorithm>
#include <chrono>

#include "app/ai_connections/text.hpp"
#include "platform/error/error.hpp"
#include "platform/http/status.hpp"
#include "platform/json/read.hpp"

namespace pellumbrax::app::ai_connections {
namespace {

// Every Google OAuth client id ends with this.
constexpr std::string_view client_id_suffix = ".apps.googleusercontent.com";

bool valid_project_id(std::string_view id) {
    if (id.size() < 6 || id.size() > 30) return false;
    if (id.front() < 'a' || id.front() > 'z' || id.back() == '-') return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A client exists only with an id and a quota project; a missing secret is empty.
std::optional<GoogleClient> client_of(std::optional<std::string> id, std::optional<std::string> secret,
                                      std::optional<std::string> project) {
    if (!id || !project) return std::nullopt;
    return GoogleClient{std::move(*id), secret.value_or(""), std::move(*project)};
}

bool valid_grant(const GoogleGrant& grant) {
    if (grant.access_token.empty() || grant.access_token.size() > 4096 || !printable_ascii(grant.access_token))
        return false;
    if (grant.expires_in == 0) return false;
    if (grant.refresh_token &&
        (grant.refresh_token->empty() || grant.refresh_token->size() > 512 || !printable_ascii(*grant.refresh_token)))
        return false;
    return true;
}

// A downloaded client file of the "Desktop app" type.
struct DesktopConfig {
    GoogleClient installed;
};

constexpr auto json_describe(json::Tag<DesktopConfig>) {
    return json::record<DesktopConfig>("struct DesktopConfig", json::field("installed", &DesktopConfig::installed));
}

}  // namespace

GoogleClient GoogleClient::from_desktop_json(std::string_view bytes) {
    try {
        return json::from_text<DesktopConfig>(bytes).installed;
    } catch (const std::exception&) {
        // The parser's own words are not kept: a web client's file reads as the wrong kind.
        throw Error("Выберите JSON OAuth-клиента Google Cloud типа Desktop app");
    }
}

GoogleClient GoogleClient::validated(GoogleClient client) {
    const std::string& id = client.client_id;
    if (id.size() < client_id_suffix.size() || id.size() > 256 || !id.ends_with(client_id_suffix) ||
        !printable_ascii(id))
        throw Error("Некорректный OAuth-клиент Google");
    if (client.client_secret.size() > 256 || !printable_ascii(client.client_secret))
        throw Error("Некорректный OAuth-клиент Google");
    if (!valid_project_id(client.project_id)) throw Error("Некорректный идентификатор проекта Google Cloud");
    return client;
}

std::optional<GoogleClient> GoogleClient::configured() {
    // The first prefix with any of its three variables is taken whole.
    for (const char* prefix : {"PELLUMBRAX", "VOSTREL", "ZEMBROOK"}) {
        const std::string base = std::string(prefix) + "_GOOGLE_OAUTH_";
        auto id = environment_text(base + "CLIENT_ID");
        auto secret = environment_text(base + "CLIENT_SECRET");
        auto project = environment_text(base + "QUOTA_PROJECT");
        if (!id && !secret && !project) continue;
        return client_of(std::move(id), std::move(secret), std::move(project));
    }
    return from_configuration();
}

std::optional<GoogleClient> GoogleClient::from_configuration() {
    // The standard build carries no client of its own.
    return std::nullopt;
}

GoogleGrant exchange(const GoogleClient& client, const http::Client& web, std::string_view token_endpoint,
                     const url::Pairs& pairs, std::stop_token stop) {
    url::Pairs form{{"client_id", client.client_id}};
    if (!client.client_secret.empty()) form.push_back({"client_secret", client.client_secret});
    form.insert(form.end(), pairs.begin(), pairs.end());
    http::Request request(http::Method::post, std::string(token_endpoint));
    request.form(form).timeout(std::chrono::seconds(20));

    http::Response response;
    try {
        response = web.send(request, stop);
    } catch (const std::exception&) {
        rethrow_with("Не удалось связаться с Google OAuth");
    }
    if (!response.success()) {
        nlohmann::json body;
        try {
            body = json::parse(response.body);
        } catch (const std::exception&) {
            body = nullptr;
        }
        if (body.is_object() && body.value("error", nlohmann::json()) == "invalid_grant")
            throw Error("Разрешение Google истекло или отозвано. Войдите через Google ещё раз.");
        throw Error("Google отклонил запрос на вход (HTTP " + http::status_text(response.status) + ")");
    }
    GoogleGrant grant;
    try {
        grant = json::from_text<GoogleGrant>(response.body);
    } catch (const std::exception&) {
        rethrow_with("Google вернул некорректные данные входа");
    }
    if (!valid_grant(grant)) throw Error("Google вернул некорректные данные входа");
    return grant;
}

}  // namespace pellumbrax::app::ai_connections
