// The catalogue's entries and their installation.
#include "app/mcp/catalog.hpp"

#include <algorithm>

#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/os/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::mcp::catalog {
namespace {

namespace fs = std::filesystem;

// A personal token is printable ASCII without blanks.
bool figma_token(std::string_view token) {
    if (token.size() < 10 || token.size() > 1024) return false;
    for (const char c : token)
        if (c < '!' || c > '~') return false;
    return true;
}

}  // namespace

std::vector<Entry> entries(const ServiceEndpoints& services) {
    return {
        Entry{"figma", "Figma", "Framelink · npm", "https://www.npmjs.com/package/figma-developer-mcp/v/0.13.2", true,
              std::nullopt},
        Entry{"context7", "Context7", "Upstash", "https://github.com/upstash/context7", false,
              services.address("context7", "https://mcp.context7.com/mcp")},
        Entry{"deepwiki", "DeepWiki", "Cognition", "https://github.com/CognitionAI/deepwiki", false,
              services.address("deepwiki", "https://mcp.deepwiki.com/mcp")},
    };
}

std::optional<std::string> read_figma_key(const fs::path& data_dir) {
    try {
        std::string text = os::read_file((data_dir / ".mcp-figma.secret").string(), 64 * 1024);
        if (!unicode::is_valid_utf8(text)) return std::nullopt;
        return text;
    } catch (const Error&) {
        return std::nullopt;
    }
}

void save_figma_key(const fs::path& data_dir, const std::optional<std::string>& token) {
    const fs::path file = data_dir / ".mcp-figma.secret";
    if (token) {
        os::write_file_atomic(file.string(), *token);
        return;
    }
    std::error_code failed;
    fs::remove(file, failed);
    if (failed) throw Error(failed.message());
}

Installation connect_and_save(Registry& registry, const Server& server) {
    auto session = std::make_shared<Session>();
    const Connected connected = Connected::open(server, *session, registry.client());
    if (connected.tools.empty()) {
        session->mark_removed();
        session->stop();
        throw Error("Сервер не предоставил инструменты для чата");
    }
    auto [servers, replaced] = registry.install(server, session);
    if (replaced) replaced->stop();
    Installation out;
    out.server_id = server.id;
    out.servers = std::move(servers);
    for (const auto& tool : connected.tools) out.tools.push_back(tool.name);
    return out;
}

Installation install(Registry& registry, const ServiceEndpoints& services, const npm::Sources& from,
                     const std::string& id, const std::optional<std::string>& token) {
    std::optional<Entry> entry;
    for (Entry& e : entries(services))
        if (e.id == id) entry = std::move(e);
    if (!entry) throw Error("Этот сервер недоступен в каталоге MCP");
    const runtime::FifoLock::Guard changes = registry.changes().lock();
    const std::optional<Server> earlier = registry.installed(entry->id);
    const fs::path data_dir = registry.file().parent_path();

    std::optional<std::string> secret;
    if (entry->requires_token) {
        const std::optional<std::string> given = token ? token : read_figma_key(data_dir);
        const std::string_view trimmed = given ? unicode::trim(*given) : std::string_view();
        if (!figma_token(trimmed)) throw Error("Введите личный токен Figma");
        secret = std::string(trimmed);
    }
    Server server;
    server.id = earlier ? earlier->id : crypto::uuid_v4();
    server.name = entry->name;
    if (entry->endpoint) server.transport = Http{*entry->endpoint, std::nullopt};
    else server.transport = npm::figma_transport(data_dir, registry.client(), from);
    server.catalog_id = entry->id;
    server.secret = secret;
    return connect_and_save(registry, server);
}

Installation connect_listing(Registry& registry, const ServiceEndpoints& services, const std::string& listing_id,
                             const std::string& endpoint) {
    const std::optional<Listing> listing = registry.directory().shown(listing_id);
    if (!listing) throw Error("Обновите результаты поиска MCP");
    const bool connectable =
        !listing->deprecated && std::any_of(listing->endpoints.begin(), listing->endpoints.end(),
                                            [&](const Endpoint& e) { return e.url == endpoint && e.can_connect(); });
    if (!connectable) throw Error("Для этого MCP-сервера нужна отдельная настройка");
    // The address checked above is the listed one; the one connected and saved is the same
    // unless tests point the directory's seam at a stand-in.
    const std::string address =
        services.address(listing->source == directory::Source::registry ? "mcp-registry" : "mcp-lists", endpoint);
    const runtime::FifoLock::Guard changes = registry.changes().lock();
    const std::optional<Server> earlier = registry.installed(listing->id);
    std::optional<Server> same_address = registry.installed_http(address);
    Server server;
    if (same_address) {
        server = std::move(*same_address);
    } else {
        server.id = earlier ? earlier->id : crypto::uuid_v4();
        server.name = std::string(unicode::take_scalars(listing->title, 80));
        server.transport = Http{address, std::nullopt};
        server.catalog_id = listing->id;
    }
    return connect_and_save(registry, server);
}

}  // namespace pellumbrax::app::mcp::catalog
