// A streamable-HTTP MCP server scripted for tests: every session gets a new id; it lists the
// tools it is given (or one tool "look"), can return a next cursor on every page, can forget its
// sessions, and answers each tools/call with the text it is given, counting the calls.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/local_server.hpp"

namespace pellumbrax::testing {

class ScriptedMcpServer {
public:
    ScriptedMcpServer() {
        local_.handle_all(
            [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
        // One request per connection: a connection kept open by the client under test would
        // hold the server's stop for its keep-alive time.
        local_.server.set_keep_alive_max_count(1);
        local_.start();
    }
    std::string url() const { return local_.url("/mcp"); }
    std::string base() const { return local_.url(""); }

    std::atomic<bool> endless{false};
    std::atomic<int> sessions{0};
    std::atomic<int> list_pages{0};
    std::atomic<bool> forget{false};
    std::atomic<int> calls{0};

    void set_tools(nlohmann::json tools) {
        std::lock_guard lock(mutex_);
        tools_ = std::move(tools);
    }
    // What every tools/call answers: a CallToolResult.
    void set_result(nlohmann::json result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    // The arguments of every call, in order.
    std::vector<nlohmann::json> arguments() {
        std::lock_guard lock(mutex_);
        return arguments_;
    }

    // One request to the server; also for another stand-in that serves it at one of its paths.
    void answer(const httplib::Request& request, httplib::Response& response) {
        if (request.method == "GET") {
            response.status = 405;
            return;
        }
        if (request.method == "DELETE") return;
        const nlohmann::json message = nlohmann::json::parse(request.body);
        const std::string method = message.value("method", "");
        if (method != "initialize" && (forget || request.get_header_value("Mcp-Session-Id").empty())) {
            response.status = 404;
            return;
        }
        if (!message.contains("id")) {
            response.status = 202;
            return;
        }
        nlohmann::json result = nlohmann::json::object();
        std::lock_guard lock(mutex_);
        if (method == "initialize") {
            response.set_header("Mcp-Session-Id", "session-" + std::to_string(++sessions));
            forget = false;
            result = {{"protocolVersion", message["params"]["protocolVersion"]},
                      {"capabilities", {{"tools", nlohmann::json::object()}}},
                      {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}};
        } else if (method == "tools/list") {
            ++list_pages;
            result = {{"tools", tools_}};
            if (endless) result["nextCursor"] = "again";
        } else if (method == "tools/call") {
            ++calls;
            arguments_.push_back(message["params"].value("arguments", nlohmann::json()));
            result = result_;
        }
        response.set_content(nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(),
                             "application/json");
    }

private:

    std::mutex mutex_;
    nlohmann::json tools_ = nlohmann::json::array({{{"name", "look"}, {"inputSchema", {{"type", "object"}}}}});
    nlohmann::json result_ = {{"content", nlohmann::json::array({{{"type", "text"}, {"text", "seen"}}})}};
    std::vector<nlohmann::json> arguments_;
    LocalServer local_;
};

}  // namespace pellumbrax::testing
