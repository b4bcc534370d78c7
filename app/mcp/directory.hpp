// Browsing the public directories: the registry API page by page, and the two Markdown lists
// kept in memory and in "mcp-directory-<source>.json", downloaded again after 10 minutes (with
// their entity tag), not for a minute after a failure; and the cache of the listings last shown,
// through which a shown listing is connected.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoints.hpp"
#include "app/mcp/listing.hpp"
#include "platform/http/client.hpp"

namespace pellumbrax::app::mcp::directory {

struct Snapshot {
    std::uint64_t checked_at = 0;
    std::optional<std::string> etag;
    std::vector<Listing> items;
};

constexpr auto json_describe(json::Tag<Snapshot>) {
    return json::record<Snapshot>("struct Snapshot", json::field("checked_at", &Snapshot::checked_at),
                                  json::field("etag", &Snapshot::etag, json::write_null),
                                  json::field("items", &Snapshot::items));
}

struct Page {
    std::vector<Listing> items;
    std::optional<std::string> next_cursor;
    std::uint64_t checked_at = 0;
    bool cached = false;
};

constexpr auto json_describe(json::Tag<Page>) {
    return json::record<Page>("struct Page", json::field("items", &Page::items),
                              json::field("nextCursor", &Page::next_cursor, json::write_null),
                              json::field("checkedAt", &Page::checked_at), json::field("cached", &Page::cached));
}

inline constexpr std::uint64_t freshness_ms = 600'000;
inline constexpr std::uint64_t retry_wait_ms = 60'000;
inline constexpr std::chrono::seconds request_timeout{12};
inline constexpr std::size_t body_limit = 6 * 1024 * 1024;
inline constexpr std::size_t snapshot_limit = 24 * 1024 * 1024;
inline constexpr std::size_t listing_cache_limit = 1600;

// Milliseconds since the UNIX epoch; 0 before it.
std::uint64_t timestamp();

// The body of a GET, at most 6 MiB ("Ответ каталога MCP слишком велик"); a status from 400 on
// is an error. `if_none_match` is sent when given; a 304 gives no body.
struct Fetched {
    std::uint16_t status = 0;
    std::optional<std::string> etag;
    std::string body;
};
Fetched fetch(const http::Client& client, const std::string& url, const std::optional<std::string>& if_none_match);

// Writes the copy whole through a temporary file.
void write_snapshot(const std::filesystem::path& file, const Snapshot& snapshot);

class Directory {
public:
    explicit Directory(std::filesystem::path data_dir) : path_(std::move(data_dir)) {}

    // One page of a source; its listings enter the cache.
    Page browse(const http::Client& client, const ServiceEndpoints& services, Source source,
                const std::string& trimmed_query, const std::optional<std::string>& cursor, bool refresh);
    // A listing shown lately, by its id.
    std::optional<Listing> shown(const std::string& id);

private:
    struct ReadmeState {
        std::mutex lock;  // held by one browse of the list, download included
        std::optional<Snapshot> snapshot;
        std::uint64_t retry_after = 0;
    };
    Page readme_page(const http::Client& client, const std::string& address, ReadmeState& state, Source source,
                     const std::string& query, const std::optional<std::string>& cursor, bool refresh);
    void remember(const std::vector<Listing>& listings);

    std::filesystem::path path_;
    ReadmeState community_;
    ReadmeState remote_;
    std::mutex listings_lock_;
    std::deque<Listing> listings_;  // latest first
};

// The registry's answer for one page; no request for a query of one or two characters.
Page registry_page(const http::Client& client, const ServiceEndpoints& services, const std::string& trimmed_query,
                   const std::optional<std::string>& cursor);

}  // namespace pellumbrax::app::mcp::directory
