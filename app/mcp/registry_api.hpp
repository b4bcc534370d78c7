// The public MCP registry's server listing as the program reads it: the page envelope read
// strictly, each entry read on its own (a bad one is dropped), and an entry turned into a listing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/mcp/listing.hpp"

namespace pellumbrax::app::mcp {

struct RegistryMetadata {
    std::optional<std::string> next_cursor;
};

constexpr auto json_describe(json::Tag<RegistryMetadata>) {
    return json::record<RegistryMetadata>("struct RegistryMetadata",
                                          json::field("nextCursor", &RegistryMetadata::next_cursor));
}

struct RegistryPage {
    std::vector<nlohmann::json> servers;
    RegistryMetadata metadata;
};

constexpr auto json_describe(json::Tag<RegistryPage>) {
    return json::record<RegistryPage>("struct RegistryPage", json::field("servers", &RegistryPage::servers),
                                      json::field("metadata", &RegistryPage::metadata));
}

struct PublishedStatus {
    std::string status;
};

constexpr auto json_describe(json::Tag<PublishedStatus>) {
    return json::record<PublishedStatus>("struct PublishedStatus", json::field("status", &PublishedStatus::status));
}

struct RegistryEntryMetadata {
    std::optional<PublishedStatus> official;
};

constexpr auto json_describe(json::Tag<RegistryEntryMetadata>) {
    return json::record<RegistryEntryMetadata>(
        "struct RegistryEntryMetadata",
        json::field("io.modelcontextprotocol.registry/official", &RegistryEntryMetadata::official));
}

struct PublishedRepository {
    std::string url;
};

constexpr auto json_describe(json::Tag<PublishedRepository>) {
    return json::record<PublishedRepository>("struct PublishedRepository",
                                             json::field("url", &PublishedRepository::url));
}

struct PublishedHeader {
    bool is_required = false;
};

constexpr auto json_describe(json::Tag<PublishedHeader>) {
    return json::record<PublishedHeader>("struct PublishedHeader",
                                         json::field("isRequired", &PublishedHeader::is_required, json::defaulted));
}

struct PublishedRemote {
    std::string type;
    std::string url;
    std::vector<PublishedHeader> headers;
    std::map<std::string, nlohmann::json> variables;
};

constexpr auto json_describe(json::Tag<PublishedRemote>) {
    return json::record<PublishedRemote>("struct PublishedRemote", json::field("type", &PublishedRemote::type),
                                         json::field("url", &PublishedRemote::url),
                                         json::field("headers", &PublishedRemote::headers, json::defaulted),
                                         json::field("variables", &PublishedRemote::variables, json::defaulted));
}

struct PublishedPackage {
    std::string registry_type;
    std::string identifier;
};

constexpr auto json_describe(json::Tag<PublishedPackage>) {
    return json::record<PublishedPackage>("struct PublishedPackage",
                                          json::field("registryType", &PublishedPackage::registry_type),
                                          json::field("identifier", &PublishedPackage::identifier));
}

struct PublishedServer {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    std::optional<std::string> version;
    std::optional<std::string> website_url;
    std::optional<PublishedRepository> repository;
    std::optional<std::vector<nlohmann::json>> icons;
    std::vector<PublishedRemote> remotes;
    std::vector<PublishedPackage> packages;
};

constexpr auto json_describe(json::Tag<PublishedServer>) {
    return json::record<PublishedServer>(
        "struct PublishedServer", json::field("name", &PublishedServer::name),
        json::field("title", &PublishedServer::title), json::field("description", &PublishedServer::description),
        json::field("version", &PublishedServer::version), json::field("websiteUrl", &PublishedServer::website_url),
        json::field("repository", &PublishedServer::repository), json::field("icons", &PublishedServer::icons),
        json::field("remotes", &PublishedServer::remotes, json::defaulted),
        json::field("packages", &PublishedServer::packages, json::defaulted));
}

struct RegistryEntry {
    PublishedServer server;
    RegistryEntryMetadata meta;

    // None for a deleted entry or a blank name. `registry_base` is the registry's address
    // without a path, for the entry's own page.
    std::optional<Listing> listing(const std::string& registry_base) &&;
};

constexpr auto json_describe(json::Tag<RegistryEntry>) {
    return json::record<RegistryEntry>("struct RegistryEntry", json::field("server", &RegistryEntry::server),
                                       json::field("_meta", &RegistryEntry::meta, json::defaulted));
}

// The body read as a page; the reader's message (with its position) on failure.
RegistryPage read_registry_page(std::string_view body);
// The listings of the entries that read and are not left out, in order.
std::vector<Listing> registry_listings(RegistryPage page, const std::string& registry_base);

}  // namespace pellumbrax::app::mcp
