// The client side of an MCP session: initialization and version negotiation, the paged tool
// listing, tool calls, and the default answers to server requests.
#include "platform/mcp/client.hpp"

#include "platform/error/error.hpp"
#include "platform/json/write.hpp"

namespace pellumbrax::mcp {

using nlohmann::json;

namespace {

json answer_server(const std::string& method, const json&, std::stop_token, AnswerSource&) {
    if (method == "ping") return json::object();
    throw RpcError(rpc_code::method_not_found, "Method not found");
}

}  // namespace

ClientSession::ClientSession(std::unique_ptr<Transport> transport)
    : connection_(std::move(transport), answer_server, nullptr) {}

ClientSession::~ClientSession() = default;

void ClientSession::initialize(std::stop_token stop, runtime::Deadline deadline) {
    json params = {{"protocolVersion", latest_protocol_version},
                   {"capabilities", json::object()},
                   {"clientInfo", default_implementation().to_json()}};
    json answer = connection_.request("initialize", params, stop, deadline);
    if (!answer.is_object()) throw Error("invalid initialize result: not an object");
    auto version = answer.find("protocolVersion");
    if (version == answer.end() || !version->is_string())
        throw Error("invalid initialize result: no string \"protocolVersion\"");
    std::string agreed = version->get<std::string>();
    if (!supports_protocol_version(agreed)) throw Error("the server's protocol version is not supported: " + agreed);
    InitializeResult result;
    result.protocol_version = agreed;
    if (auto c = answer.find("capabilities"); c != answer.end() && c->is_object()) result.capabilities = *c;
    if (auto s = answer.find("serverInfo"); s != answer.end() && s->is_object()) result.server_info = *s;
    if (auto i = answer.find("instructions"); i != answer.end() && i->is_string()) result.instructions = i->get<std::string>();
    connection_.set_protocol_version(agreed);
    connection_.notify("notifications/initialized", nullptr, stop, deadline);
    server_ = std::move(result);
}

std::vector<Tool> ClientSession::list_tools(std::stop_token stop, runtime::Deadline deadline, std::size_t page_limit) {
    std::vector<Tool> tools;
    std::optional<std::string> cursor;
    for (std::size_t page = 0;; ++page) {
        if (page == page_limit)
            throw Error("the tool listing has more than " + std::to_string(page_limit) + " pages");
        json params = cursor ? json{{"cursor", *cursor}} : json(nullptr);
        json answer = connection_.request("tools/list", params, stop, deadline);
        if (!answer.is_object()) throw Error("invalid tools/list result: not an object");
        auto list = answer.find("tools");
        if (list == answer.end() || !list->is_array()) throw Error("invalid tools/list result: no \"tools\" array");
        for (const json& tool : *list) tools.push_back(Tool::from_json(tool));
        auto next = answer.find("nextCursor");
        if (next == answer.end() || next->is_null()) return tools;
        if (!next->is_string()) throw Error("invalid tools/list result: \"nextCursor\" is not a string");
        cursor = next->get<std::string>();
    }
}

CallToolResult ClientSession::call_tool(const std::string& name, const json& arguments, std::stop_token stop,
                                        runtime::Deadline deadline) {
    json params = {{"name", name}, {"arguments", arguments.is_null() ? json::object() : arguments}};
    return CallToolResult::from_json(connection_.request("tools/call", params, stop, deadline));
}

json ClientSession::request(const std::string& method, const json& params, std::stop_token stop,
                            runtime::Deadline deadline) {
    json answer = connection_.request(method, params, stop, deadline);
    // Parts of a result may come as their text (decode_line); here they are values.
    if (answer.is_object())
        for (const char* part : {"content", "structuredContent"})
            if (auto s = answer.find(part); s != answer.end() && pellumbrax::json::is_written(*s))
                *s = pellumbrax::json::without_written(*s);
    return answer;
}

}  // namespace pellumbrax::mcp
