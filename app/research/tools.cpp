#include "app/research/tools.hpp"

#include <string_view>
#include <variant>

#include "core/diagram/layer_icons.hpp"
#include "core/prompts/prompts.hpp"

namespace pellumbrax::research {
namespace {

using nlohmann::json;

// The save_cards schema without the layer icon choices, which are inserted at every build.
constexpr std::string_view save_cards_schema = R"({
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "cards": {
      "type": "array",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "properties": {
          "id": { "type": "string" },
          "title": { "type": "string" },
          "layerTitle": { "type": "string" },
          "layerIcon": { "type": "string" },
          "parentId": { "type": ["string", "null"] },
          "parentMention": { "type": ["string", "null"] },
          "step": { "type": ["integer", "null"] },
          "body": { "type": "string" },
          "dependsOn": { "type": "array", "items": { "type": "string" } },
          "sources": {
            "type": "array",
            "items": {
              "type": "object",
              "additionalProperties": false,
              "properties": {
                "path": { "type": "string" },
                "startLine": { "type": "integer" },
                "endLine": { "type": "integer" }
              },
              "required": ["path", "startLine", "endLine"]
            }
          }
        },
        "required": ["id", "title", "layerTitle", "layerIcon", "parentId", "parentMention", "step", "body", "sources", "dependsOn"]
      }
    }
  },
  "required": ["cards"]
}
)";

json object_schema(json properties, json required) {
    json schema = json::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    return schema;
}

json typed(json type) { return json{{"type", std::move(type)}}; }

json string_array() { return json{{"type", "array"}, {"items", typed("string")}}; }

json declaration(std::string_view name, std::string_view section, json parameters) {
    return json{{"type", "function"},
                {"name", name},
                {"description", prompts::text(section)},
                {"strict", true},
                {"parameters", std::move(parameters)}};
}

json line_range() {
    return object_schema({{"path", typed("string")}, {"startLine", typed("integer")}, {"endLine", typed("integer")}},
                         {"path", "startLine", "endLine"});
}

}  // namespace

std::vector<json> research_tools(bool with_search, bool single) {
    json save_cards = json::parse(save_cards_schema);
    save_cards["properties"]["cards"]["items"]["properties"]["layerIcon"]["enum"] = diagram::layer_icon_keys();

    std::vector<json> tools;
    tools.push_back(declaration(
        "report_progress", "research_tool_report_progress",
        object_schema({{"percent", typed("integer")}, {"message", typed("string")}}, {"percent", "message"})));
    tools.push_back(declaration("read_sources", "research_tool_read_sources",
                                object_schema({{"files", json{{"type", "array"}, {"items", line_range()}}}}, {"files"})));
    tools.push_back(declaration("save_cards", single ? "research_tool_save_single" : "research_tool_save_cards",
                                std::move(save_cards)));
    tools.push_back(declaration("finish_research", "research_tool_finish_research",
                                object_schema({{"completedLeaves", string_array()}}, {"completedLeaves"})));
    if (with_search) {
        tools.push_back(declaration(
            "search_sources", "research_tool_search_sources",
            object_schema({{"query", typed("string")}, {"pathPrefix", typed({"string", "null"})}}, {"query", "pathPrefix"})));
    }
    return tools;
}

std::vector<json> provider_tools(const std::vector<json>& tools, const ai::Access& access) {
    if (!std::holds_alternative<ai::ChatGptSubscription>(access)) return tools;
    return {json{{"type", "namespace"},
                 {"name", "quorvane"},
                 {"description", prompts::text("research_tool_group")},
                 {"tools", tools}}};
}

}  // namespace pellumbrax::research
