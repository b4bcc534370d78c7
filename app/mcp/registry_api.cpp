// Registry entries read one by one and turned into listings.
#include "app/mcp/registry_api.hpp"

#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::mcp {

RegistryPage read_registry_page(std::string_view body) { return json::from_text<RegistryPage>(body); }

std::optional<Listing> RegistryEntry::listing(const std::string& registry_base) && {
    const std::string status = meta.official ? meta.official->status : "";
    if (status == "deleted" || unicode::trim(server.name).empty()) return std::nullopt;
    Listing out;
    const std::string display =
        server.title && !unicode::trim(*server.title).empty()
            ? *server.title
            : server.name.substr(server.name.rfind('/') == std::string::npos ? 0 : server.name.rfind('/') + 1);
    if (server.repository)
        if (auto address = public_web_url(server.repository->url)) out.repository = address->text();
    if (server.website_url)
        if (auto address = public_web_url(*server.website_url)) out.url = address->text();
    if (out.url.empty() && out.repository) out.url = *out.repository;
    if (out.url.empty()) {
        // The name is one path segment: a "/" inside it is escaped too.
        std::string segment;
        for (const char c : url::percent_encode(server.name, url::EncodeSet::path))
            segment += c == '/' ? std::string("%2F") : std::string(1, c);
        out.url = registry_base + "/v0.1/servers/" + segment + "/versions/latest";
    }
    for (std::size_t i = 0; i < server.remotes.size() && i < 12; ++i) {
        const PublishedRemote& remote = server.remotes[i];
        Endpoint endpoint;
        endpoint.transport = remote.type;
        if (auto address = public_web_url(remote.url)) {
            endpoint.url = address->text();
            bool required = false;
            for (const PublishedHeader& header : remote.headers) required = required || header.is_required;
            endpoint.needs_configuration = address->fragment().has_value() || !remote.variables.empty() || required;
        } else {
            endpoint.url = clean_text(remote.url, 512);
            endpoint.needs_configuration = true;
        }
        out.endpoints.push_back(std::move(endpoint));
    }
    if (server.icons)
        for (const nlohmann::json& value : *server.icons) {
            if (out.icons.size() == 8) break;
            try {
                ListingIcon icon = json::from_value<ListingIcon>(value);
                if (public_web_url(icon.src)) out.icons.push_back(std::move(icon));
            } catch (const json::ReadError&) {
                // an icon that does not read is dropped
            }
        }
    for (std::size_t i = 0; i < server.packages.size() && i < 12; ++i)
        out.packages.push_back(
            clean_text(server.packages[i].registry_type + " \xC2\xB7 " + server.packages[i].identifier, 160));
    out.id = "registry:" + server.name;
    out.source = directory::Source::registry;
    out.name = server.name;
    out.title = clean_text(display, 160);
    out.description = clean_text(server.description, 420);
    out.version = std::move(server.version);
    out.deprecated = status == "deprecated";
    return out;
}

std::vector<Listing> registry_listings(RegistryPage page, const std::string& registry_base) {
    std::vector<Listing> out;
    for (const nlohmann::json& value : page.servers) {
        std::optional<RegistryEntry> entry;
        try {
            entry = json::from_value<RegistryEntry>(value);
        } catch (const json::ReadError&) {
            continue;  // a bad entry leaves the rest of the page
        }
        if (std::optional<Listing> listing = std::move(*entry).listing(registry_base))
            out.push_back(std::move(*listing));
    }
    return out;
}

}  // namespace pellumbrax::app::mcp
