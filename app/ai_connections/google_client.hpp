// The user's own Google Cloud OAuth client of the "Desktop app" type, the checks that make it
// acceptable, its reading from the environment, and the one exchange at Google's token endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"
#include "platform/json/record.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app::ai_connections {

// Google's OAuth 2.0 token endpoint; tests replace its origin through the "google-oauth2" service.
inline constexpr std::string_view google_token_endpoint = "https://oauth2.googleapis.com/token";

struct GoogleClient {
    std::string client_id;
    std::string client_secret;  // may be empty: then it is never sent
    std::string project_id;     // the Google Cloud project that pays for Gemini requests

    bool operator==(const GoogleClient&) const = default;

    // The same client, or "Некорректный OAuth-клиент Google" / "Некорректный идентификатор
    // проекта Google Cloud" for the first rule it breaks.
    static GoogleClient validated(GoogleClient client);
    // The client the environment names (not yet validated); the build-time values otherwise,
    // which the standard build leaves empty.
    static std::optional<GoogleClient> configured();
    static std::optional<GoogleClient> from_configuration();
    // The "installed" client of a downloaded client file (not yet validated); every other key is
    // ignored. "Выберите JSON OAuth-клиента Google Cloud типа Desktop app" for anything else.
    static GoogleClient from_desktop_json(std::string_view bytes);
};

// The token endpoint's reply; other members (token type, scope, id token) are ignored.
struct GoogleGrant {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::uint64_t expires_in = 0;  // seconds
};

constexpr auto json_describe(json::Tag<GoogleGrant>) {
    return json::record<GoogleGrant>("struct GoogleGrant", json::field("access_token", &GoogleGrant::access_token),
                                     json::field("refresh_token", &GoogleGrant::refresh_token),
                                     json::field("expires_in", &GoogleGrant::expires_in));
}

// POSTs client_id, client_secret (when not empty) and `pairs` as a form to `token_endpoint`
// (20 s). Fails with "Не удалось связаться с Google OAuth" (cause: the transport error), "Разрешение
// Google истекло или отозвано. Войдите через Google ещё раз." (invalid_grant), "Google отклонил
// запрос на вход (HTTP <status>)" or "Google вернул некорректные данные входа".
GoogleGrant exchange(const GoogleClient& client, const http::Client& web, std::string_view token_endpoint,
                     const url::Pairs& pairs, std::stop_token stop = {});

}  // namespace pellumbrax::app::ai_connections

namespace pellumbrax::json {

// Written as client_id, client_secret, project_id. Read from an object whose keys may also be
// spelled clientId, clientSecret, projectId (the secret defaults to empty, other keys are
// ignored, a key given in both spellings is a duplicate), or from an array of the three texts.
template <>
struct Codec<app::ai_connections::GoogleClient> {
    static constexpr std::string_view expecting = "struct GoogleClient";
    using Client = app::ai_connections::GoogleClient;

    template <class S>
    static void read(S& s, Client& out) {
        const Kind kind = s.peek_kind();
        if (kind == Kind::object) {
            bool id = false, secret = false, project = false;
            s.read_object(expecting, [&](std::string_view key, auto& sub) {
                bool* seen = nullptr;
                std::string* into = nullptr;
                std::string_view name;
                if (key == "client_id" || key == "clientId") seen = &id, into = &out.client_id, name = "client_id";
                else if (key == "client_secret" || key == "clientSecret")
                    seen = &secret, into = &out.client_secret, name = "client_secret";
                else if (key == "project_id" || key == "projectId")
                    seen = &project, into = &out.project_id, name = "project_id";
                if (!seen) return sub.skip();
                if (*seen) sub.fail_key(duplicate_field(name));
                *seen = true;
                Codec<std::string>::read(sub, *into);
            });
            if (!id) s.fail(missing_field("client_id"));
            if (!project) s.fail(missing_field("project_id"));
        } else if (kind == Kind::array) {
            std::size_t count = 0;
            s.read_array(expecting, [&](std::size_t i, auto& sub) {
                count = i + 1;
                if (i == 0) Codec<std::string>::read(sub, out.client_id);
                else if (i == 1) Codec<std::string>::read(sub, out.client_secret);
                else if (i == 2) Codec<std::string>::read(sub, out.project_id);
                else sub.skip();
            });
            if (count > 3) s.fail(invalid_length(count, "fewer elements in array"));
            if (count < 3) s.fail(invalid_length(count, "struct GoogleClient with 3 elements"));
        } else {
            s.fail_type(expecting);
        }
    }

    template <class W>
    static void write(W& w, const Client& client) {
        w.object_begin();
        w.declared_member("client_id");
        w.string(client.client_id);
        w.declared_member("client_secret");
        w.string(client.client_secret);
        w.declared_member("project_id");
        w.string(client.project_id);
        w.object_end();
    }
};

}  // namespace pellumbrax::json
