// The built-in MCP catalogue: two remote servers reached over streamable HTTP and the local Figma
// server run by the private Node.js; installing an entry connects it, lists its tools and saves it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoints.hpp"
#include "app/mcp/npm.hpp"
#include "app/mcp/registry.hpp"

namespace pellumbrax::app::mcp::catalog {

struct Entry {
    std::string id;
    std::string name;
    std::string source;
    std::string source_url;
    bool requires_token = false;
    std::optional<std::string> endpoint;
};

constexpr auto json_describe(json::Tag<Entry>) {
    return json::record<Entry>("struct Entry", json::field("id", &Entry::id), json::field("name", &Entry::name),
                               json::field("source", &Entry::source), json::field("sourceUrl", &Entry::source_url),
                               json::field("requiresToken", &Entry::requires_token),
                               json::field("endpoint", &Entry::endpoint, json::write_null));
}

// The result of an installation or of connecting a listing.
struct Installation {
    std::string server_id;
    std::vector<ServerSummary> servers;
    std::vector<std::string> tools;
};

constexpr auto json_describe(json::Tag<Installation>) {
    return json::record<Installation>("struct Installation", json::field("serverId", &Installation::server_id),
                                      json::field("servers", &Installation::servers),
                                      json::field("tools", &Installation::tools));
}

// The three entries in their order; each remote endpoint through the seam named by its id.
std::vector<Entry> entries(const ServiceEndpoints& services);

// Installs (or reinstalls under its old id) one entry while holding the registry's change lock.
Installation install(Registry& registry, const ServiceEndpoints& services, const npm::Sources& from,
                     const std::string& id, const std::optional<std::string>& token);

// Connects the server, lists its tools and saves it with its session; nothing is saved when the
// server offers no tools. The caller holds the change lock.
Installation connect_and_save(Registry& registry, const Server& server);

// Connects an endpoint of a listing shown lately and saves it, reusing a server that already has
// the address or was made from the listing. The endpoint is reached through the seam of the
// directory that listed it ("mcp-registry" or "mcp-lists").
Installation connect_listing(Registry& registry, const ServiceEndpoints& services, const std::string& listing_id,
                             const std::string& endpoint);

// The stored Figma token, untrimmed; none on any failure.
std::optional<std::string> read_figma_key(const std::filesystem::path& data_dir);
// Writes the token file owner-only, or deletes it (a missing file is fine).
void save_figma_key(const std::filesystem::path& data_dir, const std::optional<std::string>& token);

}  // namespace pellumbrax::app::mcp::catalog
