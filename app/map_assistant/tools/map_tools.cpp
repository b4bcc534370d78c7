// The frame of the map tools server: the catalogue, the request's scope, the draft lock, the
// completion check, dispatch to the tool bodies, tool results and the in-process session.
#include "app/map_assistant/tools/map_tools.hpp"

#include <array>
#include <utility>

#include "app/map_assistant/tools/bodies.hpp"
#include "embedded/map_tools_json.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/mcp/pipe.hpp"

namespace pellumbrax::tools {

using nlohmann::json;

struct MapTools::Shared {
    std::mutex mutex;
    Draft draft;
    // Set when a tool body ended with a programming error while holding the lock: the staged
    // state can no longer be trusted.
    bool broken = false;

    std::unique_lock<std::mutex> lock() {
        std::unique_lock guard(mutex);
        if (broken) throw Bug("map draft");
        return guard;
    }
};

namespace {

const std::vector<json>& catalogue() {
    static const std::vector<json> tools = [] {
        try {
            return json::parse(embedded::map_tools_json()).get<std::vector<json>>();
        } catch (const std::exception&) {
            throw Bug("valid map MCP tools");
        }
    }();
    return tools;
}

struct Entry {
    std::string_view name;
    json (*body)(Draft&, const MapTools&, const json&);
    bool keeps_project;  // never changes the working copy
};

constexpr std::array<Entry, 13> bodies = {{
    {"list_folder_files", list_folder_files, true},
    {"search_folder_files", search_folder_files, true},
    {"read_folder_file", read_folder_file, true},
    {"attach_folder_evidence", attach_folder_evidence, false},
    {"find_cards", find_cards, true},
    {"read_cards", read_cards, true},
    {"save_cards", save_cards, false},
    {"set_branches", set_branches, false},
    {"connect_cards", connect_cards, false},
    {"edit_diagram", edit_diagram, false},
    {"answer_in_chat", answer_in_chat, false},
    {"ask_user", ask_user, false},
    {"finish_edit", finish_edit, false},
}};

}  // namespace

MapTools MapTools::with_folders(model::Project project, Language language,
                                const std::vector<store::ProjectFolder>& folders) {
    MapTools tools;
    tools.shared_ = std::make_shared<Shared>();
    tools.shared_->draft.project = std::move(project);
    tools.shared_->draft.folders = folders::Folders(folders);
    tools.language_ = language;
    return tools;
}

MapTools MapTools::for_branch_links(BranchSets sets) && {
    branch_sets_ = std::make_shared<const BranchSets>(std::move(sets));
    return std::move(*this);
}

bool MapTools::allows(std::string_view name, bool folders_selected) const {
    const bool edits = !read_only && !branch_sets_;
    if (name == "save_cards" || name == "set_branches" || name == "connect_cards") return edits;
    if (name == "attach_folder_evidence") return folders_selected && edits;
    if (name == "edit_diagram" || name == "finish_edit") return !read_only;
    if (name == "list_folder_files" || name == "search_folder_files" || name == "read_folder_file")
        return folders_selected;
    return true;
}

std::vector<json> MapTools::list() const {
    bool selected = false;
    {
        auto guard = shared_->lock();
        selected = !shared_->draft.folders.all().empty();
    }
    std::vector<json> offered;
    for (const json& tool : catalogue())
        if (allows(tool["name"].get_ref<const std::string&>(), selected)) offered.push_back(tool);
    return offered;
}

json MapTools::call(const std::string& name, const std::optional<json>& arguments) const {
    const json args = arguments.value_or(json::object());
    auto guard = shared_->lock();
    Draft& draft = shared_->draft;
    if (!allows(name, !draft.folders.all().empty())) throw Error("This tool is outside the current request scope");
    if (draft.outcome) throw Error("This map request is already complete");
    for (const Entry& entry : bodies) {
        if (entry.name != name) continue;
        if (!entry.keeps_project) ++draft.revision;
        try {
            return entry.body(draft, *this, args);
        } catch (const Error&) {
            throw;
        } catch (...) {
            shared_->broken = true;
            throw;
        }
    }
    throw Error("Unknown map tool");
}

std::optional<Completion> MapTools::take_outcome() const {
    auto guard = shared_->lock();
    return std::exchange(shared_->draft.outcome, std::nullopt);
}

model::Project MapTools::edited_project() const {
    auto guard = shared_->lock();
    return shared_->draft.project;
}

json MapTools::replace_text(std::string_view arguments, std::vector<desktop::FileChange>& changes) const {
    const desktop::Replacement replacement = desktop::Replacement::read(arguments);
    auto guard = shared_->lock();
    Draft& draft = shared_->draft;
    const folders::Folder* folder = draft.folders.find(replacement.folderId);
    if (!folder) throw Error("This folder is outside the selected scope");
    const auto read = draft.reads.find({replacement.folderId, replacement.path});
    if (read == draft.reads.end() || read->second.empty()) throw Error("Read this file before editing it");
    return replacement.apply(folder->root, folder->name, read->second.back().sha256, changes);
}

mcp::CallToolResult tool_result(json value) {
    mcp::CallToolResult result = mcp::CallToolResult::text(pellumbrax::json::dump(value));
    result.structured_content = std::move(value);
    result.is_error = false;
    result.text_is_structured = true;
    return result;
}

mcp::CallToolResult tool_result(std::exception_ptr error) {
    return mcp::CallToolResult::text(error_chain(error), true);
}

mcp::ServerDescription MapToolsServer::describe() {
    mcp::ServerDescription description;
    description.capabilities = {{"tools", json::object()}};
    return description;
}

mcp::ToolPage MapToolsServer::list_tools(const std::optional<std::string>&, std::stop_token) {
    mcp::ToolPage page;
    page.tools = tools_.list();
    return page;
}

mcp::CallToolResult MapToolsServer::call_tool(const std::string& name, const std::optional<json>& arguments,
                                              std::stop_token) {
    // The session runs each request on its own worker thread, so the call blocks here; a call
    // once started runs to its end even when the client cancels it.
    try {
        return tool_result(tools_.call(name, arguments));
    } catch (const Bug&) {
        throw;
    } catch (...) {
        return tool_result(std::current_exception());
    }
}

LocalSession::LocalSession(const MapTools& tools, std::stop_token stop, runtime::Deadline deadline) {
    auto [server_end, client_end] = mcp::make_pipe(mcp::pipe_buffer_bytes);
    try {
        server_ = std::make_unique<mcp::ServerSession>(std::make_unique<mcp::PipeTransport>(std::move(server_end)),
                                                       std::make_shared<MapToolsServer>(tools));
    } catch (const Error&) {
        rethrow_with("Could not start map MCP");
    }
    try {
        client_ = std::make_unique<mcp::ClientSession>(std::make_unique<mcp::PipeTransport>(std::move(client_end)));
        client_->initialize(stop, deadline);
    } catch (const Error&) {
        client_.reset();
        server_.reset();
        rethrow_with("Could not connect to map MCP");
    }
    try {
        server_->wait_initialized(stop, deadline);
    } catch (const Error&) {
        client_.reset();
        server_.reset();
        rethrow_with("Could not start map MCP");
    }
    on_stop_.emplace(stop, std::function<void()>([this] {
        client_->close();
        server_->close();
    }));
}

LocalSession::~LocalSession() {
    on_stop_.reset();
    if (client_) client_->close();
    client_.reset();
    server_.reset();
}

}  // namespace pellumbrax::tools
