// The MCP values the sessions exchange (identities, protocol versions, tools, tool results) and
// their JSON forms.
#include "platform/mcp/types.hpp"

#include <algorithm>

#include "platform/error/error.hpp"

#ifndef PB_MCP_VERSION
#define PB_MCP_VERSION "0.0.0"
#endif

namespace pellumbrax::mcp {

using nlohmann::json;

const std::vector<std::string>& supported_protocol_versions() {
    static const std::vector<std::string> versions = {std::string(latest_protocol_version), "2025-03-26",
                                                      "2024-11-05"};
    return versions;
}

bool supports_protocol_version(std::string_view version) {
    const auto& all = supported_protocol_versions();
    return std::find(all.begin(), all.end(), version) != all.end();
}

Implementation default_implementation() { return {"pellumbrax", PB_MCP_VERSION}; }

Tool Tool::from_json(const json& value) {
    if (!value.is_object()) throw Error("invalid tool: not an object");
    auto name = value.find("name");
    if (name == value.end() || !name->is_string()) throw Error("invalid tool: no string \"name\"");
    Tool tool;
    tool.name = name->get<std::string>();
    if (auto d = value.find("description"); d != value.end() && !d->is_null()) {
        if (!d->is_string()) throw Error("invalid tool " + tool.name + ": \"description\" is not a string");
        tool.description = d->get<std::string>();
    }
    auto schema = value.find("inputSchema");
    if (schema == value.end() || !schema->is_object())
        throw Error("invalid tool " + tool.name + ": \"inputSchema\" is not an object");
    tool.input_schema = *schema;
    if (auto a = value.find("annotations"); a != value.end() && !a->is_null()) tool.annotations = *a;
    tool.raw = value;
    return tool;
}

json CallToolResult::to_json() const {
    json out = {{"content", content}};
    if (structured_content) out["structuredContent"] = *structured_content;
    if (is_error) out["isError"] = *is_error;
    return out;
}

CallToolResult CallToolResult::from_json(const json& value) {
    if (!value.is_object()) throw Error("invalid tool result: not an object");
    CallToolResult result;
    if (auto c = value.find("content"); c != value.end() && !c->is_null()) {
        if (!c->is_array()) throw Error("invalid tool result: \"content\" is not an array");
        result.content = *c;
    }
    if (auto s = value.find("structuredContent"); s != value.end() && !s->is_null()) result.structured_content = *s;
    if (auto e = value.find("isError"); e != value.end() && !e->is_null()) {
        if (!e->is_boolean()) throw Error("invalid tool result: \"isError\" is not a boolean");
        result.is_error = e->get<bool>();
    }
    return result;
}

CallToolResult CallToolResult::text(std::string text, bool is_error) {
    CallToolResult result;
    result.content = json::array({{{"type", "text"}, {"text", std::move(text)}}});
    result.is_error = is_error;
    return result;
}

}  // namespace pellumbrax::mcp
