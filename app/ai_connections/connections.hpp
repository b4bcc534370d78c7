// The AI connections held in memory (provider keys from the environment so far) and the ChatGPT
// account store. Sign-in, key checks and model lists build on these.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/guarded.hpp"

namespace pellumbrax::app::ai_connections {

struct Credential {
    std::string secret;
    bool oauth = false;  // came from a browser sign-in
};

// The Google OAuth client configured for the application.
struct GoogleClient {
    std::string client_id;
    std::string client_secret;
    std::string quota_project;
};

class Connections {
public:
    // Reads the provider keys and the Google OAuth client from the environment; cannot fail.
    static Connections open(const std::filesystem::path& data_dir);

    Connections(Connections&& other) noexcept
        : credentials_("ai connections", other.credentials_.get()), environment_client_(std::move(other.environment_client_)) {}

    // Ids of the providers holding a credential, in provider order.
    std::vector<std::string> connected() const;
    // Ids of the providers whose credential came from a sign-in, in provider order.
    std::vector<std::string> oauth_providers() const;
    // The Gemini sign-in's client when Gemini is connected that way, else the configured one.
    std::optional<GoogleClient> google_client() const;

    // The secret of a provider's connection and, for a Google sign-in, the Google Cloud project.
    struct Access {
        std::string secret;
        std::optional<std::string> google_project;
    };
    // "Подключите провайдера AI в настройках" when the provider holds no credential.
    Access access(std::string_view provider_id) const;

private:
    Connections(std::map<std::string, Credential> credentials, std::optional<GoogleClient> client)
        : credentials_("ai connections", std::move(credentials)), environment_client_(std::move(client)) {}
    runtime::Guarded<std::map<std::string, Credential>> credentials_;
    std::optional<GoogleClient> environment_client_;
};

// The ChatGPT account store: files in the data directory, nothing loaded at open.
class ChatGpt {
public:
    static ChatGpt open(const std::filesystem::path& data_dir) { return ChatGpt(data_dir); }
    // Whether a signed-in account can serve a model request now. No account is kept yet.
    bool usable() const { return false; }
    // The active account's access token. No account is kept yet, so there is none to give.
    std::string bearer() const;
    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    explicit ChatGpt(std::filesystem::path dir) : data_dir_(std::move(dir)) {}
    std::filesystem::path data_dir_;
};

}  // namespace pellumbrax::app::ai_connections
