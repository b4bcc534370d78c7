// The server side of an MCP session: the handshake and the default answers are ours, the
// handler supplies its description and its tools. Requests other than initialize, ping,
// tools/list and tools/call are refused with "method not found" (-32601).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/mcp/connection.hpp"
#include "platform/mcp/transport.hpp"
#include "platform/mcp/types.hpp"
#include "platform/runtime/deadline.hpp"

namespace pellumbrax::mcp {

// What the initialization answer carries beside the negotiated version.
struct ServerDescription {
    nlohmann::json capabilities = nlohmann::json::object();  // e.g. {"tools":{}}
    std::optional<Implementation> server_info;                 // absent: ours
    std::optional<std::string> instructions;                   // absent: none sent
};

// Called from the session's tasks, several at once when requests overlap. An RpcError thrown
// becomes that error answer; any other exception an internal error (-32603).
class ServerHandler {
public:
    virtual ~ServerHandler() = default;
    virtual ServerDescription describe() = 0;
    // Default: method not found.
    virtual ToolPage list_tools(const std::optional<std::string>& cursor, std::stop_token stop);
    // `arguments` is the request's object, or absent. Default: method not found.
    virtual CallToolResult call_tool(const std::string& name, const std::optional<nlohmann::json>& arguments,
                                     std::stop_token stop);
};

class ServerSession {
public:
    // Starts serving at once.
    ServerSession(std::unique_ptr<Transport> transport, std::shared_ptr<ServerHandler> handler);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Waits until the client has sent "notifications/initialized". Throws Error when the
    // connection ends first, Cancelled or TimedOut.
    void wait_initialized(std::stop_token stop = {}, runtime::Deadline deadline = runtime::Deadline::never());
    // Waits until the client ends the connection.
    void wait_closed(std::stop_token stop = {}) const { connection_->wait_ended(stop); }
    void close() { connection_->close(); }
    bool running() const { return connection_->running(); }

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace pellumbrax::mcp
