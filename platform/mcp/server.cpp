// The server side of an MCP session: the handshake and default answers, tool listing and calls
// through the handler, "method not found" for anything else.
#include "platform/mcp/server.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/error/error.hpp"

namespace pellumbrax::mcp {

using nlohmann::json;

// Throws instead of returning an empty page, so a handler that overrides only describe() answers
// tools/list just like a method it does not know.
ToolPage ServerHandler::list_tools(const std::optional<std::string>&, std::stop_token) {
    throw RpcError(rpc_code::method_not_found, "Method not found");
}

CallToolResult ServerHandler::call_tool(const std::string&, const std::optional<json>&, std::stop_token) {
    throw RpcError(rpc_code::method_not_found, "Method not found");
}

// Shared by the session and the connection's callbacks, which hold their own references and so
// keep it alive while they exist. The handler is set before the connection starts and is then read
// without the lock; the mutex guards the two flags.
struct ServerSession::State {
    std::shared_ptr<ServerHandler> handler;
    std::mutex mutex;
    std::condition_variable_any changed;
    bool initialized = false;
    bool ended = false;

    json answer(const std::string& method, const json& params, std::stop_token stop, AnswerSource& source);
    void notice(const std::string& method);
    void end();
};

namespace {

// Answers with the version the client asked for when it is supported, else with the latest one:
// "2024-11-05" comes back unchanged, "2099-01-01" does not. Missing or malformed params are no
// error here, they just leave the latest version in place.
json initialize_answer(ServerHandler& handler, const json& params) {
    std::string version(latest_protocol_version);
    if (params.is_object()) {
        auto asked = params.find("protocolVersion");
        if (asked != params.end() && asked->is_string() && supports_protocol_version(asked->get<std::string>()))
            version = asked->get<std::string>();
    }
    ServerDescription description = handler.describe();
    json answer = {{"protocolVersion", version},
                   {"capabilities", description.capabilities},
                   {"serverInfo", description.server_info.value_or(default_implementation()).to_json()}};
    if (description.instructions) answer["instructions"] = *description.instructions;
    return answer;
}

// Missing params, a missing cursor and a null cursor all reach the handler as no cursor, meaning
// the first page. A cursor of another type is refused before the handler is called.
json list_answer(ServerHandler& handler, const json& params, std::stop_token stop) {
    std::optional<std::string> cursor;
    if (params.is_object()) {
        auto c = params.find("cursor");
        if (c != params.end() && !c->is_null()) {
            if (!c->is_string()) throw RpcError(rpc_code::invalid_params, "Invalid params: cursor is not a string");
            cursor = c->get<std::string>();
        }
    } else if (!params.is_null()) {
        throw RpcError(rpc_code::invalid_params, "Invalid params");
    }
    ToolPage page = handler.list_tools(cursor, stop);
    json answer = {{"tools", json(page.tools)}};
    // Left out on the last page: a client keeps asking for as long as it gets a cursor.
    if (page.next_cursor) answer["nextCursor"] = *page.next_cursor;
    return answer;
}

// Unlike a listing, a call cannot do without params, because the tool's name is in them. Absent or
// null arguments reach the handler as nullopt, while {} reaches it as an empty object.
json call_answer(ServerHandler& handler, const json& params, std::stop_token stop, AnswerSource& source) {
    if (!params.is_object()) throw RpcError(rpc_code::invalid_params, "Invalid params");
    auto name = params.find("name");
    if (name == params.end() || !name->is_string())
        throw RpcError(rpc_code::invalid_params, "Invalid params: name is not a string");
    std::optional<json> arguments;
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
        if (!a->is_object()) throw RpcError(rpc_code::invalid_params, "Invalid params: arguments is not an object");
        arguments = *a;
    }
    CallToolResult result = handler.call_tool(name->get<std::string>(), arguments, stop);
    // The value the text was written from is freed once the answer is out.
    source = result.structured_content.source();
    // The source has to be taken before this line, since the result is given up to the conversion
    // here.
    return std::move(result).to_json();
}

}  // namespace

// Takes no lock, so overlapping requests can be in the handler together. Only tools/call sets the
// source; the other answers leave it as it was passed in.
json ServerSession::State::answer(const std::string& method, const json& params, std::stop_token stop,
                                  AnswerSource& source) {
    if (method == "initialize") return initialize_answer(*handler, params);
    if (method == "ping") return json::object();
    if (method == "tools/list") return list_answer(*handler, params, stop);
    if (method == "tools/call") return call_answer(*handler, params, stop, source);
    throw RpcError(rpc_code::method_not_found, "Method not found");
}

void ServerSession::State::notice(const std::string& method) {
    if (method != "notifications/initialized") return;
    std::lock_guard lock(mutex);
    initialized = true;
    changed.notify_all();
}

// Wakes wait_initialized() too: without this, a client that leaves before the handshake would keep
// a waiter without a deadline waiting for ever.
void ServerSession::State::end() {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
}

// The handler is checked and stored before the connection is made, because requests may arrive as
// soon as it exists. The callbacks capture the shared state and not the session itself.
ServerSession::ServerSession(std::unique_ptr<Transport> transport, std::shared_ptr<ServerHandler> handler)
    : state_(std::make_shared<State>()) {
    if (!handler) throw Bug("MCP server without a handler");
    state_->handler = std::move(handler);
    std::shared_ptr<State> state = state_;
    connection_ = std::make_unique<Connection>(
        std::move(transport),
        [state](const std::string& method, const json& params, std::stop_token stop, AnswerSource& source) {
            return state->answer(method, params, stop, source);
        },
        [state](const std::string& method, const json&) { state->notice(method); }, [state] { state->end(); },
        OnUnreadable::answer_parse_error);
}

ServerSession::~ServerSession() { connection_.reset(); }

void ServerSession::wait_initialized(std::stop_token stop, runtime::Deadline deadline) {
    std::unique_lock lock(state_->mutex);
    runtime::wait(state_->changed, lock, stop, deadline, [&] { return state_->initialized || state_->ended; });
    // Looks at initialized rather than ended, so a client that finished the handshake and then
    // left still counts as a success.
    if (!state_->initialized) throw Error("the MCP client ended the connection before initialization");
}

}  // namespace pellumbrax::mcp
