// The rows of MCP servers: the configured servers, the catalogue and the public directories,
// probing, installation and the MCP chat.
#include <string>
#include <string_view>
#include <vector>

#include "app/language.hpp"
#include "app/mcp/catalog.hpp"
#include "app/mcp/chat.hpp"
#include "app/mcp/registry.hpp"
#include "app/rows.hpp"
#include "app/state.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app {
namespace {

using Json = nlohmann::json;
using Text = std::string;
using Texts = std::vector<std::string>;

constexpr std::string_view subsystem = "MCP servers";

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
         const runtime::FifoLock::Guard changes = registry.changes().lock();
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
         const auto listing_id = c.arg<Text>("listingId");
         const auto endpoint = c.arg<Text>("endpoint");
         AppState& state = c.state();
         return record_result(mcp::catalog::connect_listing(state.mcp_registry, state.services, listing_id, endpoint));
     }},
    {{"mcp_browse", task, unlocked}, [](Call& c) -> Outcome {
         const auto source = c.arg<mcp::directory::Source>("source");
         const auto query = c.arg<Text>("query");
         const auto cursor = c.optional<Text>("cursor");
         const auto refresh = c.arg<bool>("refresh");
         const std::string trimmed(unicode::trim(query));
         if (unicode::scalar_count(trimmed) > 120 || (cursor && cursor->size() > 2048))
             throw Error("Некорректный запрос к каталогу MCP");
         AppState& state = c.state();
         mcp::Registry& registry = state.mcp_registry;
         return record_result(
             registry.directory().browse(registry.client(), state.services, source, trimmed, cursor, refresh));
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
