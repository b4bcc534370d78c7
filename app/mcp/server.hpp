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
        const TaggedParts parts = tagged_parts(s, "type", "tuple variant Transport", false);
        const nlohmann::json* tag = &parts.tag;
        const nlohmann::json& rest = parts.rest;
        if (!tag->is_string()) s.fail(invalid_type(tag->is_null() ? "null" : tag->type_name(), "variant identifier"));
        const auto& name = tag->get_ref<const std::string&>();
        if (name == names[0]) out = read_alternative<app::mcp::Stdio>(s, rest);
        else if (name == names[1]) out = read_alternative<app::mcp::Http>(s, rest);
        else s.fail(unknown_variant(name, names.data(), names.size()));
    }

    template <class W>
    static void write(W& w, const app::mcp::Transport& transport) {
        write_tagged(w, "type", names, transport);
    }
};

}  // namespace pellumbrax::json
