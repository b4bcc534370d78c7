// The client side of an MCP session over any transport: initialization with our default
// identity, no client capabilities and version negotiation; the paged tool listing; tool calls.
// Server requests get the default answers: ping an empty result, anything else "method not found".
//
//   ClientSession client(std::make_unique<PipeTransport>(end));
//   client.initialize(stop, Deadline::after(30s));
//   auto tools = client.list_tools(stop, deadline);      auto r = client.call_tool("x", {}, stop, d);
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mcp/connection.hpp"
#include "platform/mcp/transport.hpp"
#include "platform/mcp/types.hpp"
#include "platform/runtime/deadline.hpp"

namespace pellumbrax::mcp {

inline constexpr std::size_t default_page_limit = 20;

// Thread-safe: listing and calls may run at once from several threads; answers are paired with
// their requests by id.
class ClientSession {
public:
    // Starts the message loop over the transport; nothing is sent until initialize.
    explicit ClientSession(std::unique_ptr<Transport> transport);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Sends "initialize", checks the answer and sends "notifications/initialized". Throws the
    // peer's RpcError, Error for an answer we cannot use or a version we do not speak, Cancelled
    // or TimedOut.
    void initialize(std::stop_token stop = {}, runtime::Deadline deadline = runtime::Deadline::never());
    // The server's initialization answer (empty before initialize).
    const InitializeResult& server() const { return server_; }

    // Every tool, following "nextCursor" page by page. A listing that still has a next page after
    // page_limit pages throws Error.
    std::vector<Tool> list_tools(std::stop_token stop = {}, runtime::Deadline deadline = runtime::Deadline::never(),
                                 std::size_t page_limit = default_page_limit);
    // "tools/call" with the arguments object (always sent, also when empty).
    CallToolResult call_tool(const std::string& name, const nlohmann::json& arguments, std::stop_token stop = {},
                             runtime::Deadline deadline = runtime::Deadline::never());
    // Any request; its result.
    nlohmann::json request(const std::string& method, const nlohmann::json& params, std::stop_token stop = {},
                           runtime::Deadline deadline = runtime::Deadline::never());

    // Ends the connection (a child server is killed with its transport).
    void close() { connection_.close(); }
    // True until the connection ends or close is asked for.
    bool running() const { return connection_.running(); }

private:
    Connection connection_;
    InitializeResult server_;
};

}  // namespace pellumbrax::mcp
