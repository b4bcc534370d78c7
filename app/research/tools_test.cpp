// The research tool declarations: names and order per kind of run, every schema key by key, the
// layer icon choices, and the form each provider's request carries them in.
#include "app/research/tools.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ai/providers/bodies.hpp"
#include "core/diagram/layer_icons.hpp"
#include "core/prompts/prompts.hpp"

namespace pellumbrax::research {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

std::vector<std::string> names(const std::vector<json>& tools) {
    std::vector<std::string> out;
    for (const json& tool : tools) out.push_back(tool.at("name").get<std::string>());
    return out;
}

const json& named(const std::vector<json>& tools, std::string_view name) {
    for (const json& tool : tools)
        if (tool.at("name") == name) return tool;
    throw std::runtime_error("no tool " + std::string(name));
}

json expected_parameters(std::string_view name) {
    const json range = json::parse(R"({"type":"object","additionalProperties":false,
        "properties":{"path":{"type":"string"},"startLine":{"type":"integer"},"endLine":{"type":"integer"}},
        "required":["path","startLine","endLine"]})");
    if (name == "report_progress")
        return json::parse(R"({"type":"object","additionalProperties":false,
            "properties":{"percent":{"type":"integer"},"message":{"type":"string"}},"required":["percent","message"]})");
    if (name == "read_sources")
        return json{{"type", "object"},
                    {"additionalProperties", false},
                    {"properties", {{"files", {{"type", "array"}, {"items", range}}}}},
                    {"required", {"files"}}};
    if (name == "finish_research")
        return json::parse(R"({"type":"object","additionalProperties":false,
            "properties":{"completedLeaves":{"type":"array","items":{"type":"string"}}},"required":["completedLeaves"]})");
    if (name == "search_sources")
        return json::parse(R"({"type":"object","additionalProperties":false,
            "properties":{"query":{"type":"string"},"pathPrefix":{"type":["string","null"]}},
            "required":["query","pathPrefix"]})");
    json card = json::parse(R"({"type":"object","additionalProperties":false,"properties":{
        "id":{"type":"string"},"title":{"type":"string"},"layerTitle":{"type":"string"},
        "layerIcon":{"type":"string"},"parentId":{"type":["string","null"]},
        "parentMention":{"type":["string","null"]},"step":{"type":["integer","null"]},"body":{"type":"string"},
        "dependsOn":{"type":"array","items":{"type":"string"}}},
        "required":["id","title","layerTitle","layerIcon","parentId","parentMention","step","body","sources","dependsOn"]})");
    card["properties"]["sources"] = {{"type", "array"}, {"items", range}};
    card["properties"]["layerIcon"]["enum"] = diagram::layer_icon_keys();
    return json{{"type", "object"},
                {"additionalProperties", false},
                {"properties", {{"cards", {{"type", "array"}, {"items", card}}}}},
                {"required", {"cards"}}};
}

std::string_view section_of(std::string_view name, bool single) {
    if (name == "report_progress") return "research_tool_report_progress";
    if (name == "read_sources") return "research_tool_read_sources";
    if (name == "save_cards") return single ? "research_tool_save_single" : "research_tool_save_cards";
    if (name == "finish_research") return "research_tool_finish_research";
    return "research_tool_search_sources";
}

TEST(ResearchTools, NamesAndOrderPerKindOfRun) {
    EXPECT_THAT(names(research_tools(false, false)),
                ElementsAre("report_progress", "read_sources", "save_cards", "finish_research"));
    EXPECT_THAT(names(research_tools(true, true)),
                ElementsAre("report_progress", "read_sources", "save_cards", "finish_research", "search_sources"));
}

TEST(ResearchTools, EveryDeclarationKeyByKey) {
    for (const bool single : {false, true}) {
        for (const json& tool : research_tools(true, single)) {
            const std::string name = tool.at("name");
            SCOPED_TRACE(name);
            EXPECT_EQ(tool.size(), 5u);
            EXPECT_EQ(tool.at("type"), "function");
            EXPECT_EQ(tool.at("strict"), true);
            EXPECT_EQ(tool.at("description"), prompts::text(section_of(name, single)));
            EXPECT_EQ(tool.at("parameters"), expected_parameters(name));
        }
    }
    // The card item lists sources before dependsOn in `required`, exactly as written.
    const json card = named(research_tools(false, false), "save_cards")["parameters"]["properties"]["cards"]["items"];
    EXPECT_EQ(card["required"].back(), "dependsOn");
    const json icons = card["properties"]["layerIcon"]["enum"];
    ASSERT_EQ(icons.size(), 64u);
    EXPECT_TRUE(std::is_sorted(icons.begin(), icons.end()));
    for (const json& icon : icons) EXPECT_TRUE(diagram::is_layer_icon(icon.get<std::string>()));
}

TEST(ProviderTools, NamespaceOnlyForTheSubscription) {
    const std::vector<json> tools = research_tools(false, false);
    EXPECT_EQ(provider_tools(tools, ai::OpenAiKey{}), tools);
    EXPECT_EQ(provider_tools(tools, ai::ProviderKey{ai::ApiProvider::claude}), tools);
    EXPECT_EQ(provider_tools(tools, ai::GoogleSignIn{"p"}), tools);
    const std::vector<json> wrapped = provider_tools(tools, ai::ChatGptSubscription{});
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0], (json{{"type", "namespace"},
                                {"name", "quorvane"},
                                {"description", prompts::text("research_tool_group")},
                                {"tools", tools}}));
}

ai::ToolRequest request(std::vector<json> tools, std::string model = "m") {
    ai::ToolRequest result;
    result.model = std::move(model);
    result.instructions = "i";
    result.input = {json{{"role", "user"}, {"content", "go"}}};
    result.tools = std::move(tools);
    result.max_output_tokens = 100;
    return result;
}

TEST(ProviderTools, EachProviderRequestCarriesTheDeclarations) {
    const std::vector<json> tools = research_tools(true, false);

    // Responses: the declarations as they are, a call required.
    const json openai = request(provider_tools(tools, ai::OpenAiKey{})).body(ai::OpenAiKey{});
    EXPECT_EQ(openai.at("tools"), json(tools));
    EXPECT_EQ(openai.at("tool_choice"), "required");
    const json chatgpt = request(provider_tools(tools, ai::ChatGptSubscription{})).body(ai::ChatGptSubscription{});
    ASSERT_EQ(chatgpt.at("tools").size(), 1u);
    EXPECT_EQ(chatgpt["tools"][0].at("type"), "namespace");
    EXPECT_EQ(chatgpt["tools"][0].at("tools"), json(tools));
    EXPECT_EQ(chatgpt.at("tool_choice"), "required");

    const json claude = ai::tool_body(ai::ApiProvider::claude, request(tools));
    ASSERT_EQ(claude.at("tools").size(), tools.size());
    const json gemini = ai::tool_body(ai::ApiProvider::gemini, request(tools));
    ASSERT_EQ(gemini.at("tools").size(), 1u);
    const json& declarations = gemini["tools"][0].at("functionDeclarations");
    ASSERT_EQ(declarations.size(), tools.size());
    EXPECT_EQ(gemini.at("toolConfig"), (json{{"functionCallingConfig", {{"mode", "ANY"}}}}));
    const json grok = ai::tool_body(ai::ApiProvider::grok, request(tools));
    EXPECT_EQ(grok.at("tool_choice"), "required");
    const json kimi = ai::tool_body(ai::ApiProvider::kimi, request(tools, "kimi-k3-preview"));
    EXPECT_EQ(kimi.at("tool_choice"), "required");
    const json openrouter = ai::tool_body(ai::ApiProvider::openrouter, request(tools));
    EXPECT_FALSE(openrouter.contains("tool_choice"));
    ASSERT_EQ(openrouter.at("tools").size(), tools.size());

    for (size_t i = 0; i < tools.size(); ++i) {
        const json& tool = tools[i];
        SCOPED_TRACE(tool.at("name").get<std::string>());
        EXPECT_EQ(claude["tools"][i], (json{{"name", tool["name"]},
                                            {"description", tool["description"]},
                                            {"input_schema", tool["parameters"]}}));
        EXPECT_EQ(declarations[i], (json{{"name", tool["name"]},
                                         {"description", tool["description"]},
                                         {"parametersJsonSchema", tool["parameters"]}}));
        const json function{{"type", "function"},
                            {"function", {{"name", tool["name"]},
                                          {"description", tool["description"]},
                                          {"parameters", tool["parameters"]}}}};
        EXPECT_EQ(grok["tools"][i], function);
        EXPECT_EQ(openrouter["tools"][i], function);
    }
}

}  // namespace
}  // namespace pellumbrax::research
