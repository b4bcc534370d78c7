// Live connections to configured MCP servers: a Client is one initialized MCP session over a
// child process or streamable HTTP, shared by everyone using it; a Session is a server's slot
// that opens its Client on first use and keeps it for later probes and chats.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/mcp/server.hpp"
#include "platform/http/client.hpp"
#include "platform/mcp/client.hpp"
#include "platform/os/process.hpp"

namespace pellumbrax::app::mcp {

inline constexpr std::chrono::seconds open_timeout{30};
inline constexpr std::chrono::seconds list_timeout{30};
inline constexpr std::chrono::seconds call_timeout{60};

// Clears the command's environment and passes on the few variables a program needs to run.
void runtime_environment(os::Command& command);

class Client {
public:
    // Starts or reaches the server and initializes MCP, all within 30 seconds. The HTTP client
    // must outlive the connection.
    static std::shared_ptr<Client> open(const Server& server, const http::Client& net_client);

    // Every tool in the server's order, at most 20 pages, within 30 seconds.
    std::vector<pellumbrax::mcp::Tool> tools();
    // One tool call within 60 seconds; an error result is a result.
    pellumbrax::mcp::CallToolResult call(const std::string& name, const nlohmann::json& arguments);

    bool running() const { return session_->running(); }
    // Ends the connection; a child server is killed.
    void close() { session_->close(); }

    explicit Client(std::unique_ptr<pellumbrax::mcp::ClientSession> session) : session_(std::move(session)) {}

private:
    std::unique_ptr<pellumbrax::mcp::ClientSession> session_;
};

class Session {
public:
    // The cached connection while it still runs, otherwise a new one. Refused once the server
    // was removed or replaced.
    std::shared_ptr<Client> connect(const Server& server, const http::Client& net_client);
    // Takes the connection out and ends it.
    void stop();

    void mark_removed() { removed_ = true; }
    bool removed() const { return removed_; }

private:
    std::mutex lock_;  // held while a connection opens, so a second user waits and shares it
    std::shared_ptr<Client> client_;
    std::atomic<bool> removed_ = false;
};

// A server opened for use with its tools.
struct Connected {
    Server server;
    std::vector<pellumbrax::mcp::Tool> tools;
    std::shared_ptr<Client> client;

    static Connected open(const Server& server, Session& session, const http::Client& net_client);
};

}  // namespace pellumbrax::app::mcp
