// The command table and its dispatch.
#include "app/commands.hpp"

#include <array>

#include "app/arguments.hpp"
#include "app/call.hpp"
#include "app/command_bodies.hpp"
#include "app/language.hpp"
#include "core/store/preferences.hpp"
#include "core/store/stored_project.hpp"
#include "platform/shell/ipc.hpp"

namespace pellumbrax::app {

void not_available(std::string_view subsystem) { throw Error("Not available yet: " + std::string(subsystem)); }

namespace {

using Json = nlohmann::json;
using Text = std::string;
using Texts = std::vector<std::string>;
using Body = Outcome (*)(Call&);

constexpr std::string_view generation = "card generation and topic study";
constexpr std::string_view research = "research";
constexpr std::string_view assistant = "the map assistant";
constexpr std::string_view connections = "AI connections and sign-in";
constexpr std::string_view account = "the account and cloud sync";
constexpr std::string_view mcp = "MCP servers";

struct Row {
    CommandInfo info;
    Body body;
};

constexpr bool main_thread = true;
constexpr bool task = false;
constexpr bool locked = true;
constexpr bool unlocked = false;

const std::array<Row, 75> table = {{
    // Projects, cards, sources and settings.
    {{"get_settings", task, unlocked}, commands_impl::get_settings},
    {{"set_tool_access", main_thread, unlocked}, commands_impl::set_tool_access},
    {{"list_projects", main_thread, unlocked}, commands_impl::list_projects},
    {{"get_project", main_thread, unlocked}, commands_impl::get_project},
    {{"get_card_prompts", main_thread, unlocked}, commands_impl::get_card_prompts},
    {{"get_reading_questions", main_thread, unlocked}, commands_impl::get_reading_questions},
    {{"save_route", main_thread, unlocked}, commands_impl::save_route},
    {{"create_project", task, locked}, commands_impl::create_project},
    {{"open_demo", task, locked}, commands_impl::open_demo},
    {{"rename_project", task, locked}, commands_impl::rename_project},
    {{"remove_project", task, locked}, commands_impl::remove_project},
    {{"set_card_sequence", task, locked}, commands_impl::set_card_sequence},
    {{"edit_card", task, locked}, commands_impl::edit_card},
    {{"edit_diagram", task, locked}, commands_impl::edit_diagram},
    {{"inspect_project_folder", main_thread, unlocked}, commands_impl::inspect_project_folder},
    {{"bind_repository", task, locked}, commands_impl::bind_repository},
    {{"bind_repositories", task, locked}, commands_impl::bind_repositories},
    {{"detach_repository", task, locked}, commands_impl::detach_repository},
    {{"read_source", task, unlocked}, commands_impl::read_source},
    {{"prefetch_source_excerpts", task, unlocked}, commands_impl::prefetch_source_excerpts},
    {{"changed_source_cards", task, unlocked}, commands_impl::changed_source_cards},
    {{"open_source", task, unlocked}, commands_impl::open_source},
    {{"open_web_source", main_thread, unlocked}, commands_impl::open_web_source},
    {{"project_history", task, unlocked}, commands_impl::project_history},
    {{"history_operation", task, unlocked}, commands_impl::history_operation},
    {{"export_project", task, unlocked}, commands_impl::export_project},
    {{"generate_selection_document", task, unlocked}, commands_impl::generate_selection_document},
    {{"system_locales", main_thread, unlocked}, commands_impl::system_locales},
    {{"take_startup_import", main_thread, unlocked}, commands_impl::take_startup_import},

    // Generation, research and the assistant.
    {{"ask", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.optional<Text>("cardId"), c.arg<Text>("selection"), c.optional<uint64_t>("selectionOccurrence"),
             c.optional<Text>("question"), c.optional<Language>("language"), c.channel("onPreview");
         auto lock = c.write_lock();
         not_available(generation);
     }},
    {{"regenerate", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.arg<Text>("cardId"), c.optional<Text>("note"), c.optional<uint64_t>("depth"),
             c.optional<bool>("deepResearch"), c.optional<Language>("language"), c.channel("onProgress");
         auto lock = c.write_lock();
         not_available(generation);
     }},
    {{"refresh_project", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.optional<Language>("language"), c.channel("onProgress");
         auto lock = c.write_lock();
         not_available(generation);
     }},
    {{"study_topic", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.arg<Json>("input"), c.channel("onProgress"), c.channel("onPreview");
         auto lock = c.write_lock();
         not_available(generation);
     }},
    {{"research_project", task, locked}, [](Call& c) -> Outcome {
         c.optional<Text>("id"), c.arg<Json>("input"), c.channel("onProgress"), c.channel("onPreview");
         auto lock = c.write_lock();
         not_available(research);
     }},
    {{"map_assist", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.optional<Text>("focusedCard"), c.optional<Texts>("folderIds"), c.optional<Texts>("branchIds"),
             c.optional<bool>("linksOnly"), c.optional<bool>("allowEdits"), c.optional<bool>("chooseChatIcon"),
             c.arg<std::vector<Json>>("messages"), c.arg<Language>("language"), c.arg<Text>("requestId");
         c.channel("onPreview"), c.channel("onActivity"), c.channel("onReady"), c.channel("onTool"),
             c.channel("onProgress"), c.channel("onApproval");
         auto lock = c.write_lock();
         not_available(assistant);
     }},
    {{"control_map_assist", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("requestId"), c.arg<RunState>("phase");
         not_available(assistant);
     }},
    {{"respond_tool_approval", main_thread, unlocked}, [](Call& c) -> Outcome {
         const std::string window = c.window();
         c.arg<Text>("requestId"), c.arg<Text>("approvalId"), c.arg<bool>("allowed");
         if (window != "main") throw Error("Approval must come from the main window");
         not_available(assistant);
     }},

    // AI connections, models and the ChatGPT account.
    {{"set_model", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("provider"), c.arg<Text>("model");
         auto lock = c.write_lock();
         not_available(connections);
     }},
    {{"set_effort", task, locked}, [](Call& c) -> Outcome {
         c.arg<ai::ReasoningEffort::Value>("effort");
         auto lock = c.write_lock();
         not_available(connections);
     }},
    {{"ai_connect", task, locked}, [](Call& c) -> Outcome {
         c.arg<ApiProvider>("provider"), c.arg<Text>("key");
         auto lock = c.write_lock();
         not_available(connections);
     }},
    {{"ai_connect_oauth", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<ApiProvider>("provider"), c.optional<Json>("googleClient"), c.optional<Text>("googleClientFile"),
             c.optional<bool>("selectGemini"), c.arg<Language>("language");
         not_available(connections);
     }},
    {{"ai_cancel_oauth", main_thread, unlocked}, [](Call&) -> Outcome { not_available(connections); }},
    {{"ai_disconnect", task, locked}, [](Call& c) -> Outcome {
         c.arg<ApiProvider>("provider");
         auto lock = c.write_lock();
         not_available(connections);
     }},
    {{"ai_models", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("provider");
         not_available(connections);
     }},
    {{"provider_limits", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<ApiProvider>("provider");
         not_available(connections);
     }},
    {{"provider_account_usage", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<ApiProvider>("provider");
         not_available(connections);
     }},
    {{"chatgpt_status", task, unlocked}, [](Call&) -> Outcome { not_available(connections); }},
    {{"chatgpt_login", task, unlocked}, [](Call& c) -> Outcome {
         c.optional<Text>("account"), c.optional<Language>("language");
         not_available(connections);
     }},
    {{"chatgpt_select", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("account");
         not_available(connections);
     }},
    {{"chatgpt_logout", task, locked}, [](Call& c) -> Outcome {
         auto lock = c.write_lock();
         not_available(connections);
     }},
    {{"chatgpt_usage", main_thread, unlocked}, [](Call&) -> Outcome { not_available(connections); }},
    {{"chatgpt_limits", task, unlocked}, [](Call&) -> Outcome { not_available(connections); }},

    // Account, synchronisation and sharing.
    {{"sync_now", task, locked}, [](Call& c) -> Outcome {
         auto lock = c.write_lock();
         not_available(account);
     }},
    {{"account_sync_pending", task, unlocked}, [](Call&) -> Outcome { not_available(account); }},
    {{"list_conflicts", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("id");
         not_available(account);
     }},
    {{"resolve_conflict", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.arg<bool>("alternative");
         auto lock = c.write_lock();
         not_available(account);
     }},
    {{"apply_link_project", task, locked}, [](Call& c) -> Outcome {
         c.arg<model::Project>("project"), c.arg<store::ProjectAccess>("access"), c.optional<model::Project>("expected");
         auto lock = c.write_lock();
         not_available(account);
     }},
    {{"project_link_request", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Json>("request");
         not_available(account);
     }},
    {{"project_chat_request", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Json>("request");
         not_available(account);
     }},
    {{"account_profile", task, unlocked}, [](Call&) -> Outcome { not_available(account); }},
    {{"account_start_browser_login", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Language>("language");
         not_available(account);
     }},
    {{"account_open_web", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.arg<Language>("language"), c.optional<bool>("profile");
         not_available(account);
     }},
    {{"account_logout", task, locked}, [](Call& c) -> Outcome {
         auto lock = c.write_lock();
         not_available(account);
     }},
    {{"load_chat_background", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("imageId");
         not_available(account);
     }},
    {{"upload_chat_background", task, unlocked}, [](Call& c) -> Outcome {
         if (!c.bytes()) throw Error("BACKGROUND_INVALID_IMAGE");
         not_available(account);
     }},
    {{"set_chat_background", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("preset");
         not_available(account);
     }},

    // MCP servers.
    {{"mcp_servers", main_thread, unlocked}, [](Call&) -> Outcome { not_available(mcp); }},
    {{"mcp_add", main_thread, unlocked}, [](Call& c) -> Outcome {
         c.arg<Json>("input");
         not_available(mcp);
     }},
    {{"mcp_remove", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("id");
         not_available(mcp);
     }},
    {{"mcp_probe", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("id");
         not_available(mcp);
     }},
    {{"mcp_catalog", main_thread, unlocked}, [](Call&) -> Outcome { not_available(mcp); }},
    {{"mcp_install", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("id"), c.optional<Text>("token");
         not_available(mcp);
     }},
    {{"mcp_connect_listing", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("listingId"), c.arg<Text>("endpoint");
         not_available(mcp);
     }},
    {{"mcp_browse", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<ListingSource>("source"), c.arg<Text>("query"), c.optional<Text>("cursor"), c.arg<bool>("refresh");
         not_available(mcp);
     }},
    {{"mcp_chat", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Texts>("serverIds"), c.arg<std::vector<Json>>("messages"), c.arg<Language>("language");
         c.channel("onEvent"), c.channel("onPreview");
         not_available(mcp);
     }},
}};

const std::array<CommandInfo, 75> infos = [] {
    std::array<CommandInfo, 75> out{};
    for (size_t i = 0; i < table.size(); ++i) out[i] = table[i].info;
    return out;
}();

// Byte-exact: the length first, then the bytes; no allocation.
const Row* find(std::string_view name) {
    if (name.size() < 3 || name.size() > 27) return nullptr;
    for (const Row& row : table)
        if (row.info.name.size() == name.size() && row.info.name == name) return &row;
    return nullptr;
}

Outcome run(Application& app, const Row& row, const Request& request) {
    try {
        if (!app.state) throw Bug("the application state is not registered");
        Call call(app, request);
        Outcome outcome = row.body(call);
        if (row.info.write_lock && !call.took_write_lock())
            throw Bug("command " + std::string(row.info.name) + " ran without the write lock");
        return outcome;
    } catch (...) {
        return {false, error_chain(std::current_exception()), false};
    }
}

}  // namespace

std::span<const CommandInfo> commands() { return infos; }

runtime::Channel Call::channel(std::string_view key) {
    const nlohmann::json* value = find(key);
    if (value == nullptr) refuse(key, "command " + request_.name + " missing required key " + std::string(key));
    // {"__pellumbraxChannel": N}, N a non-negative whole number.
    const auto it = value->is_object() && value->size() == 1 ? value->find("__pellumbraxChannel") : value->end();
    if (it == value->end() || !it->is_number_integer() || it->get<std::int64_t>() < 0)
        refuse(key, "invalid type: " + json::dump(*value) + ", expected a channel");
    const auto id = it->get<std::uint64_t>();
    return request_.channels ? request_.channels(id) : runtime::Channel();
}

const nlohmann::json* Call::find(std::string_view key) {
    if (request_.bytes)
        refuse(key, "command " + request_.name + " expected a value for key " + std::string(key) +
                        " but the IPC call used a bytes payload");
    if (!request_.args.is_object()) return nullptr;
    const auto it = request_.args.find(key);
    if (it == request_.args.end() || it->is_null()) return nullptr;
    return &*it;
}

Host& Call::host() {
    if (app_.host == nullptr) throw Bug("the application handle is not registered");
    return *app_.host;
}

runtime::FifoLock::Guard Call::write_lock() {
    took_write_lock_ = true;
    return app_.state->write_lock.lock();
}

bool handle(Application& app, Request request) {
    const Row* row = find(request.name);
    if (row == nullptr) return false;
    if (row->info.main_thread) {
        Outcome outcome = run(app, *row, request);
        request.answer(std::move(outcome));
        return true;
    }
    app.tasks.spawn([&app, row, request = std::move(request)](std::stop_token) {
        Outcome outcome = run(app, *row, request);
        request.answer(std::move(outcome));
    });
    return true;
}

runtime::OneShot<Outcome> dispatch(Application& app, std::string name, nlohmann::json args, std::string window_label,
                                   ChannelOpener channels, std::optional<std::string> bytes) {
    runtime::OneShot<Outcome> slot;
    Request request;
    request.name = std::move(name);
    request.args = std::move(args);
    request.bytes = std::move(bytes);
    request.window_label = std::move(window_label);
    request.channels = std::move(channels);
    request.answer = [slot](Outcome outcome) mutable { slot.set(std::move(outcome)); };
    const std::string refused = shell::not_found_message(request.name);
    if (!handle(app, std::move(request))) slot.set(Outcome{false, refused, false});
    return slot;
}

}  // namespace pellumbrax::app
