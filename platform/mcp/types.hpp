// The MCP values the sessions exchange: identities, protocol versions, tools and tool results.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellumbrax::mcp {

// The version offered first and answered when a peer asks for one we do not know.
inline constexpr std::string_view latest_protocol_version = "2025-06-18";
// Every version we speak, newest first.
const std::vector<std::string>& supported_protocol_versions();
bool supports_protocol_version(std::string_view version);

// A client's or server's identity ("clientInfo" / "serverInfo").
struct Implementation {
    std::string name;
    std::string version;
    nlohmann::json to_json() const { return {{"name", name}, {"version", version}}; }
};
// Our own identity, used where the application gives none.
Implementation default_implementation();

// What a server said about itself in its initialization answer.
struct InitializeResult {
    std::string protocol_version;
    nlohmann::json capabilities = nlohmann::json::object();
    nlohmann::json server_info = nlohmann::json::object();
    std::optional<std::string> instructions;
};

// One listed tool. `raw` is the whole object as the server sent it (title, output schema,
// annotations, icons and whatever else it carries).
struct Tool {
    std::string name;
    std::optional<std::string> description;
    nlohmann::json input_schema = nlohmann::json::object();
    std::optional<nlohmann::json> annotations;
    nlohmann::json raw = nlohmann::json::object();

    // Throws Error naming what is wrong: no string "name", an "inputSchema" that is no object.
    static Tool from_json(const nlohmann::json& value);
};

// A value received as JSON, when there is one: the value, or the JSON text it was received as,
// read into its value on the first look (once, also when copies look at once from several
// threads). Copies share what was read; the value is never changed in place.
class LazyJson {
public:
    LazyJson() = default;
    LazyJson(std::nullopt_t) {}
    LazyJson(nlohmann::json value);  // present, also when null
    // The text of a value as json::written holds it, already checked by the strict reader.
    static LazyJson of_written(nlohmann::json written);

    explicit operator bool() const { return held_ != nullptr; }
    bool has_value() const { return held_ != nullptr; }
    const nlohmann::json& operator*() const;  // when present
    const nlohmann::json* operator->() const { return &**this; }
    const nlohmann::json& value() const;  // throws std::bad_optional_access when absent
    // The value, moved out when no copy shares it (else copied), leaving this absent; throws
    // std::bad_optional_access when absent.
    nlohmann::json take() &&;
    // As take, but a value still held as the text it came in, shared by no copy, is given as
    // that text when the text is known to be exactly what json::dump writes for the value
    // (json::is_dump_written, as decode_line passes it): written out again it is the same,
    // and it is never built.
    nlohmann::json take_written() &&;
    // What holds the value (or the text), kept alive by whoever holds this.
    std::shared_ptr<const void> source() const { return held_; }

    friend bool operator==(const LazyJson& a, const nlohmann::json& b) { return a && *a == b; }
    friend bool operator==(const LazyJson& a, const LazyJson& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    }

private:
    struct Held;
    std::shared_ptr<const Held> held_;
};

// The answer to a tool call. An error flag set is still a result, not a failure.
struct CallToolResult {
    // The structured content, when there is any.
    LazyJson structured_content;
    std::optional<bool> is_error;
    // Set by a server whose one text block is the compact text of structured_content (as our
    // writer writes it): the answer then carries that text again instead of writing the value.
    bool text_is_structured = false;

    // The content blocks ({"type":"text",...}); an empty array unless set. Received by a client
    // they are kept as their text until the first look, since most callers of a call that
    // succeeded look only at its structured content.
    const nlohmann::json& content() const;
    void set_content(nlohmann::json blocks) { content_ = std::move(blocks); }

    // The value as a server sends it; with text_is_structured its "structuredContent" is the
    // text (json::written), for the writer only.
    nlohmann::json to_json() const&;
    nlohmann::json to_json() &&;  // moves the parts over
    // Throws Error when "content" is not an array or "isError" not a boolean.
    static CallToolResult from_json(const nlohmann::json& value);
    static CallToolResult from_json(nlohmann::json&& value);  // moves the parts out
    // One text block.
    static CallToolResult text(std::string text, bool is_error = false);

private:
    template <class Result>
    static nlohmann::json write(Result&& result);
    template <class Value>
    static CallToolResult read(Value&& value);
    LazyJson content_;  // absent: empty
};

// One page of a tool listing, as a server answers it.
struct ToolPage {
    std::vector<nlohmann::json> tools;  // tool objects, each with at least name and inputSchema
    std::optional<std::string> next_cursor;
};

}  // namespace pellumbrax::mcp
