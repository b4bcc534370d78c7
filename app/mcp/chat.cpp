// The MCP chat's steps: checks of the conversation, the servers connected at once, the numbered
// tool list, and the loop of structured model steps with one tool call each.
#include "app/mcp/chat.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::mcp {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view schema_text =
    "{\n"
    "  \"type\":\"object\",\"additionalProperties\":false,\n"
    "  \"required\":[\"toolIndex\",\"argumentsJson\",\"answer\"],\n"
    "  \"properties\":{\"toolIndex\":{\"type\":\"integer\"},\"argumentsJson\":{\"type\":\"string\"},"
    "\"answer\":{\"type\":\"string\"}}\n"
    "}";

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

void send(const runtime::Channel* channel, const Ordered& event) {
    if (channel) channel->send_raw(event.dump(-1, ' ', false, Ordered::error_handler_t::replace));
}

void check(const ChatRequest& request) {
    if (request.server_ids.empty()) throw Error("Выберите MCP-серверы для этого сообщения");
    const auto& messages = request.messages;
    bool fine = !messages.empty() && messages.size() <= chat_message_limit;
    for (const ChatMessage& m : messages) fine = fine && m.text.size() <= chat_text_limit;
    fine = fine && messages.back().role == ChatRole::user && !unicode::trim(messages.back().text).empty();
    if (!fine) throw Error("Укажите сообщение для чата MCP");
}

struct Opened {
    std::size_t position = 0;
    Connected connected;
};

// Opens every chosen server at once; a failure becomes an "unavailable" event in the order the
// failures come in. The connected servers in the registry's order.
std::vector<Connected> connect_all(const ChatContext& context,
                                   const std::vector<std::pair<Server, std::shared_ptr<Session>>>& chosen) {
    std::mutex mutex;
    std::map<std::size_t, Connected> opened;
    std::vector<std::future<void>> tasks;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        tasks.push_back(std::async(std::launch::async, [&, i] {
            const auto& [server, session] = chosen[i];
            try {
                Connected connected = Connected::open(server, *session, context.registry.client());
                std::lock_guard lock(mutex);
                opened.emplace(i, std::move(connected));
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                send(context.on_event,
                     Ordered{{"type", "unavailable"}, {"server", server.name}, {"message", e.what()}});
            }
        }));
    for (auto& task : tasks) task.get();
    std::vector<Connected> out;
    for (auto& [position, connected] : opened) out.push_back(std::move(connected));
    return out;
}

struct Entry {
    const Connected* server;
    const pellumbrax::mcp::Tool* tool;
};

Json arguments_object(const std::string& text) {
    try {
        const auto members = pellumbrax::json::from_text<std::map<std::string, Json>>(text);
        Json object = Json::object();
        for (const auto& [key, value] : members) object[key] = value;
        return object;
    } catch (const std::exception&) {
        rethrow_with("Модель передала некорректные аргументы инструмента MCP");
    }
}

}  // namespace

std::string_view chat_schema() { return schema_text; }

std::pair<bool, std::string> tool_result(const pellumbrax::mcp::CallToolResult& result) {
    std::string text;
    bool first = true;
    bool other = false;
    for (const Json& block : result.content()) {
        if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
            block["text"].is_string()) {
            if (!first) text += "\n";
            text += block["text"].get<std::string>();
            first = false;
        } else {
            other = true;
        }
    }
    if (result.structured_content) {
        if (!first) text += "\n";
        text += compact(*result.structured_content);
    }
    if (other) text += "\nThe tool also returned non-text content unavailable to this chat.";
    if (text.size() > tool_output_limit) text = cut(std::move(text), tool_output_limit) + "\n[Tool output truncated]";
    return {!result.is_error.value_or(false), std::move(text)};
}

std::pair<bool, std::string> tool_result(const std::exception& error) {
    return {false, cut(error.what(), tool_output_limit)};
}

std::string chat(const ChatContext& context, const ChatRequest& request) {
    check(request);
    const store::Preferences preferences = context.store.preferences();
    context.check_access(preferences);

    const auto chosen = context.registry.selected(request.server_ids);
    const std::vector<Connected> servers = connect_all(context, chosen);
    std::vector<Entry> entries;
    Json tools = Json::array();
    for (const Connected& server : servers)
        for (const auto& tool : server.tools) {
            tools.push_back({{"annotations", tool.annotations ? *tool.annotations : Json(nullptr)},
                             {"description", tool.description ? Json(*tool.description) : Json(nullptr)},
                             {"index", entries.size()},
                             {"inputSchema", tool.input_schema},
                             {"name", tool.name},
                             {"server", server.server.name}});
            entries.push_back({&server, &tool});
        }
    if (entries.empty()) throw Error("Выбранные MCP-серверы не предоставили инструменты");
    if (compact(tools).size() > tool_list_limit)
        throw Error("Список инструментов слишком большой. Выберите меньше MCP-серверов");

    Json messages = Json::array();
    for (const ChatMessage& m : request.messages)
        messages.push_back({{"role", m.role == ChatRole::user ? "user" : "assistant"}, {"text", m.text}});
    Json results = Json::array();
    AnswerPreview preview(context.on_preview, "answer");

    for (int step = 0; step < chat_steps; ++step) {
        preview.reset();
        const bool last = step == chat_steps - 1;
        const Json prompt = {{"language", request.english ? "English" : "Russian"},
                             {"messages", messages},
                             {"toolResults", results},
                             {"tools", last ? Json::array() : tools}};
        ai::StructuredRequest model_request;
        model_request.timeout = chat_model_timeout;
        model_request.model = preferences.model;
        model_request.effort = preferences.effort;
        model_request.schema_name = "zembrook_mcp_chat";
        model_request.schema = std::string(schema_text);
        model_request.instructions = std::string(prompts::text("mcp_chat"));
        model_request.prompt = compact(prompt);
        model_request.max_output_tokens = chat_output_tokens;
        const std::string output =
            context.model(preferences, model_request, [&](std::string_view delta) { preview.push(delta); });

        Turn turn;
        try {
            turn = pellumbrax::json::from_text<Turn>(output);
        } catch (const std::exception&) {
            rethrow_with("Модель вернула некорректный ответ для чата MCP");
        }
        if (turn.tool_index == -1) {
            if (unicode::trim(turn.answer).empty()) throw Error("Модель не вернула ответ");
            preview.flush();
            return turn.answer;
        }
        if (last) throw Error("Модель не завершила ответ после вызовов MCP");
        if (turn.tool_index < 0 || static_cast<std::size_t>(turn.tool_index) >= entries.size())
            throw Error("Модель выбрала неизвестный инструмент MCP");
        if (turn.arguments_json.size() > arguments_limit) throw Error("Аргументы инструмента MCP слишком большие");
        const Json arguments = arguments_object(turn.arguments_json);
        const Entry& entry = entries[static_cast<std::size_t>(turn.tool_index)];
        context.registry.selected({entry.server->server.id});

        const std::string& server_name = entry.server->server.name;
        send(context.on_event, Ordered{{"type", "calling"}, {"server", server_name}, {"tool", entry.tool->name}});
        std::pair<bool, std::string> outcome;
        try {
            outcome = tool_result(entry.server->client->call(entry.tool->name, arguments));
        } catch (const std::exception& e) {
            outcome = tool_result(e);
        }
        send(context.on_event, Ordered{{"type", "completed"},
                                       {"server", server_name},
                                       {"tool", entry.tool->name},
                                       {"success", outcome.first}});
        results.push_back({{"arguments", arguments},
                           {"output", std::move(outcome.second)},
                           {"success", outcome.first},
                           {"toolIndex", turn.tool_index}});
    }
    throw Bug("the MCP chat ran past its last step");
}

}  // namespace pellumbrax::app::mcp
