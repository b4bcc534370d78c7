// The request bodies of the four API families, built from the provider-neutral structured and tool
// requests: the Responses API, Anthropic messages, Gemini content generation, chat completions.
#include "core/ai/providers/bodies.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/error/error.hpp"
#include "platform/json/read.hpp"

namespace pellumbrax::ai {

namespace {

using json = nlohmann::json;

// The member as it stands, null when absent or when the value is no object.
json member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? json(nullptr) : *it;
}

bool has_type(const json& item, std::string_view type) {
    const json kind = member(item, "type");
    return kind.is_string() && kind.get_ref<const std::string&>() == type;
}

json gemini_thinking(std::string_view model, std::string_view effort) {
    if (model.starts_with("gemini-2.5")) {
        int budget = 4096;
        if (effort == "none") budget = 0;
        else if (effort == "low") budget = 1024;
        else if (effort == "high") budget = 8192;
        return {{"thinkingBudget", budget}};
    }
    std::string level(effort);
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return {{"thinkingLevel", level}};
}

json chat_messages(std::string_view instructions, const std::vector<json>& items) {
    json messages = json::array();
    messages.push_back({{"role", "system"}, {"content", instructions}});
    for (const auto& item : items) {
        if (has_type(item, "function_call_output")) {
            messages.push_back(
                {{"role", "tool"}, {"tool_call_id", member(item, "call_id")}, {"content", member(item, "output")}});
        } else if (has_type(item, "provider_message")) {
            messages.push_back(member(item, "message"));
        } else if (item.is_object() && item.contains("role")) {
            messages.push_back(item);
        }
    }
    return messages;
}

}  // namespace

json request_body(const Access& access, std::string_view model, std::string_view effort,
                  std::string_view instructions, const json& input, std::uint32_t max_output_tokens) {
    json body = {
        {"model", model}, {"instructions", instructions}, {"input", input}, {"store", false}, {"stream", true},
    };
    // A subscription takes no output-token limit.
    if (!std::holds_alternative<ChatGptSubscription>(access)) body["max_output_tokens"] = max_output_tokens;
    if (!effort.empty()) body["reasoning"] = {{"effort", effort}};
    return body;
}

json StructuredRequest::body(const Access& access) const {
    json parsed;
    try {
        parsed = pellumbrax::json::parse(schema);
    } catch (const pellumbrax::json::ReadError& e) {
        throw Error(e.what());
    }
    json input = json::array({{{"role", "user"}, {"content", prompt}}});
    json out = request_body(access, model, effort, instructions, input, max_output_tokens);
    out["text"] = {{"format", {{"type", "json_schema"}, {"name", schema_name}, {"strict", true}, {"schema", std::move(parsed)}}}};
    return out;
}

json ToolRequest::body(const Access& access) const {
    json out = request_body(access, model, effort, instructions, json(input), max_output_tokens);
    out["tools"] = json(tools);
    out["tool_choice"] = "required";
    out["include"] = json::array({"reasoning.encrypted_content"});
    return out;
}

json block_messages(const std::vector<json>& items, bool gemini) {
    const char* content_key = gemini ? "parts" : "content";
    std::map<std::string, std::string> call_names;
    json messages = json::array();
    for (const auto& item : items) {
        json part;
        if (has_type(item, "function_call")) {
            const json id = member(item, "call_id");
            const json name = member(item, "name");
            if (id.is_string() && name.is_string()) call_names[id.get<std::string>()] = name.get<std::string>();
            continue;
        }
        if (has_type(item, "provider_message")) {
            messages.push_back(member(item, "message"));
            continue;
        }
        if (has_type(item, "function_call_output")) {
            const json id = member(item, "call_id");
            const json output = member(item, "output");
            if (!gemini) {
                part = {{"type", "tool_result"},
                        {"tool_use_id", id.is_string() ? id : json("")},
                        {"content", output}};
            } else {
                json name = nullptr;
                if (id.is_string()) {
                    const auto known = call_names.find(id.get<std::string>());
                    if (known != call_names.end()) name = known->second;
                }
                json result = output;
                if (output.is_string()) {
                    // A tool's text (an MCP server's, say) that reads as JSON goes as that value.
                    try {
                        result = pellumbrax::json::parse(output.get_ref<const std::string&>());
                    } catch (const pellumbrax::json::ReadError&) {}
                }
                json response = {{"name", name}, {"response", {{"result", std::move(result)}}}};
                const bool made_up = id.is_string() && id.get_ref<const std::string&>().starts_with(made_up_gemini_call_id);
                if (!made_up) response["id"] = id;
                part = {{"functionResponse", std::move(response)}};
            }
        } else if (gemini) {
            part = {{"text", member(item, "content")}};
        } else {
            part = {{"type", "text"}, {"text", member(item, "content")}};
        }
        // Consecutive results and texts share one user turn.
        if (!messages.empty()) {
            json& last = messages.back();
            if (last.is_object() && member(last, "role") == "user" && member(last, content_key).is_array()) {
                last[content_key].push_back(std::move(part));
                continue;
            }
        }
        messages.push_back({{"role", "user"}, {content_key, json::array({std::move(part)})}});
    }
    return messages;
}

json completion_body(ApiProvider provider, std::string_view model, std::string_view effort,
                     std::string_view instructions, const std::vector<json>& items, std::uint32_t max_output_tokens) {
    json body;
    switch (provider.family()) {
        case ApiFamily::anthropic_messages:
            body = {{"model", model},
                    {"max_tokens", max_output_tokens},
                    {"system", instructions},
                    {"messages", block_messages(items, false)}};
            if (!effort.empty()) body["output_config"] = {{"effort", effort}};
            return body;
        case ApiFamily::gemini:
            body = {{"systemInstruction", {{"parts", json::array({{{"text", instructions}}})}}},
                    {"contents", block_messages(items, true)},
                    {"generationConfig", {{"maxOutputTokens", max_output_tokens}}}};
            if (!effort.empty()) body["generationConfig"]["thinkingConfig"] = gemini_thinking(model, effort);
            return body;
        case ApiFamily::responses:
        case ApiFamily::chat_completions:
            break;
    }
    // Kimi is never asked for fewer than 16,000 output tokens.
    const std::uint32_t limit = provider == ApiProvider::kimi ? std::max<std::uint32_t>(max_output_tokens, 16000)
                                                              : max_output_tokens;
    body = {{"model", model}, {"messages", chat_messages(instructions, items)}, {"max_tokens", limit}};
    if (!effort.empty()) {
        if (provider == ApiProvider::openrouter) {
            body["reasoning"] = {{"effort", effort}};
        } else {
            body["reasoning_effort"] = effort;
        }
    }
    return body;
}

json tool_body(ApiProvider provider, const ToolRequest& request) {
    json body = completion_body(provider, request.model, request.effort, request.instructions, request.input,
                                request.max_output_tokens);
    json declarations = json::array();
    for (const auto& tool : request.tools) {
        const json name = member(tool, "name");
        const json description = member(tool, "description");
        const json parameters = member(tool, "parameters");
        switch (provider.family()) {
            case ApiFamily::anthropic_messages:
                declarations.push_back({{"name", name}, {"description", description}, {"input_schema", parameters}});
                break;
            case ApiFamily::gemini:
                declarations.push_back(
                    {{"name", name}, {"description", description}, {"parametersJsonSchema", parameters}});
                break;
            case ApiFamily::responses:
            case ApiFamily::chat_completions:
                declarations.push_back(
                    {{"type", "function"},
                     {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}}});
                break;
        }
    }
    if (provider == ApiProvider::gemini) {
        body["tools"] = json::array({{{"functionDeclarations", std::move(declarations)}}});
        body["toolConfig"] = {{"functionCallingConfig", {{"mode", "ANY"}}}};
        return body;
    }
    body["tools"] = std::move(declarations);
    if (provider == ApiProvider::grok ||
        (provider == ApiProvider::kimi && std::string_view(request.model).starts_with("kimi-k3"))) {
        body["tool_choice"] = "required";
    }
    return body;
}

json structured_body(ApiProvider provider, const StructuredRequest& request, bool stream) {
    const std::string system =
        request.instructions + "\n\nReturn only one JSON object matching this schema.\n" + request.schema;
    const std::vector<json> items = {{{"role", "user"}, {"content", request.prompt}}};
    json body = completion_body(provider, request.model, request.effort, system, items, request.max_output_tokens);
    if (provider == ApiProvider::gemini) {
        body["generationConfig"]["responseMimeType"] = "application/json";
        return body;
    }
    if (provider != ApiProvider::claude) body["response_format"] = {{"type", "json_object"}};
    if (stream) body["stream"] = true;
    return body;
}

}  // namespace pellumbrax::ai
