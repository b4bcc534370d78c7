// A configured MCP server as "mcp-servers.json" stores it: how it is reached (a child process or
// a streamable-HTTP endpoint) and the checks a transport passes before it is added or connected.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace pellumbrax::app::mcp {

struct Stdio {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::vector<std::string> environment;  // names of variables passed on to the child
};

constexpr auto json_describe(json::Tag<Stdio>) {
    return json::record<Stdio>("struct variant Transport::Stdio", json::field("command", &Stdio::command),
                               json::field("args", &Stdio::args, json::defaulted),
                               json::field("cwd", &Stdio::cwd, json::write_null),
                               json::field("environment", &Stdio::environment, json::defaulted));
}

struct Http {
    std::string url;
    std::optional<std::string> token_environment;  // the variable holding the bearer token
};

constexpr auto json_describe(json::Tag<Http>) {
    return json::record<Http>("struct variant Transport::Http", json::field("url", &Http::url),
                              json::field("tokenEnvironment", &Http::token_environment, json::write_null));
}

using Transport = std::variant<Stdio, Http>;

struct Server {
    std::string id;
    std::string name;
    Transport transport;
    std::optional<std::string> catalog_id;
    std::optional<std::string> secret;  // the Figma token, in memory only
};

constexpr auto json_describe(json::Tag<Server>) {
    return json::record<Server>("struct Server", json::field("id", &Server::id), json::field("name", &Server::name),
                                json::field("transport", &Server::transport),
                                json::field("catalog_id", &Server::catalog_id));
}

// Throws Error with the first rule the transport breaks.
void validate(const Transport& transport);

}  // namespace pellumbrax::app::mcp

namespace pellumbrax::json {

// A transport is tagged by its "type", anywhere among its keys, or given as an array that starts
// with the tag; written with "type" first.
template <>
struct Codec<app::mcp::Transport> {
    static constexpr std::string_view expecting = "internally tagged enum Transport";
    static constexpr std::array<std::string_view, 2> names = {"stdio", "http"};

    template <class S>
    static void read(S& s, app::mcp::Transport& out) {
        const Kind kind = s.peek_kind();
        if (kind != Kind::object && kind != Kind::array) s.fail_type(expecting);
        nlohmann::json value = s.read_json();
        const nlohmann::json* tag = nullptr;
        nlohmann::json rest;
        if (value.is_object()) {
            const auto found = value.find("type");
            if (found == value.end()) s.fail(missing_field("type"));
            tag = &*found;
            rest = value;
        } else {
            if (value.empty()) s.fail(invalid_length(0, "tuple variant Transport"));
            tag = &value[0];
            rest = nlohmann::json(value.begin() + 1, value.end());
        }
        if (!tag->is_string()) s.fail(invalid_type(tag->is_null() ? "null" : tag->type_name(), "variant identifier"));
        const auto& name = tag->get_ref<const std::string&>();
        if (name == names[0]) out = read_variant<app::mcp::Stdio>(s, rest);
        else if (name == names[1]) out = read_variant<app::mcp::Http>(s, rest);
        else s.fail(unknown_variant(name, names.data(), names.size()));
    }

    template <class W>
    static void write(W& w, const app::mcp::Transport& transport) {
        w.object_begin();
        w.declared_member("type");
        std::visit(
            [&](const auto& variant) {
                using V = std::decay_t<decltype(variant)>;
                w.declared_string(std::is_same_v<V, app::mcp::Stdio> ? "stdio" : "http");
                std::apply([&](const auto&... f) { (detail::write_field(w, variant, f), ...); },
                           json_describe(Tag<V>{}).fields);
            },
            transport);
        w.object_end();
    }

private:
    template <class V, class S>
    static V read_variant(S& s, const nlohmann::json& value) {
        try {
            return from_value<V>(value);
        } catch (const ReadError& e) {
            s.fail(e.reason());
        }
    }
};

}  // namespace pellumbrax::json
