// The map tools server of one assistant turn: thirteen MCP tools over a staged working copy of the
// open map, its folder files and the turn's final outcome, served in process over the pipe.
//
// How the assistant drives one turn:
//
//   tools::MapTools tools = tools::MapTools::with_folders(project, language, selected_folders);
//   tools = std::move(tools).for_branch_links(branch_sets);   // links-only request, or else
//   tools.read_only = true;                                    // a request without edits
//   tools::LocalSession session(tools, stop, Deadline::after(30s));  // server + client over the pipe
//   auto offered = session.client().list_tools(stop, deadline);
//   auto result = session.client().call_tool(name, arguments, stop, deadline);  // per model call
//   if (auto done = tools.take_outcome()) ...                  // after each batch of calls
//   model::Project edited = tools.edited_project();            // when the turn ends with an edit
//
// Every copy of a MapTools shares the staged state (`Draft`) behind one lock: tool calls run one at
// a time, each seeing what earlier ones staged; take_outcome, edited_project and replace_text may
// be called from the assistant's own task while the session runs. Tool failures never become
// protocol errors: they are tool results with "isError" true and the whole cause chain as text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/language.hpp"
#include "app/map_assistant/file_edit.hpp"
#include "app/map_assistant/folders.hpp"
#include "app/map_assistant/tools/card_index.hpp"
#include "core/model/records.hpp"
#include "core/store/stored_project.hpp"
#include "platform/mcp/client.hpp"
#include "platform/mcp/server.hpp"
#include "platform/runtime/deadline.hpp"

namespace pellumbrax::tools {

using app::Language;

// What a final tool ends the turn with.
struct Completion {
    enum class Kind { answer, clarify, finish };
    Kind kind = Kind::answer;
    std::string text;                  // the answer, the clarifying question or the edit summary
    std::vector<std::string> options;  // clarify only: 0 to 5 trimmed, distinct options
    std::optional<std::string> chatIcon;               // a built-in icon key
    std::optional<nlohmann::json> projectIdentity;     // as the model gave it, unchecked

    bool operator==(const Completion&) const = default;
};

// The staged state of one turn.
struct Draft {
    model::Project project;  // the working copy; staging tools replace it whole on success
    std::optional<Completion> outcome;
    folders::Folders folders;
    folders::Reads reads;
    uint64_t read_bytes = 0;  // folder text handed out this turn, within the request budget
    uint64_t revision = 0;    // counts the calls that may have changed `project`
    CardIndex cards;          // what the reading tools derive from `project`, by revision
};

using BranchSets = std::vector<std::set<std::string>>;

class MapTools {
public:
    // A new staged state over the project; nothing is read from disk.
    static MapTools with_folders(model::Project project, Language language,
                                 const std::vector<store::ProjectFolder>& folders);
    // A links-only request: one set of card ids per selected branch.
    MapTools for_branch_links(BranchSets sets) &&;

    // Set once by the assistant, before the session starts, for a request that allows no edits.
    bool read_only = false;

    // Whether the tool is offered and accepted in this request's scope.
    bool allows(std::string_view name, bool folders_selected) const;
    // The catalogue entries this request offers, in catalogue order.
    std::vector<nlohmann::json> list() const;
    // One tool call run to its end under the draft lock: the tool's JSON value, or the failure
    // thrown (Error with causes). `arguments` absent reads as an empty object.
    nlohmann::json call(const std::string& name, const std::optional<nlohmann::json>& arguments) const;
    // The recorded outcome, moved out; later calls are accepted again.
    std::optional<Completion> take_outcome() const;
    // A copy of the working project.
    model::Project edited_project() const;
    // The assistant's replace_folder_text, allowed only on a file read this turn and unchanged
    // since; `changes` is the turn's list of file changes.
    nlohmann::json replace_text(std::string_view arguments, std::vector<desktop::FileChange>& changes) const;

    Language language() const { return language_; }
    // Present only for a links-only request.
    const BranchSets* branch_sets() const { return branch_sets_.get(); }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const BranchSets> branch_sets_;
    Language language_ = Language::ru;
};

// A tool's value as a success result (compact text and structured content), or a failure as an
// error result whose text is the whole cause chain.
mcp::CallToolResult tool_result(nlohmann::json value);
mcp::CallToolResult tool_result(std::exception_ptr error);

// The MCP face of a MapTools: the tools capability only, the listing in one page, every call
// answered as a tool result.
class MapToolsServer : public mcp::ServerHandler {
public:
    explicit MapToolsServer(MapTools tools) : tools_(std::move(tools)) {}
    mcp::ServerDescription describe() override;
    mcp::ToolPage list_tools(const std::optional<std::string>& cursor, std::stop_token stop) override;
    mcp::CallToolResult call_tool(const std::string& name, const std::optional<nlohmann::json>& arguments,
                                  std::stop_token stop) override;

private:
    MapTools tools_;
};

// The in-process session of one turn: a copy of the MapTools served on one end of an in-memory
// pipe (16 KiB each way), our MCP client initialised on the other. The server's start failing is
// "Could not start map MCP", the client's "Could not connect to map MCP" (each with its cause).
// Destroying it, or a stop request on the token it was given, ends both sides.
class LocalSession {
public:
    LocalSession(const MapTools& tools, std::stop_token stop = {},
                 runtime::Deadline deadline = runtime::Deadline::never());
    ~LocalSession();
    LocalSession(const LocalSession&) = delete;
    LocalSession& operator=(const LocalSession&) = delete;

    mcp::ClientSession& client() { return *client_; }

private:
    std::unique_ptr<mcp::ServerSession> server_;
    std::unique_ptr<mcp::ClientSession> client_;
    // Declared last so that it goes first, before the sessions it closes.
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace pellumbrax::tools
