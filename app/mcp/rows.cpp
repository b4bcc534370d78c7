// The rows of MCP servers: the configured servers, the catalogue and the public directories,
// probing, installation and the MCP chat.
#include <string>
#include <string_view>
#include <vector>

#include "app/language.hpp"
#include "app/rows.hpp"

namespace pellumbrax::app {
namespace {

using Json = nlohmann::json;
using Text = std::string;
using Texts = std::vector<std::string>;

constexpr std::string_view subsystem = "MCP servers";

enum class ListingSource { registry, community, remote };

constexpr auto json_describe(json::Tag<ListingSource>) {
    return json::enumeration<ListingSource>("enum Source", {{"registry", ListingSource::registry},
                                                            {"community", ListingSource::community},
                                                            {"remote", ListingSource::remote}});
}

constexpr Row table[] = {
    {{"mcp_servers", main_thread, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
    {{"mcp_add", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.arg<Json>("input");
         not_available(subsystem);
     }},
    {{"mcp_remove", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("id");
         not_available(subsystem);
     }},
    {{"mcp_probe", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("id");
         not_available(subsystem);
     }},
    {{"mcp_catalog", main_thread, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
    {{"mcp_install", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.optional<Text>("token");
         not_available(subsystem);
     }},
    {{"mcp_connect_listing", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("listingId"), c.arg<Text>("endpoint");
         not_available(subsystem);
     }},
    {{"mcp_browse", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<ListingSource>("source"), c.arg<Text>("query"), c.optional<Text>("cursor"), c.arg<bool>("refresh");
         not_available(subsystem);
     }},
    {{"mcp_chat", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Texts>("serverIds"), c.arg<std::vector<Json>>("messages"), c.arg<Language>("language");
         c.channel("onEvent"), c.channel("onPreview");
         not_available(subsystem);
     }},
};

}  // namespace

std::span<const Row> mcp_rows() { return table; }

}  // namespace pellumbrax::app
