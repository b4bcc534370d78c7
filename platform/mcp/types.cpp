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

// Built once on the first call, also when threads race for it, and kept to the end of the program,
// so callers may hold the reference.
const std::vector<std::string>& supported_protocol_versions() {
    static const std::vector<std::string> versions = {std::string(latest_protocol_version), "2025-03-26",
                                                      "2024-11-05"};
    return versions;
}

// Compares whole strings and knows no order of versions: one newer than the latest listed is
// simply not supported.
bool supports_protocol_version(std::string_view version) {
    const auto& all = supported_protocol_versions();
    return std::find(all.begin(), all.end(), version) != all.end();
}

Implementation default_implementation() { return {"pellumbrax", PB_MCP_VERSION}; }

// The name is checked first so that the later errors can say which tool is wrong. A null
// description or null annotations count as absent, while a missing or null schema is an error.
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

// The state that all copies of one LazyJson share. The fields are mutable because copies hold it
// through a pointer to const, yet the first look must fill it in. With text still unread, value
// may be touched only after passing through once.
struct LazyJson::Held {
    mutable std::once_flag once;
    mutable nlohmann::json value;    // once read, when it came as text
    mutable nlohmann::json written;  // the text until it is read, or null
};

LazyJson::LazyJson(json value) {
    auto held = std::make_shared<Held>();
    held->value = std::move(value);
    // Uses up the flag, as there is no text to read. Otherwise the first look would replace the
    // value with whatever it made of the null in written.
    std::call_once(held->once, [] {});
    held_ = std::move(held);
}

// The flag stays unused here, which is what makes the first look read the text.
LazyJson LazyJson::of_written(json written) {
    auto held = std::make_shared<Held>();
    held->written = std::move(written);
    LazyJson content;
    content.held_ = std::move(held);
    return content;
}

const json& LazyJson::operator*() const {
    const Held& h = *held_;
    // Threads that look at once wait here until one of them has read the text. If reading throws,
    // the flag stays unset and the text is still there, so the next look tries again.
    std::call_once(h.once, [&h] {
        h.value = pellumbrax::json::without_written(h.written);
        h.written = nullptr;
    });
    return h.value;
}

const json& LazyJson::value() const {
    if (!held_) throw std::bad_optional_access();
    return **this;
}

// Calling value() first makes sure that the text has been read and that an absent value throws
// before anything is moved. The local pointer then keeps the state alive, so the reference stays
// good for the copy at the end.
json LazyJson::take() && {
    const json& value = this->value();
    const std::shared_ptr<const Held> held = std::move(held_);
    // Alone with it, nobody else can look at the value any more.
    if (held.use_count() == 1) return std::move(held->value);
    return value;
}

json LazyJson::take_written() && {
    if (!held_) throw std::bad_optional_access();
    // Alone with it, nobody else reads the text into the value meanwhile.
    if (held_.use_count() == 1 && pellumbrax::json::is_dump_written(held_->written)) {
        json written = std::move(held_->written);
        held_.reset();
        return written;
    }
    // A value that is shared, or not held as such text, goes the ordinary way, which reads the
    // text first if nobody has yet.
    return std::move(*this).take();
}

namespace {

// Lets content() return a reference even when a result has no content of its own.
const json& empty_content() {
    static const json empty = json::array();
    return empty;
}

}  // namespace

// Copies the parts from an lvalue, moves them from an rvalue (but for the structured content,
// which copies share).
template <class Result>
json CallToolResult::write(Result&& r) {
    json out = json::object();
    const json& content = r.content();
    // Must come before the content is written: text points into the content blocks, which the
    // rvalue case moves away below.
    if (r.structured_content) {
        const std::string* text = nullptr;
        // The text is reused only when it is the single block's string. With structured content
        // {"a":1} and one block whose text is {"a":1}, that string is carried over and the value
        // need not be written again.
        if (r.text_is_structured && content.size() == 1 && content[0].is_object())
            if (auto t = content[0].find("text"); t != content[0].end() && t->is_string())
                text = &t->template get_ref<const std::string&>();
        // Text with invalid UTF-8 is written again by the replacing writer, which needs the value.
        if (text && unicode::is_valid_utf8(*text)) out["structuredContent"] = pellumbrax::json::written(*text);
        else out["structuredContent"] = *r.structured_content;
    }
    if constexpr (std::is_lvalue_reference_v<Result>) out["content"] = content;
    else out["content"] = r.content_ ? std::move(r.content_).take() : json::array();
    // The flag is left out when unset, but an explicit false is written.
    if (r.is_error) out["isError"] = *r.is_error;
    return out;
}

template <class Value>
CallToolResult CallToolResult::read(Value&& value) {
    // Each part arrives here as an lvalue, so whether it may be moved is decided by how the whole
    // value was passed in.
    const auto take = [](auto& part) {
        if constexpr (std::is_lvalue_reference_v<Value>) return json(part);
        else return json(std::move(part));
    };
    // Asks whether the part is held as text before take may move it out. Text stays unread until
    // the first look; other values are present at once.
    const auto lazy = [&](auto& part) {
        return pellumbrax::json::is_written(part) ? LazyJson::of_written(take(part)) : LazyJson(take(part));
    };
    if (!value.is_object()) throw Error("invalid tool result: not an object");
    CallToolResult result;
    // Missing or null content leaves the field absent, which content() shows as an empty array.
    if (auto c = value.find("content"); c != value.end() && !c->is_null()) {
        // Kept as its text only when it came as an array (decode_line).
        if (!c->is_array() && !pellumbrax::json::is_written(*c))
            throw Error("invalid tool result: \"content\" is not an array");
        result.content_ = lazy(*c);
    }
    if (auto s = value.find("structuredContent"); s != value.end() && !s->is_null()) result.structured_content = lazy(*s);
    if (auto e = value.find("isError"); e != value.end() && !e->is_null()) {
        if (!e->is_boolean()) throw Error("invalid tool result: \"isError\" is not a boolean");
        result.is_error = e->template get<bool>();
    }
    return result;
}

const json& CallToolResult::content() const { return content_ ? *content_ : empty_content(); }

json CallToolResult::to_json() const& { return write(*this); }
json CallToolResult::to_json() && { return write(std::move(*this)); }
CallToolResult CallToolResult::from_json(const json& value) { return read(value); }
CallToolResult CallToolResult::from_json(json&& value) { return read(std::move(value)); }

// The inner pairs form one object and json::array wraps it, giving a single block. The flag is set
// even for success, so such a result is written with "isError": false.
CallToolResult CallToolResult::text(std::string text, bool is_error) {
    CallToolResult result;
    result.content_ = json::array({{{"type", "text"}, {"text", std::move(text)}}});
    result.is_error = is_error;
    return result;
}

}  // namespace pellumbrax::mcp
