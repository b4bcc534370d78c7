// The MCP chat: the chosen servers' tools numbered in one list, and at most nine strict steps in
// which the model either names one tool to call or finishes with its Markdown answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/generation/generate.hpp"
#include "app/mcp/registry.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/channel.hpp"

namespace pellumbrax::app::mcp {

enum class ChatRole { user, assistant };

// A role is its name, or a one-key object naming it; anything else is neither of the two.
constexpr auto json_describe(json::Tag<ChatRole>) {
    return json::enumeration<ChatRole>("string or map", {{"user", ChatRole::user}, {"assistant", ChatRole::assistant}});
}

struct ChatMessage {
    ChatRole role = ChatRole::user;
    std::string text;
};

constexpr auto json_describe(json::Tag<ChatMessage>) {
    return json::record<ChatMessage>("struct ChatMessage", json::field("role", &ChatMessage::role),
                                     json::field("text", &ChatMessage::text));
}

// The model's answer to one step.
struct Turn {
    std::int32_t tool_index = 0;  // -1 finishes
    std::string arguments_json;
    std::string answer;
};

constexpr auto json_describe(json::Tag<Turn>) {
    return json::record<Turn>("struct Turn", json::field("toolIndex", &Turn::tool_index),
                              json::field("argumentsJson", &Turn::arguments_json),
                              json::field("answer", &Turn::answer));
}

inline constexpr std::size_t chat_message_limit = 16;
inline constexpr std::size_t chat_text_limit = 16'384;
inline constexpr std::size_t tool_list_limit = 131'072;
inline constexpr int chat_steps = 9;
inline constexpr std::size_t arguments_limit = 32'768;
inline constexpr std::size_t tool_output_limit = 12'288;
inline constexpr std::chrono::seconds chat_model_timeout{120};
inline constexpr std::uint32_t chat_output_tokens = 4096;

// The answer schema, sent as this text.
std::string_view chat_schema();

// (success, output) of one tool call's outcome: a result, or the error it failed with.
std::pair<bool, std::string> tool_result(const pellumbrax::mcp::CallToolResult& result);
std::pair<bool, std::string> tool_result(const std::exception& error);

struct ChatRequest {
    std::vector<std::string> server_ids;
    std::vector<ChatMessage> messages;
    bool english = false;
};

// What the chat needs of the application.
struct ChatContext {
    Registry& registry;
    const store::Store& store;
    // Fails when no model can be reached with the preferences (before any server is contacted).
    std::function<void(const store::Preferences&)> check_access;
    generation::ModelOutput model;
    const runtime::Channel* on_event = nullptr;
    const runtime::Channel* on_preview = nullptr;
};

// The answer exactly as the model wrote it.
std::string chat(const ChatContext& context, const ChatRequest& request);

}  // namespace pellumbrax::app::mcp
