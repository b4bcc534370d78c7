// The MCP server registry: the list of configured servers in "mcp-servers.json" (read afresh by
// every operation, written whole and owner-only), the live client session of each server, and
// the lock that lets one installation or removal run at a time.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/mcp/directory.hpp"
#include "app/mcp/session.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/fifo_lock.hpp"

namespace pellumbrax::app::mcp {

struct ServerSummary {
    std::string id;
    std::string name;
    std::string transport;  // "stdio" or "http"
    std::string address;
    std::optional<std::string> catalog_id;
    std::optional<std::string> endpoint;
};

constexpr auto json_describe(json::Tag<ServerSummary>) {
    return json::record<ServerSummary>(
        "struct ServerSummary", json::field("id", &ServerSummary::id), json::field("name", &ServerSummary::name),
        json::field("transport", &ServerSummary::transport), json::field("address", &ServerSummary::address),
        json::field("catalogId", &ServerSummary::catalog_id, json::write_null),
        json::field("endpoint", &ServerSummary::endpoint, json::write_null));
}

ServerSummary summary(const Server& server);

// The argument of mcp_add; an id or catalogue id given with it is ignored.
struct ServerInput {
    std::string name;
    Transport transport;
};

constexpr auto json_describe(json::Tag<ServerInput>) {
    return json::record<ServerInput>("struct ServerInput", json::field("name", &ServerInput::name),
                                     json::field("transport", &ServerInput::transport));
}

inline constexpr std::size_t server_limit = 32;

class Registry {
public:
    // The client's failure is returned unchanged. Nothing is read from disk.
    static Registry open(const std::filesystem::path& data_dir);

    const std::filesystem::path& file() const { return state_->file; }
    const http::Client& client() const { return *state_->client; }
    // The browsing state of the public directories.
    directory::Directory& directory() { return state_->directory; }

    // The summaries in list order.
    std::vector<ServerSummary> servers();
    // Validates and appends a server made from the input; the summaries of the new list.
    std::vector<ServerSummary> add(const ServerInput& input);
    // Removes the server (an unknown id is no error); the summaries and the session that was
    // cached for it, already marked removed, for the caller to stop.
    std::pair<std::vector<ServerSummary>, std::shared_ptr<Session>> remove(const std::string& id);
    // The chosen servers in list order with their cached (or new, unconnected) sessions. An id
    // that is gone or given twice fails the whole call.
    std::vector<std::pair<Server, std::shared_ptr<Session>>> selected(const std::vector<std::string>& ids);
    // Adds the server, or replaces the one with its id in place, stores its Figma token and caches
    // its (connected) session; the summaries and the session it replaced, marked removed.
    std::pair<std::vector<ServerSummary>, std::shared_ptr<Session>> install(const Server& server,
                                                                          std::shared_ptr<Session> session);
    // The first server made from this catalogue entry or listing.
    std::optional<Server> installed(const std::string& catalog_id);
    // The first http server with exactly this address.
    std::optional<Server> installed_http(const std::string& url);

    // Held for the whole of an installation, a listing's connection or a removal, which wait for
    // it in the order they asked.
    runtime::FifoLock& changes() { return state_->changes; }

    // The list as stored, with the sessions lock held by the caller.
    std::vector<Server> read() const;
    void write(const std::vector<Server>& servers) const;

private:
    struct State {
        explicit State(const std::filesystem::path& data_dir) : file(data_dir / "mcp-servers.json"), directory(data_dir) {}
        std::filesystem::path file;
        directory::Directory directory;
        std::unique_ptr<http::Client> client;
        std::mutex sessions_lock;
        std::map<std::string, std::shared_ptr<Session>> sessions;
        runtime::FifoLock changes;
    };
    explicit Registry(std::unique_ptr<State> state) : state_(std::move(state)) {}
    std::unique_lock<std::mutex> lock_sessions();
    std::optional<std::string> figma_token() const;
    std::unique_ptr<State> state_;
};

}  // namespace pellumbrax::app::mcp
