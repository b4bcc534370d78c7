// Listings: MCP servers as the public directories describe them, the two Markdown lists read
// into listings, the checks of the addresses they give, and the search that ranks and pages them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app::mcp {

namespace directory {

enum class Source { registry, community, remote };

// A source is its name, or a one-key object naming it; anything else is neither of the two.
constexpr auto json_describe(json::Tag<Source>) {
    return json::enumeration<Source>(
        "string or map", {{"registry", Source::registry}, {"community", Source::community}, {"remote", Source::remote}});
}

std::string_view name(Source source);

}  // namespace directory

struct ListingIcon {
    std::string src;
    std::optional<std::string> theme;
};

constexpr auto json_describe(json::Tag<ListingIcon>) {
    return json::record<ListingIcon>("struct ListingIcon", json::field("src", &ListingIcon::src),
                                     json::field("theme", &ListingIcon::theme));
}

struct Endpoint {
    std::string url;
    std::string transport;  // "streamable-http", "sse", or what the registry names
    bool needs_configuration = false;

    // Whether it connects without further set-up.
    bool can_connect() const;
};

constexpr auto json_describe(json::Tag<Endpoint>) {
    return json::record<Endpoint>("struct Endpoint", json::field("url", &Endpoint::url),
                                  json::field("transport", &Endpoint::transport),
                                  json::field("needsConfiguration", &Endpoint::needs_configuration));
}

struct Listing {
    std::string id;
    directory::Source source = directory::Source::community;
    std::string name;
    std::string title;
    std::string description;
    std::optional<std::string> category;
    std::optional<std::string> version;
    std::string url;
    std::optional<std::string> repository;
    std::vector<ListingIcon> icons;
    std::vector<Endpoint> endpoints;
    std::vector<std::string> packages;
    bool deprecated = false;
};

constexpr auto json_describe(json::Tag<Listing>) {
    return json::record<Listing>(
        "struct Listing", json::field("id", &Listing::id), json::field("source", &Listing::source),
        json::field("name", &Listing::name), json::field("title", &Listing::title),
        json::field("description", &Listing::description),
        json::field("category", &Listing::category, json::write_null),
        json::field("version", &Listing::version, json::write_null), json::field("url", &Listing::url),
        json::field("repository", &Listing::repository, json::write_null),
        json::field("icons", &Listing::icons, json::skip_empty), json::field("endpoints", &Listing::endpoints),
        json::field("packages", &Listing::packages), json::field("deprecated", &Listing::deprecated));
}

// White space runs made one blank, the ends trimmed, at most `max` characters.
std::string clean_text(std::string_view text, std::size_t max);

// The address when it is a public https address: no braces, at most 2,048 bytes, a host with a
// dot that is not a ".localhost" or ".local" name nor an IP address, no user name or password.
std::optional<url::Url> public_web_url(std::string_view text);

// The servers of a list's Markdown text, in its order; lines that do not fit are skipped.
std::vector<Listing> parse_readme(std::string_view text, directory::Source source);

// The query as the search compares it: lower-cased whole and in words.
struct Query {
    std::string lower;
    std::vector<std::string> words;

    explicit Query(std::string_view trimmed);
};

// 0 (best) to 3, or none when the listing does not match.
std::optional<int> relevance(const Listing& listing, const Query& query);

inline constexpr std::size_t page_size = 24;

struct ListPage {
    std::vector<Listing> items;
    std::optional<std::string> next_cursor;
};

// The matches ranked and ordered by lower-cased title, 24 from the offset on.
ListPage search(const std::vector<Listing>& listings, std::string_view trimmed_query, std::uint64_t offset);

}  // namespace pellumbrax::app::mcp
