// The directory's pages: the two lists from memory, their copy on disk or a download, and the
// registry's pages as it serves them; the cache of the listings shown.
#include "app/mcp/directory.hpp"

#include <charconv>
#include <chrono>

#include "app/mcp/registry_api.hpp"
#include "platform/error/error.hpp"
#include "platform/http/status.hpp"
#include "platform/os/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::mcp::directory {
namespace {

constexpr std::string_view community_list =
    "https://raw.githubusercontent.com/punkpeye/awesome-mcp-servers/main/README.md";
constexpr std::string_view remote_list =
    "https://raw.githubusercontent.com/jaw9c/awesome-remote-mcp-servers/main/README.md";
constexpr std::string_view registry_address = "https://registry.modelcontextprotocol.io";

// Visible ASCII and tabs only; anything else is no entity tag.
bool plain_tag(std::string_view tag) {
    for (const char c : tag)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    return true;
}

std::optional<Snapshot> load(const std::filesystem::path& file) {
    try {
        const std::string text = os::read_file(file.string(), snapshot_limit);
        return json::from_text<Snapshot>(text);
    } catch (const std::exception&) {
        return std::nullopt;  // no copy, unreadable, too large or not a copy: as if there were none
    }
}

// "+24" or "24"; the reader's message otherwise.
std::uint64_t offset_of(const std::string& cursor) {
    std::string_view digits = cursor;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size())
        throw Error(digits.empty() ? "cannot parse integer from empty string" : "invalid digit found in string");
    if (failed == std::errc::result_out_of_range) throw Error("number too large to fit in target type");
    return value;
}

}  // namespace

std::uint64_t timestamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Fetched fetch(const http::Client& client, const std::string& url, const std::optional<std::string>& if_none_match) {
    http::Request request(http::Method::get, url);
    request.timeout(request_timeout);
    if (if_none_match) request.header("if-none-match", *if_none_match);
    Fetched out;
    const http::Head head = client.stream(
        request,
        [](const http::Head& h) {
            if (h.status >= 400 && h.status <= 599)
                throw Error(std::string(h.status < 500 ? "HTTP status client error (" : "HTTP status server error (") +
                            http::status_text(h.status) + ")");
        },
        [&](std::string_view chunk) {
            if (out.body.size() + chunk.size() > body_limit) throw Error("Ответ каталога MCP слишком велик");
            out.body.append(chunk);
            return true;
        });
    out.status = head.status;
    if (auto tag = head.headers.get("etag"); tag && plain_tag(*tag)) out.etag = std::string(*tag);
    return out;
}

void write_snapshot(const std::filesystem::path& file, const Snapshot& snapshot) {
    if (!file.has_parent_path()) throw Error("Missing MCP directory path");
    os::write_file_atomic(file.string(), json::to_text(snapshot));
}

Page Directory::browse(const http::Client& client, const ServiceEndpoints& services, Source source,
                       const std::string& trimmed_query, const std::optional<std::string>& cursor, bool refresh) {
    Page page;
    if (source == Source::registry) {
        page = registry_page(client, services, trimmed_query, cursor);
    } else {
        const bool community = source == Source::community;
        page = readme_page(client, services.address("mcp-lists", community ? community_list : remote_list),
                           community ? community_ : remote_, source, trimmed_query, cursor, refresh);
    }
    remember(page.items);
    return page;
}

void Directory::remember(const std::vector<Listing>& listings) {
    std::lock_guard lock(listings_lock_);
    for (const Listing& listing : listings) {
        std::erase_if(listings_, [&](const Listing& l) { return l.id == listing.id; });
        listings_.push_front(listing);
    }
    while (listings_.size() > listing_cache_limit) listings_.pop_back();
}

std::optional<Listing> Directory::shown(const std::string& id) {
    std::lock_guard lock(listings_lock_);
    for (const Listing& listing : listings_)
        if (listing.id == id) return listing;
    return std::nullopt;
}

Page Directory::readme_page(const http::Client& client, const std::string& address, ReadmeState& state, Source source,
                            const std::string& query, const std::optional<std::string>& cursor, bool refresh) {
    std::lock_guard lock(state.lock);
    const std::filesystem::path file = path_ / ("mcp-directory-" + std::string(name(source)) + ".json");
    if (!state.snapshot) state.snapshot = load(file);
    const std::uint64_t now = timestamp();
    const auto age = [&] { return state.snapshot->checked_at > now ? 0 : now - state.snapshot->checked_at; };
    bool download = false;
    if (refresh) download = true;
    else if (now < state.retry_after) download = false;
    else if (cursor) download = !state.snapshot;
    else download = !state.snapshot || age() >= freshness_ms;

    if (download) {
        try {
            const std::optional<std::string> tag = state.snapshot ? state.snapshot->etag : std::nullopt;
            Fetched fetched = fetch(client, address, tag);
            if (fetched.status == 304) {
                if (state.snapshot) {
                    state.snapshot->checked_at = now;
                    state.retry_after = 0;
                    try {
                        write_snapshot(file, *state.snapshot);
                    } catch (const std::exception&) {
                        // the copy in memory serves until the next write
                    }
                }
            } else {
                if (const auto bad = unicode::utf8_error(fetched.body)) throw Error(*bad);
                std::vector<Listing> items = parse_readme(fetched.body, source);
                if (items.empty()) throw Error("Источник вернул пустой каталог MCP");
                state.snapshot = Snapshot{timestamp(), std::move(fetched.etag), std::move(items)};
                state.retry_after = 0;
                try {
                    write_snapshot(file, *state.snapshot);
                } catch (const std::exception&) {
                    // the copy in memory serves until the next write
                }
            }
        } catch (const std::exception&) {
            state.retry_after = now + retry_wait_ms;
            if (!state.snapshot) rethrow_with("Не удалось обновить каталог MCP");
        }
    }
    if (!state.snapshot) throw Error("Не удалось обновить каталог MCP");
    const std::uint64_t offset = cursor ? offset_of(*cursor) : 0;
    ListPage cut = search(state.snapshot->items, query, offset);
    Page page;
    page.items = std::move(cut.items);
    page.next_cursor = std::move(cut.next_cursor);
    page.checked_at = state.snapshot->checked_at;
    page.cached = download && state.retry_after > now ? true : age() >= freshness_ms;
    return page;
}

Page registry_page(const http::Client& client, const ServiceEndpoints& services, const std::string& trimmed_query,
                   const std::optional<std::string>& cursor) {
    if (!trimmed_query.empty() && unicode::scalar_count(trimmed_query) <= 2) return Page{};
    const std::string base = services.address("mcp-registry", std::string(registry_address) + "/");
    std::string root = base;
    while (root.ends_with('/')) root.pop_back();
    url::Pairs pairs = {{"version", "latest"}, {"limit", "24"}};
    if (!trimmed_query.empty()) pairs.emplace_back("search", trimmed_query);
    if (cursor) pairs.emplace_back("cursor", *cursor);
    const Fetched fetched = fetch(client, root + "/v0.1/servers?" + url::form_encode(pairs), std::nullopt);
    RegistryPage read = read_registry_page(fetched.body);
    Page page;
    const std::optional<std::string> next = read.metadata.next_cursor;
    page.items = registry_listings(std::move(read), root);
    if (next && !next->empty() && next != cursor) page.next_cursor = next;
    page.checked_at = timestamp();
    return page;
}

}  // namespace pellumbrax::app::mcp::directory
