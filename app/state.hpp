// The one application state every command shares: the store, the shared HTTP client, the write
// lock, the running assistant turns, the AI connections, the source-version cache, the accounts,
// the model-access observations and the MCP registry.
#pragma once

#include <cstdint>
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
#include "app/ai_connections/connections.hpp"
#include "app/mcp/registry.hpp"
#include "core/store/store.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/fifo_lock.hpp"
#include "platform/runtime/guarded.hpp"

namespace pellumbrax::app {

// One running assistant turn; the map assistant fills it in.
struct RunEntry {};

// A cited file's last seen state: modification time (seconds, nanoseconds), size, SHA-256.
struct SourceVersion {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    uint64_t size = 0;
    std::string sha256;
};
using SourceVersionKey = std::pair<std::string, std::string>;  // folder root, relative path
using SourceVersionMap = std::map<SourceVersionKey, SourceVersion>;

// The values set-up opens, in the order it opens them.
struct OpenedParts {
    store::Store store;
    std::unique_ptr<http::Client> web_client;
    ai_connections::ChatGpt chatgpt;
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
    runtime::Guarded<SourceVersionMap> source_versions{"source versions mutex"};
    ai_connections::ChatGpt chatgpt;
    account::Account account;
    // Model access: the latest subscription usage windows, the latest rate limits per provider
    // and the model catalogue per provider, each as the interface receives it.
    runtime::Guarded<std::optional<nlohmann::json>> usage{"usage mutex"};
    runtime::Guarded<std::map<std::string, nlohmann::json>> provider_usage{"provider usage mutex"};
    runtime::Guarded<std::map<std::string, nlohmann::json>> model_catalog{"model catalog mutex"};
    mcp::Registry mcp_registry;
    runtime::FifoLock write_lock;

    // Remembers the last opened project; writes nothing when it is already the one stored.
    void set_last_project(std::string_view id) const;
    // Connection ids that can serve a model request now: "chatgpt" first when its account is
    // usable, then the providers holding a credential, in provider order.
    std::vector<std::string> connected_providers() const;
};

}  // namespace pellumbrax::app
