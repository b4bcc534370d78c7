// The rows of MCP servers: the configured servers, the catalogue and the public directories,
// probing, installation and the MCP chat.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/language.hpp"
#include "app/mcp/catalog.hpp"
#include "app/mcp/chat.hpp"
#include "app/mcp/registry.hpp"
#include "app/rows.hpp"
#include "app/state.hpp"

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
    {{"mcp_servers", main_thread, unlocked}, [](Call& c) -> Outcome {
         return record_result(c.state().mcp_registry.servers());
     }},
    {{"mcp_add", main_thread, unlocked}, [](Call& c) -> Outcome {
         const auto input = c.arg<mcp::ServerInput>("input");
         return record_result(c.state().mcp_registry.add(input));
     }},
    {{"mcp_remove", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         mcp::Registry& registry = c.state().mcp_registry;
         std::lock_guard changes(registry.changes());
         auto [servers, session] = registry.remove(id);
         // Outside the list's lock: ending a child server may take a moment.
         if (session) session->stop();
         return record_result(servers);
     }},
    {{"mcp_probe", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         mcp::Registry& registry = c.state().mcp_registry;
         auto chosen = registry.selected({id});
         const mcp::Connected connected = mcp::Connected::open(chosen[0].first, *chosen[0].second, registry.client());
         Texts names;
         for (const auto& tool : connected.tools) names.push_back(tool.name);
         return record_result(names);
     }},
    {{"mcp_catalog", main_thread, unlocked}, [](Call& c) -> Outcome {
         return record_result(mcp::catalog::entries(c.state().services));
     }},
    {{"mcp_install", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto token = c.optional<Text>("token");
         AppState& state = c.state();
         return record_result(mcp::catalog::install(state.mcp_registry, state.services,
                                                    mcp::npm::sources(state.services), id, token));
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
         mcp::ChatRequest request;
         request.server_ids = c.arg<Texts>("serverIds");
         request.messages = c.arg<std::vector<mcp::ChatMessage>>("messages");
         request.english = c.arg<Language>("language") == Language::en;
         const runtime::Channel on_event = c.channel("onEvent"), on_preview = c.channel("onPreview");
         AppState& state = c.state();
         const mcp::ChatContext context{
             state.mcp_registry, state.store,
             [&state](const store::Preferences& preferences) { state.model_access(preferences); },
             [&state](const store::Preferences& preferences, const ai::StructuredRequest& model_request,
                      const ai::DeltaCallback& on_delta) {
                 return state.model_output_streaming(preferences, model_request, on_delta);
             },
             &on_event, &on_preview};
         return value_result(Json(mcp::chat(context, request)));
     }},
};

}  // namespace

std::span<const Row> mcp_rows() { return table; }

}  // namespace pellumbrax::app
