#include "core/ai/providers/bodies.hpp"

#include <gtest/gtest.h>

#include "platform/error/error.hpp"
#include "testing/deep_json.hpp"

namespace pellumbrax::ai {
namespace {

using nlohmann::json;

StructuredRequest structured() {
    StructuredRequest request;
    request.timeout = std::chrono::seconds(160);
    request.model = "gpt-6.2-sol";
    request.effort = "high";
    request.schema_name = "card";
    request.schema = R"({"type":"object","required":["title"]})";
    request.instructions = "Write a card.";
    request.prompt = "About parsers";
    request.max_output_tokens = 8000;
    return request;
}

TEST(ResponsesBody, StructuredWithStrictSchema) {
    const json body = structured().body(OpenAiKey{});
    const json expected = {
        {"model", "gpt-6.2-sol"},
        {"instructions", "Write a card."},
        {"input", {{{"role", "user"}, {"content", "About parsers"}}}},
        {"store", false},
        {"stream", true},
        {"max_output_tokens", 8000},
        {"reasoning", {{"effort", "high"}}},
        {"text",
         {{"format",
           {{"type", "json_schema"},
            {"name", "card"},
            {"strict", true},
            {"schema", {{"type", "object"}, {"required", {"title"}}}}}}}},
    };
    EXPECT_EQ(body, expected);
}

TEST(ResponsesBody, SubscriptionSendsNoLimitAndEmptyEffortNoReasoning) {
    auto request = structured();
    request.effort = "";
    const json plan = request.body(ChatGptSubscription{});
    EXPECT_FALSE(plan.contains("max_output_tokens"));
    EXPECT_FALSE(plan.contains("reasoning"));
    EXPECT_EQ(request.body(OpenAiKey{})["max_output_tokens"], 8000);
}

TEST(ResponsesBody, SchemaThatIsNotJsonFails) {
    auto request = structured();
    request.schema = "{oops";
    EXPECT_THROW(request.body(OpenAiKey{}), Error);
}

TEST(ResponsesBody, ToolStep) {
    ToolRequest request;
    request.model = "gpt-5.5";
    request.instructions = "Help.";
    request.input = {{{"role", "user"}, {"content", "hi"}},
                     {{"type", "reasoning"}, {"encrypted_content", "xyz"}}};
    request.tools = {{{"type", "function"}, {"name", "finish"}, {"description", "d"}, {"parameters", json::object()}, {"strict", true}}};
    request.final_tool = "finish";
    request.max_output_tokens = 4000;
    const json body = request.body(OpenAiKey{});
    EXPECT_EQ(body["input"], json(request.input));
    EXPECT_EQ(body["tools"], json(request.tools));
    EXPECT_EQ(body["tool_choice"], "required");
    EXPECT_EQ(body["include"], json({"reasoning.encrypted_content"}));
    EXPECT_EQ(body["max_output_tokens"], 4000);
    EXPECT_FALSE(body.contains("reasoning"));
    EXPECT_FALSE(body.contains("parallel_tool_calls"));
    EXPECT_EQ(body.size(), 9u);
}

TEST(CompletionBody, Claude) {
    const std::vector<json> items = {{{"role", "user"}, {"content", "hi"}}};
    const json body = completion_body(ApiProvider::claude, "claude-opus-5", "max", "", items, 1000);
    const json expected = {
        {"model", "claude-opus-5"},
        {"max_tokens", 1000},
        {"system", ""},
        {"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}}},
        {"output_config", {{"effort", "max"}}},
    };
    EXPECT_EQ(body, expected);
    EXPECT_FALSE(completion_body(ApiProvider::claude, "m", "", "", items, 1).contains("output_config"));
}

TEST(CompletionBody, GeminiThinking) {
    struct Case {
        const char* model;
        const char* effort;
        json thinking;  // null: no thinkingConfig
    };
    const Case cases[] = {
        {"gemini-2.5-pro", "none", {{"thinkingBudget", 0}}},
        {"gemini-2.5-pro", "low", {{"thinkingBudget", 1024}}},
        {"gemini-2.5-flash", "medium", {{"thinkingBudget", 4096}}},
        {"gemini-2.5-flash", "High", {{"thinkingBudget", 4096}}},
        {"gemini-2.5-flash", "high", {{"thinkingBudget", 8192}}},
        {"gemini-2.5-flash", "max", {{"thinkingBudget", 4096}}},
        {"gemini-3-pro", "high", {{"thinkingLevel", "HIGH"}}},
        {"gemini-3-flash", "minimal", {{"thinkingLevel", "MINIMAL"}}},
        {"gemini-3-pro", "", nullptr},
    };
    for (const auto& c : cases) {
        const json body = completion_body(ApiProvider::gemini, c.model, c.effort, "sys", {}, 2048);
        EXPECT_FALSE(body.contains("model"));
        EXPECT_EQ(body["systemInstruction"], json({{"parts", {{{"text", "sys"}}}}}));
        EXPECT_EQ(body["contents"], json::array());
        EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 2048);
        if (c.thinking.is_null()) {
            EXPECT_FALSE(body["generationConfig"].contains("thinkingConfig")) << c.model << c.effort;
        } else {
            EXPECT_EQ(body["generationConfig"]["thinkingConfig"], c.thinking) << c.model << c.effort;
        }
    }
}

TEST(CompletionBody, ChatTokenLimitsAndEfforts) {
    struct Case {
        ApiProvider provider;
        std::uint32_t limit;
        std::uint32_t sent;
    };
    const Case cases[] = {
        {ApiProvider::kimi, 8000, 16000},
        {ApiProvider::kimi, 20000, 20000},
        {ApiProvider::kimi, 16000, 16000},
        {ApiProvider::grok, 8000, 8000},
        {ApiProvider::openrouter, 8000, 8000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(completion_body(c.provider, "m", "", "s", {}, c.limit)["max_tokens"], c.sent) << c.provider.id();
    }
    const json grok = completion_body(ApiProvider::grok, "grok-4.5", "high", "s", {}, 1);
    EXPECT_EQ(grok["reasoning_effort"], "high");
    EXPECT_FALSE(grok.contains("reasoning"));
    const json router = completion_body(ApiProvider::openrouter, "a/b", "low", "s", {}, 1);
    EXPECT_EQ(router["reasoning"], json({{"effort", "low"}}));
    EXPECT_FALSE(router.contains("reasoning_effort"));
    for (const ApiProvider provider : {ApiProvider::kimi, ApiProvider::grok, ApiProvider::openrouter}) {
        const json none = completion_body(provider, "m", "", "", {}, 1);
        EXPECT_FALSE(none.contains("reasoning"));
        EXPECT_FALSE(none.contains("reasoning_effort"));
        EXPECT_EQ(none["messages"], json({{{"role", "system"}, {"content", ""}}}));
    }
}

// user message, provider message (with its tool calls), two function calls, two outputs.
std::vector<json> tool_conversation(const json& assistant) {
    return {
        {{"role", "user"}, {"content", "question"}},
        {{"type", "provider_message"}, {"message", assistant}},
        {{"type", "function_call"}, {"call_id", "c1"}, {"name", "search"}, {"arguments", "{}"}},
        {{"type", "function_call"}, {"call_id", "c2"}, {"name", "read"}, {"arguments", "{}"}},
        {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", R"({"hits":2})"}},
        {{"type", "function_call_output"}, {"call_id", "c2"}, {"output", "plain text"}},
    };
}

TEST(BlockMessages, ClaudeCollapsesToolResults) {
    const json assistant = {{"role", "assistant"}, {"content", {{{"type", "tool_use"}, {"id", "c1"}}}}};
    const json expected = {
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "question"}}}}},
        assistant,
        {{"role", "user"},
         {"content",
          {{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", R"({"hits":2})"}},
           {{"type", "tool_result"}, {"tool_use_id", "c2"}, {"content", "plain text"}}}}},
    };
    EXPECT_EQ(block_messages(tool_conversation(assistant), false), expected);
}

TEST(BlockMessages, GeminiParsesJsonOutputsAndNamesCalls) {
    const json assistant = {{"role", "model"}, {"parts", {{{"functionCall", {{"name", "search"}}}}}}};
    auto items = tool_conversation(assistant);
    items.push_back({{"type", "function_call_output"}, {"call_id", "zembrook-gemini-0"}, {"output", "x"}});
    items.push_back({{"type", "function_call_output"}, {"call_id", "unknown"}});
    const auto response = [](json name, json result, json id) {
        json made = {{"name", name}, {"response", {{"result", result}}}};
        if (!id.is_null()) made["id"] = id;
        return json{{"functionResponse", made}};
    };
    json results = json::array();
    results.push_back(response("search", {{"hits", 2}}, "c1"));
    results.push_back(response("read", "plain text", "c2"));
    results.push_back(response(nullptr, "x", nullptr));  // a made-up id is not sent back
    results.push_back(response(nullptr, nullptr, "unknown"));
    json expected = json::array();
    expected.push_back({{"role", "user"}, {"parts", json::array({{{"text", "question"}}})}});
    expected.push_back(assistant);
    expected.push_back({{"role", "user"}, {"parts", results}});
    EXPECT_EQ(block_messages(items, true), expected);
}

TEST(BlockMessages, GeminiKeepsAnOutputNestedTooDeeplyAsItsText) {
    // A tool's text (an MCP server's, say) is outside input: past the depth limit it stays text.
    for (std::size_t levels : testing::too_deep_levels) {
        const std::string deep = testing::nested_arrays(levels);
        const std::vector<json> items = {{{"type", "function_call_output"}, {"call_id", "c"}, {"output", deep}}};
        const json messages = block_messages(items, true);
        EXPECT_EQ(messages[0]["parts"][0]["functionResponse"]["response"]["result"], deep) << levels;
    }
}

TEST(BlockMessages, EdgeShapes) {
    // An assistant message item is user text; a later call with the same id renames it; a
    // result without a string id gets an empty tool_use_id.
    const std::vector<json> items = {
        {{"role", "assistant"}, {"content", "earlier answer"}},
        {{"type", "function_call"}, {"call_id", "c"}, {"name", "old"}},
        {{"type", "function_call"}, {"call_id", "c"}, {"name", "new"}},
        {{"type", "function_call_output"}, {"call_id", "c"}, {"output", "1"}},
        {{"type", "function_call_output"}, {"call_id", 7}, {"output", json::object()}},
        {{"type", "provider_message"}},
    };
    const json claude = block_messages(items, false);
    ASSERT_EQ(claude.size(), 2u);
    EXPECT_EQ(claude[0]["content"][0], json({{"type", "text"}, {"text", "earlier answer"}}));
    EXPECT_EQ(claude[0]["content"][2]["tool_use_id"], "");
    EXPECT_TRUE(claude[1].is_null());
    const json gemini = block_messages(items, true);
    EXPECT_EQ(gemini[0]["parts"][1]["functionResponse"]["name"], "new");
    EXPECT_EQ(gemini[0]["parts"][1]["functionResponse"]["response"]["result"], 1);
}

TEST(ChatMessages, ToolResultsFollowTheProviderMessage) {
    const json assistant = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {{{"id", "c1"}}}}};
    const json body = completion_body(ApiProvider::grok, "grok-4.5", "", "sys", tool_conversation(assistant), 10);
    const json expected = {
        {{"role", "system"}, {"content", "sys"}},
        {{"role", "user"}, {"content", "question"}},
        assistant,
        {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", R"({"hits":2})"}},
        {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "plain text"}},
    };
    EXPECT_EQ(body["messages"], expected);
    const json sparse = completion_body(ApiProvider::kimi, "k", "", "", {{{"type", "function_call_output"}}, {{"type", "reasoning"}}}, 1);
    EXPECT_EQ(sparse["messages"][1], json({{"role", "tool"}, {"tool_call_id", nullptr}, {"content", nullptr}}));
    EXPECT_EQ(sparse["messages"].size(), 2u);
}

TEST(ToolBody, DeclarationsAndToolChoice) {
    ToolRequest request;
    request.model = "kimi-k3";
    request.instructions = "s";
    request.input = {{{"role", "user"}, {"content", "go"}}};
    request.tools = {{{"type", "function"}, {"name", "t"}, {"description", "d"}, {"parameters", {{"type", "object"}}}, {"strict", true}},
                     {{"type", "function"}, {"name", "bare"}}};
    request.max_output_tokens = 100;

    const json claude = tool_body(ApiProvider::claude, request);
    EXPECT_EQ(claude["tools"], json({{{"name", "t"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}},
                                     {{"name", "bare"}, {"description", nullptr}, {"input_schema", nullptr}}}));
    EXPECT_FALSE(claude.contains("tool_choice"));

    const json gemini = tool_body(ApiProvider::gemini, request);
    EXPECT_EQ(gemini["tools"][0]["functionDeclarations"][0],
              json({{"name", "t"}, {"description", "d"}, {"parametersJsonSchema", {{"type", "object"}}}}));
    EXPECT_EQ(gemini["toolConfig"], json({{"functionCallingConfig", {{"mode", "ANY"}}}}));

    const json chat_tool = {{"type", "function"}, {"function", {{"name", "t"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}};
    struct Case {
        ApiProvider provider;
        const char* model;
        bool required;
    };
    const Case cases[] = {
        {ApiProvider::kimi, "kimi-k3", true},
        {ApiProvider::kimi, "kimi-k3.1-preview", true},
        {ApiProvider::kimi, "kimi-k2-turbo", false},
        {ApiProvider::grok, "grok-4.5", true},
        {ApiProvider::openrouter, "a/b", false},
    };
    for (const auto& c : cases) {
        request.model = c.model;
        const json body = tool_body(c.provider, request);
        EXPECT_EQ(body["tools"][0], chat_tool);
        EXPECT_EQ(body.contains("tool_choice"), c.required) << c.model;
        if (c.required) {
            EXPECT_EQ(body["tool_choice"], "required");
        }
    }
    EXPECT_EQ(tool_body(ApiProvider::kimi, request)["max_tokens"], 16000);
}

TEST(StructuredBody, OtherProviders) {
    auto request = structured();
    request.model = "m";
    const std::string system = "Write a card.\n\nReturn only one JSON object matching this schema.\n" + request.schema;

    const json claude = structured_body(ApiProvider::claude, request, false);
    EXPECT_EQ(claude["system"], system);
    EXPECT_FALSE(claude.contains("response_format"));
    EXPECT_FALSE(claude.contains("stream"));
    EXPECT_TRUE(structured_body(ApiProvider::claude, request, true)["stream"]);

    const json gemini = structured_body(ApiProvider::gemini, request, true);
    EXPECT_EQ(gemini["systemInstruction"]["parts"][0]["text"], system);
    EXPECT_EQ(gemini["generationConfig"]["responseMimeType"], "application/json");
    EXPECT_FALSE(gemini.contains("stream"));
    EXPECT_EQ(gemini["contents"], json({{{"role", "user"}, {"parts", {{{"text", "About parsers"}}}}}}));

    const json kimi = structured_body(ApiProvider::kimi, request, true);
    EXPECT_EQ(kimi["response_format"], json({{"type", "json_object"}}));
    EXPECT_EQ(kimi["stream"], true);
    EXPECT_EQ(kimi["max_tokens"], 16000);
    EXPECT_EQ(kimi["reasoning_effort"], "high");
    EXPECT_EQ(kimi["messages"], json({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", "About parsers"}}}));
}

}  // namespace
}  // namespace pellumbrax::ai
