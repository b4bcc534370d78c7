// Request bodies: the provider-neutral structured and tool requests, and the JSON bodies they
// become for the Responses API, Anthropic messages, Gemini content generation and chat
// completions. Conversations are lists of items in the Responses API's input shape.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/provider.hpp"

namespace pellumbrax::ai {

// One request for a JSON answer matching a named schema.
struct StructuredRequest {
    std::chrono::milliseconds timeout{0};
    std::string model;
    std::string effort;       // empty: no effort is sent
    std::string schema_name;  // the name the Responses API gets the schema under
    std::string schema;       // JSON Schema text, parsed when the body is built
    std::string instructions;
    std::string prompt;       // the one user message
    std::uint32_t max_output_tokens = 0;

    // The Responses API body with the strict schema format. Throws Error with the JSON parser's message (no
    // context) when `schema` is not JSON.
    nlohmann::json body(const Access& access) const;
};

// One step of a tool-calling conversation.
struct ToolRequest {
    std::chrono::milliseconds timeout{0};
    std::string model;
    std::string effort;
    std::string instructions;
    std::vector<nlohmann::json> input;  // conversation items
    std::vector<nlohmann::json> tools;  // {"type":"function","name","description","parameters"}
    std::string final_tool;             // the call that ends the caller's turn; not sent
    std::uint32_t max_output_tokens = 0;

    // The Responses API body: the items and tools as they stand, a tool call required.
    nlohmann::json body(const Access& access) const;
};

// The common Responses API body: model, instructions, input, store false, stream true, the
// output-token limit (left out for a ChatGPT subscription) and the effort when there is one.
nlohmann::json request_body(const Access& access, std::string_view model, std::string_view effort,
                            std::string_view instructions, const nlohmann::json& input,
                            std::uint32_t max_output_tokens);

// The native messages of Claude (gemini false) or Gemini (gemini true): tool results and texts
// collapse into user turns, a replayed provider message stands alone.
nlohmann::json block_messages(const std::vector<nlohmann::json>& items, bool gemini);

// The completion body of a provider other than OpenAI's Responses API.
nlohmann::json completion_body(ApiProvider provider, std::string_view model, std::string_view effort,
                               std::string_view instructions, const std::vector<nlohmann::json>& items,
                               std::uint32_t max_output_tokens);

// completion_body with the tool declarations in the provider's own form.
nlohmann::json tool_body(ApiProvider provider, const ToolRequest& request);

// The completion body of a structured answer: the schema appended to the instructions, the
// provider's JSON reply mode, and "stream": true when streamed (Gemini streams by its path).
nlohmann::json structured_body(ApiProvider provider, const StructuredRequest& request, bool stream);

// Prefix of the call ids the reply reader makes up for Gemini calls that came without one; such
// ids are not sent back to Gemini.
inline constexpr std::string_view made_up_gemini_call_id = "zembrook-gemini-";

}  // namespace pellumbrax::ai
