// The one application state every command shares: the store, the shared HTTP client, the write
// lock, the running assistant turns, the AI connections, the source-version cache, the accounts,
// the model-access observations, the MCP registry and the service addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account/account.hpp"
#include "app/ai_connections/chatgpt.hpp"
#include "app/ai_connections/connections.hpp"
#include "app/endpoints.hpp"
#include "app/map_assistant/run_control.hpp"
#include "app/mcp/registry.hpp"
#include "core/ai/providers/models.hpp"
#include "core/ai/providers/provider.hpp"
#include "core/ai/providers/streaming.hpp"
#include "core/ai/providers/usage.hpp"
#include "core/sources/source_cache.hpp"
#include "core/store/store.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/fifo_lock.hpp"
#include "platform/runtime/guarded.hpp"

namespace pellumbrax::app {

// One running assistant turn: its phase and pending approval.
using RunEntry = map_assistant::RunEntry;

// The latest subscription windows, kept with the fingerprint of the credential they came under.
struct UsageSlot {
    std::string credential;
    std::vector<ai::UsageWindow> windows;  // by name, byte-wise
};
// The latest rate limits of one provider, with the fingerprint of the credential.
struct ProviderUsage {
    std::string credential;
    ai::RateLimits limits;
};

// The secret of the chosen provider and how a request with it is routed.
struct ModelAccess {
    std::string secret;
    ai::Access access;
};

// The values set-up opens, in the order it opens them.
struct OpenedParts {
    store::Store store;
    std::unique_ptr<http::Client> web_client;
    chatgpt::ChatGpt chatgpt;
    account::Account account;
    ai_connections::Connections connections;
    mcp::Registry mcp_registry;
};

struct AppState {
    explicit AppState(OpenedParts parts)
        : store(std::move(parts.store)),
          web_client(std::move(parts.web_client)),
          connections(std::move(parts.connections)),
          chatgpt(std::move(parts.chatgpt)),
          account(std::move(parts.account)),
          mcp_registry(std::move(parts.mcp_registry)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    store::Store store;
    std::unique_ptr<http::Client> web_client;
    runtime::Guarded<std::unordered_map<std::string, RunEntry>> map_runs{"map runs"};
    ai_connections::Connections connections;
    runtime::Guarded<sources::SourceVersions> source_versions{"source versions mutex"};
    chatgpt::ChatGpt chatgpt;
    account::Account account;
    // Model access: the latest subscription usage windows, the latest rate limits per provider
    // and the model lists fetched per provider id.
    runtime::Guarded<std::optional<UsageSlot>> usage{"usage mutex"};
    runtime::Guarded<std::map<ai::ApiProvider::Value, ProviderUsage>> provider_usage{"provider usage mutex"};
    runtime::Guarded<std::map<std::string, std::vector<ai::ApiModel>>> model_catalog{"model catalog mutex"};
    mcp::Registry mcp_registry;
    runtime::FifoLock write_lock;
    // Where model requests go: the providers' public APIs (tests point it at fakes).
    ai::Endpoints endpoints = ai::Endpoints::public_apis();
    // How long a research run's tool loop may take; tests shorten it.
    std::chrono::milliseconds research_deadline{std::chrono::seconds(300)};
    // The address file read at start-up, kept whole for every subsystem that calls out
    // (`services.address("google-oauth2", ...)`); empty outside tests.
    ServiceEndpoints services;

    // Remembers the last opened project; writes nothing when it is already the one stored.
    void set_last_project(std::string_view id) const;
    // Connection ids that can serve a model request now: "chatgpt" first when its account is
    // usable, then the providers holding a credential, in provider order.
    std::vector<std::string> connected_providers() const;
    // A provider's model list ("chatgpt" included), fetched anew and kept in `model_catalog`;
    // "Неизвестный провайдер AI" for any other id.
    std::vector<ai::ApiModel> provider_models(std::string_view provider);
    // The efforts a model takes: its listed profile when the provider's last list has it, else
    // the built-in catalogue's. No network.
    ai::ReasoningProfile reasoning_profile(std::string_view provider, std::string_view model) const;
    // After a connection went away: when the stored provider is no longer connected, moves the
    // preferences to the first connected provider that lists models (keeping the stored model
    // when it lists it). Callers hold the write lock.
    void ensure_active_model();

    // Reads a project document file into the store and remembers it as the last project.
    store::StoredProject import_file(const std::filesystem::path& path) const;

    // The secret and routing of the preferences' provider: the ChatGPT token for "chatgpt", else
    // the connected provider's credential. "Подключите AI в настройках" for no provider.
    ModelAccess model_access(const store::Preferences& preferences) const;
    // The effort to send for the model: the requested word when the model's profile takes it,
    // else the profile's choice; empty for none.
    std::string model_effort(std::string_view provider, std::string_view model, std::string_view requested) const;
    // An observer that keeps the reports seen under this secret in `usage` and `provider_usage`.
    ai::UsageObserver observe_usage(std::string_view secret);
    // One structured answer from the preferred provider, with the effort the model takes.
    std::string model_output(const store::Preferences& preferences, ai::StructuredRequest request);
    std::string model_output_streaming(const store::Preferences& preferences, ai::StructuredRequest request,
                                       const ai::DeltaCallback& on_delta);

private:
    // The ChatGPT account's subscription list: the entries listed as visible.
    std::vector<ai::ApiModel> chatgpt_models();
};

}  // namespace pellumbrax::app
