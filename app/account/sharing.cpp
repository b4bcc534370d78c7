// Project links, link projects and shared-project chats against the account service.
#include "app/account/sharing.hpp"

#include <chrono>

#include "app/account/reply.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app::account {
namespace {

namespace lr = link_request;
using Json = nlohmann::json;

// A join code: exactly 22 characters of the URL-safe Base64 alphabet.
bool is_join_code(std::string_view code) {
    if (code.size() != 22) return false;
    for (const char c : code) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A path under the API base, as a relative reference.
std::string api_path(const Account& account, std::string_view path) { return account.api_url(path); }

struct Plan {
    http::Method method = http::Method::get;
    std::string path;
    std::optional<std::string> body;  // compact JSON, its keys in the order written
};

std::string shared_path(std::string_view id) { return "v1/shared-projects/" + crypto::uuid_canonical(id); }

// A JSON text whose keys stay in the order given (nlohmann::json would sort them).
std::string ordered_object(std::initializer_list<std::pair<const char*, const Json*>> members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
        if (out.size() > 1) out += ',';
        out += json::dump(Json(key)) + ":" + json::dump(*value);
    }
    return out + "}";
}

// Sends and reads a reply of the service: null for 204, else `decode`.
Json exchange(const http::Client& client, http::Request& request, bool* no_content = nullptr) {
    const http::Response reply = client.send(request);
    if (no_content) *no_content = reply.status == 204;
    if (reply.status == 204) return nullptr;
    return decode<Json>(reply);
}

// Whether a code would take the share address "p/<code>" off its own path segment: a separator
// or the start of a query or fragment, or a dot segment (also percent-encoded) that climbs out.
bool leaves_share_path(std::string_view code) {
    if (code.find_first_of("/\\?#") != std::string_view::npos) return true;
    std::string dots;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '%' && i + 2 < code.size() && code[i + 1] == '2' && (code[i + 2] == 'e' || code[i + 2] == 'E')) {
            dots += '.';
            i += 2;
        } else {
            dots += code[i];
        }
    }
    return dots == "." || dots == "..";
}

}  // namespace

Json project_link_request(const Account& account, const store::Store& store, const http::Client& client,
                          const ProjectLinkRequest& request) {
    const std::optional<std::string> token = account.token();
    if (!token) throw Error("UNAUTHENTICATED");
    Plan plan = std::visit(
        [&](const auto& r) -> Plan {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, lr::List>) {
                return {http::Method::get, "v1/shared-projects", std::nullopt};
            } else if constexpr (std::is_same_v<R, lr::Create>) {
                if (store.get(r.projectId).access != store::ProjectAccess::owner) throw Error("SHARE_READ_ONLY");
                const Json can_edit = r.canEdit;
                const Json project_id = r.projectId;
                return {http::Method::post, "v1/project-links",
                        ordered_object({{"canEdit", &can_edit}, {"projectId", &project_id}, {"scheme", &r.scheme}})};
            } else if constexpr (std::is_same_v<R, lr::Join>) {
                if (!is_join_code(r.code)) throw Error("INVALID_FORM");
                return {http::Method::post, "v1/project-links/" + r.code + "/join", "{}"};
            } else if constexpr (std::is_same_v<R, lr::Get>) {
                return {http::Method::get, shared_path(r.id), std::nullopt};
            } else if constexpr (std::is_same_v<R, lr::Update>) {
                const std::string path = shared_path(r.id);
                const Json version = r.version;
                return {http::Method::put, path, ordered_object({{"scheme", &r.scheme}, {"version", &version}})};
            } else {
                return {http::Method::delete_, shared_path(r.id), std::nullopt};
            }
        },
        request);
    http::Request outgoing(plan.method, api_path(account, plan.path));
    outgoing.bearer(*token).timeout(std::chrono::seconds(30));
    if (plan.body) outgoing.body(std::move(*plan.body), "application/json");
    bool no_content = false;
    Json reply = exchange(client, outgoing, &no_content);
    if (std::holds_alternative<lr::Create>(request) && !no_content) {
        // The share address is ours to make, from the code the service gave. Any text is a code,
        // but not one that would lead the address off its path ("../", "?").
        const auto code = reply.is_object() ? reply.find("code") : reply.end();
        if (!reply.is_object() || code == reply.end() || !code->is_string() ||
            leaves_share_path(code->get_ref<const std::string&>()))
            throw Error("INVALID_FORM");
        reply["url"] = url::Url::parse(account.web_base()).join("p/" + code->get<std::string>()).text();
    }
    return reply;
}

store::StoredProject apply_link_project(const Account& account, const store::Store& store,
                                        const model::Project& project, store::ProjectAccess access,
                                        const std::optional<model::Project>& expected) {
    using store::ProjectAccess;
    const std::optional<std::string> account_id = account.account_id();
    if (!account_id) throw Error("UNAUTHENTICATED");
    const std::string& id = project.projectId;
    if (!store.can_open_link_project(id, *account_id)) throw Error("SHARE_READ_ONLY");
    std::optional<store::StoredProject> current;
    try {
        current = store.get(id);
    } catch (const std::exception&) {
        // Absent or unreadable: there is no local copy to compare against.
    }
    const Json have = current ? json::to_value(current->project) : Json(nullptr);
    const Json want = expected ? json::to_value(*expected) : Json(nullptr);
    if (have != want) throw Error("SHARE_VERSION_CONFLICT");
    const bool link = id.starts_with("link-");
    if (link && (access == ProjectAccess::edit || access == ProjectAccess::view)) {
        // stored with that access below
    } else if (access != ProjectAccess::owner) {
        throw Error("SHARE_READ_ONLY");
    } else if (current && current->access != ProjectAccess::owner) {
        throw Error("SHARE_READ_ONLY");
    }
    return store.save_link_project(project, access, *account_id);
}

Json project_chat_request(const Account& account, const http::Client& client, const Json& request,
                          std::string request_text) {
    const Session session = account.session();
    const std::optional<Profile>& profile = session.profile;
    if (!profile) throw Error("UNAUTHENTICATED");
    const auto speaker = request.is_object() ? request.find("accountId") : request.end();
    if (!request.is_object() || speaker == request.end() || !speaker->is_string() ||
        speaker->get_ref<const std::string&>() != profile->id)
        throw Error("FORBIDDEN");
    const std::optional<std::string>& token = session.token;
    if (!token) throw Error("UNAUTHENTICATED");
    http::Request outgoing(http::Method::post, api_path(account, "v1/project-chats"));
    // Sent as the interface wrote it: a generic value would have sorted its keys.
    outgoing.bearer(*token).timeout(std::chrono::seconds(15)).body(std::move(request_text), "application/json");
    return exchange(client, outgoing);
}

}  // namespace pellumbrax::app::account
