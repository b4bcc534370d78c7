// Sharing projects through the account service: one sharing request on behalf of the signed-in
// session, storing a project received through a link, and forwarding a shared-project chat
// request. The service keeps the shared documents, versions and members; locally there are only
// link projects with their access and account binding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/account/account.hpp"
#include "core/model/records.hpp"
#include "core/store/store.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app::account {

namespace link_request {
struct List {};
struct Create {
    std::string projectId;
    nlohmann::json scheme;  // the shared document as the interface built it; never looked into
    bool canEdit = false;
};
struct Join {
    std::string code;  // 22 characters of URL-safe Base64
};
struct Get {
    std::string id;  // a UUID in any usual form
};
struct Update {
    std::string id;
    std::uint64_t version = 0;  // the service's version this update is based on
    nlohmann::json scheme;
};
struct Leave {
    std::string id;
};

constexpr auto json_describe(json::Tag<List>) { return json::record<List>("struct variant ProjectLinkRequest::List"); }
constexpr auto json_describe(json::Tag<Create>) {
    return json::record<Create>("struct variant ProjectLinkRequest::Create",
                                json::field("projectId", &Create::projectId), json::field("scheme", &Create::scheme),
                                json::field("canEdit", &Create::canEdit));
}
constexpr auto json_describe(json::Tag<Join>) {
    return json::record<Join>("struct variant ProjectLinkRequest::Join", json::field("code", &Join::code));
}
constexpr auto json_describe(json::Tag<Get>) {
    return json::record<Get>("struct variant ProjectLinkRequest::Get", json::field("id", &Get::id));
}
constexpr auto json_describe(json::Tag<Update>) {
    return json::record<Update>("struct variant ProjectLinkRequest::Update", json::field("id", &Update::id),
                                json::field("version", &Update::version), json::field("scheme", &Update::scheme));
}
constexpr auto json_describe(json::Tag<Leave>) {
    return json::record<Leave>("struct variant ProjectLinkRequest::Leave", json::field("id", &Leave::id));
}
}  // namespace link_request

// The argument of project_link_request, tagged by "action".
using ProjectLinkRequest = std::variant<link_request::List, link_request::Create, link_request::Join,
                                        link_request::Get, link_request::Update, link_request::Leave>;

// Sends one sharing request and answers the service's JSON reply (null for 204); a "create"
// reply gets the share address under "url". "UNAUTHENTICATED" signed out, whatever the action.
nlohmann::json project_link_request(const Account& account, const store::Store& store, const http::Client& client,
                                    const ProjectLinkRequest& request);

// Stores a project received through a link (or the owner's own project) with its access,
// refusing when the local copy is not `expected`. The caller holds the write lock.
store::StoredProject apply_link_project(const Account& account, const store::Store& store,
                                        const model::Project& project, store::ProjectAccess access,
                                        const std::optional<model::Project>& expected);

// Forwards a shared-project chat request that speaks for the signed-in account; null for 204.
// `request_text` is the request as compact JSON in the caller's key order: the body sent.
nlohmann::json project_chat_request(const Account& account, const http::Client& client, const nlohmann::json& request,
                                    std::string request_text);

}  // namespace pellumbrax::app::account

namespace pellumbrax::json {

// A request is tagged by its "action", anywhere among its keys, or given as an array that starts
// with the action and holds the variant's values in declared order.
template <>
struct Codec<app::account::ProjectLinkRequest> {
    static constexpr std::string_view expecting = "internally tagged enum ProjectLinkRequest";
    static constexpr std::array<std::string_view, 6> names = {"list", "create", "join", "get", "update", "leave"};

    template <class S>
    static void read(S& s, app::account::ProjectLinkRequest& out) {
        namespace lr = app::account::link_request;
        const Kind kind = s.peek_kind();
        if (kind != Kind::object && kind != Kind::array) s.fail_type(expecting);
        const TaggedParts parts = tagged_parts(s, "action", "tuple variant ProjectLinkRequest", true);
        const nlohmann::json* tag = &parts.tag;
        const nlohmann::json& rest = parts.rest;
        if (!tag->is_string()) s.fail(invalid_type(found(*tag), "variant identifier"));
        const auto& name = tag->get_ref<const std::string&>();
        if (name == names[0]) out = lr::List{};
        else if (name == names[1]) out = read_alternative<lr::Create>(s, rest);
        else if (name == names[2]) out = read_alternative<lr::Join>(s, rest);
        else if (name == names[3]) out = read_alternative<lr::Get>(s, rest);
        else if (name == names[4]) out = read_alternative<lr::Update>(s, rest);
        else if (name == names[5]) out = read_alternative<lr::Leave>(s, rest);
        else s.fail(unknown_variant(name, names.data(), names.size()));
    }

    template <class W>
    static void write(W& w, const app::account::ProjectLinkRequest& request) {
        write_tagged(w, "action", names, request);
    }

private:
    // What a tag that is no string was, in the reader's words.
    static std::string found(const nlohmann::json& tag) {
        if (tag.is_null()) return "null";
        if (tag.is_boolean()) return tag.get<bool>() ? "boolean `true`" : "boolean `false`";
        if (tag.is_number_unsigned()) return describe(Number{Number::unsigned_integer, tag.get<std::uint64_t>(), 0, 0});
        if (tag.is_number_integer()) return describe(Number{Number::negative_integer, 0, tag.get<std::int64_t>(), 0});
        if (tag.is_number_float()) return describe(Number{Number::floating, 0, 0, tag.get<double>()});
        return tag.is_array() ? "sequence" : "map";
    }
};

}  // namespace pellumbrax::json
