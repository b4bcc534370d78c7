// AI connections read from the environment.
#include "app/ai_connections/connections.hpp"

#include "core/ai/providers/provider.hpp"
#include "platform/error/error.hpp"
#include "platform/os/environment.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::ai_connections {
namespace {

// A variable counts when set, UTF-8 and not blank; its value is trimmed.
std::optional<std::string> trimmed_env(const std::string& name) {
    std::optional<std::string> value = os::env(name);
    if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
    std::string text(unicode::trim(*value));
    if (text.empty()) return std::nullopt;
    return text;
}

// The first prefix with any of its three variables is taken whole; a client needs an id and a
// quota project, a missing secret is empty.
std::optional<GoogleClient> configured_google_client() {
    for (const char* prefix : {"PELLUMBRAX", "VOSTREL", "ZEMBROOK"}) {
        const std::string base = std::string(prefix) + "_GOOGLE_OAUTH_";
        auto id = trimmed_env(base + "CLIENT_ID");
        auto secret = trimmed_env(base + "CLIENT_SECRET");
        auto quota = trimmed_env(base + "QUOTA_PROJECT");
        if (!id && !secret && !quota) continue;
        if (!id || !quota) return std::nullopt;
        return GoogleClient{*id, secret.value_or(""), *quota};
    }
    return std::nullopt;
}

}  // namespace

Connections Connections::open(const std::filesystem::path&) {
    std::map<std::string, Credential> credentials;
    for (const ai::ApiProvider provider : ai::ApiProvider::all())
        if (auto key = trimmed_env(std::string(provider.key_variable())))
            credentials.emplace(std::string(provider.id()), Credential{*key, false});
    return Connections(std::move(credentials), configured_google_client());
}

std::vector<std::string> Connections::connected() const {
    return credentials_.with([](const auto& credentials) {
        std::vector<std::string> ids;
        for (const ai::ApiProvider provider : ai::ApiProvider::all())
            if (credentials.count(std::string(provider.id()))) ids.emplace_back(provider.id());
        return ids;
    });
}

std::vector<std::string> Connections::oauth_providers() const {
    return credentials_.with([](const auto& credentials) {
        std::vector<std::string> ids;
        for (const ai::ApiProvider provider : ai::ApiProvider::all())
            if (auto it = credentials.find(std::string(provider.id())); it != credentials.end() && it->second.oauth)
                ids.emplace_back(provider.id());
        return ids;
    });
}

std::optional<GoogleClient> Connections::google_client() const {
    return credentials_.with([&](const auto&) { return environment_client_; });
}

Connections::Access Connections::access(std::string_view provider_id) const {
    // Keys come from the environment only, so there is no sign-in token to refresh here.
    return credentials_.with([&](const auto& credentials) {
        const auto it = credentials.find(std::string(provider_id));
        if (it == credentials.end()) throw Error("Подключите провайдера AI в настройках");
        return Access{it->second.secret, std::nullopt};
    });
}

std::string ChatGpt::bearer() const { throw Error("Войдите в ChatGPT в настройках"); }

}  // namespace pellumbrax::app::ai_connections
