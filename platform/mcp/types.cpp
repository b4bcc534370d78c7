// The MCP values the sessions exchange (identities, protocol versions, tools, tool results) and
// their JSON forms.
#include "platform/mcp/types.hpp"

#include <mutex>
#include <type_traits>
#include <utility>

#include <algorithm>

#include "platform/error/error.hpp"
#include "platform/json/write.hpp"
#include "platform/unicode/unicode.hpp"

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

struct StructuredContent::Held {
    mutable std::once_flag once;
    mutable nlohmann::json value;    // once read, when it came as text
    mutable nlohmann::json written;  // the text until it is read, or null
};

StructuredContent::StructuredContent(json value) {
    auto held = std::make_shared<Held>();
    held->value = std::move(value);
    std::call_once(held->once, [] {});
    held_ = std::move(held);
}

StructuredContent StructuredContent::of_written(json written) {
    auto held = std::make_shared<Held>();
    held->written = std::move(written);
    StructuredContent content;
    content.held_ = std::move(held);
    return content;
}

const json& StructuredContent::operator*() const {
    const Held& h = *held_;
    std::call_once(h.once, [&h] {
        h.value = pellumbrax::json::without_written(h.written);
        h.written = nullptr;
    });
    return h.value;
}

const json& StructuredContent::value() const {
    if (!held_) throw std::bad_optional_access();
    return **this;
}

json StructuredContent::take() && {
    const json& value = this->value();
    const std::shared_ptr<const Held> held = std::move(held_);
    // Alone with it, nobody else can look at the value any more.
    if (held.use_count() == 1) return std::move(held->value);
    return value;
}

namespace {

// Copies the parts from an lvalue, moves them from an rvalue (but for the structured content,
// which copies share).
template <class Result>
json result_json(Result&& r) {
    json out = json::object();
    if (r.structured_content) {
        const std::string* text = nullptr;
        if (r.text_is_structured && r.content.size() == 1 && r.content[0].is_object())
            if (auto t = r.content[0].find("text"); t != r.content[0].end() && t->is_string())
                text = &t->template get_ref<const std::string&>();
        // Text with invalid UTF-8 is written again by the replacing writer, which needs the value.
        if (text && unicode::is_valid_utf8(*text)) out["structuredContent"] = pellumbrax::json::written(*text);
        else out["structuredContent"] = *r.structured_content;
    }
    out["content"] = std::forward<Result>(r).content;
    if (r.is_error) out["isError"] = *r.is_error;
    return out;
}

template <class Value>
CallToolResult read_result(Value&& value) {
    const auto take = [](auto& part) {
        if constexpr (std::is_lvalue_reference_v<Value>) return json(part);
        else return json(std::move(part));
    };
    if (!value.is_object()) throw Error("invalid tool result: not an object");
    CallToolResult result;
    if (auto c = value.find("content"); c != value.end() && !c->is_null()) {
        if (!c->is_array()) throw Error("invalid tool result: \"content\" is not an array");
        result.content = take(*c);
    }
    if (auto s = value.find("structuredContent"); s != value.end() && !s->is_null())
        result.structured_content = pellumbrax::json::is_written(*s) ? StructuredContent::of_written(take(*s))
                                                                     : StructuredContent(take(*s));
    if (auto e = value.find("isError"); e != value.end() && !e->is_null()) {
        if (!e->is_boolean()) throw Error("invalid tool result: \"isError\" is not a boolean");
        result.is_error = e->template get<bool>();
    }
    return result;
}

}  // namespace

json CallToolResult::to_json() const& { return result_json(*this); }
json CallToolResult::to_json() && { return result_json(std::move(*this)); }
CallToolResult CallToolResult::from_json(const json& value) { return read_result(value); }
CallToolResult CallToolResult::from_json(json&& value) { return read_result(std::move(value)); }

CallToolResult CallToolResult::text(std::string text, bool is_error) {
    CallToolResult result;
    result.content = json::array({{{"type", "text"}, {"text", std::move(text)}}});
    result.is_error = is_error;
    return result;
}

}  // namespace pellumbrax::mcp
