// Readers of the replies of the providers' own completion APIs (Anthropic messages, Gemini, chat
// completions): streamed text pieces, the text of a whole reply, tool calls as conversation items,
// and the card draft a model writes for one card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/provider.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::ai {

// The text pieces of one streamed event (borrowed from the event) and whether it ends the reply.
struct TextEvent {
    std::vector<std::string_view> pieces;
    bool ends = false;
};

// Throws Error when the event reports a reply that stopped short ("Claude не завершил ответ", ...).
TextEvent text_event(ApiProvider provider, const nlohmann::json& event);

// The text of a whole reply, possibly empty; no finish reason is looked at.
std::string text_output(ApiProvider provider, const nlohmann::json& reply);

// The output items of a tool step's reply: the provider's own assistant turn as a
// "provider_message", then one "function_call" item per call. `count` is the number of items the
// request's conversation held (it names made-up Gemini call ids).
std::vector<nlohmann::json> tool_output(ApiProvider provider, const nlohmann::json& reply, std::size_t count);

// One call of a tool, read from a "function_call" item (or the array [name, call_id, arguments]).
struct ToolCall {
    std::string name;
    std::string call_id;
    std::string arguments;  // JSON text, unparsed
    bool operator==(const ToolCall&) const = default;
};

constexpr auto json_describe(json::Tag<ToolCall>) {
    return json::record<ToolCall>("struct ToolCall", json::field("name", &ToolCall::name),
                                  json::field("call_id", &ToolCall::call_id),
                                  json::field("arguments", &ToolCall::arguments));
}

// Throws json::ReadError naming the missing or mistyped member.
ToolCall read_tool_call(const nlohmann::json& item);

// The card a model writes when it answers or rewrites one card.
struct Draft {
    std::string title;
    std::string body;
    std::vector<std::uint64_t> sourceIndexes;
    std::vector<std::uint64_t> cardIndexes;
    std::optional<std::string> layerIcon;

    bool operator==(const Draft&) const = default;

    // Reads the answer text and checks the title, body and reference counts; title and body come
    // back trimmed.
    static Draft parse(std::string_view answer);
};

constexpr auto json_describe(json::Tag<Draft>) {
    return json::record<Draft>("struct Draft", json::field("title", &Draft::title), json::field("body", &Draft::body),
                               json::field("sourceIndexes", &Draft::sourceIndexes),
                               json::field("cardIndexes", &Draft::cardIndexes),
                               json::field("layerIcon", &Draft::layerIcon))
        .deny_unknown();
}

// The member of an object, or null for anything else and for a missing member.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key);
// The first element of an array member, or null.
const nlohmann::json& first(const nlohmann::json& value, std::string_view key);

}  // namespace pellumbrax::ai
