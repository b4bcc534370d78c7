// The sync commands' exchanges with the account service, around the store's half of sync.
#include "app/account/sync.hpp"

#include <chrono>

#include "app/account/reply.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/reply.hpp"
#include "core/sync/request.hpp"
#include "platform/error/error.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app::account {
namespace {

// The body of GET "v1/sync/revision".
struct Revision {
    std::uint64_t cursor = 0;
};

constexpr auto json_describe(json::Tag<Revision>) {
    return json::record<Revision>("struct Revision", json::field("cursor", &Revision::cursor));
}

}  // namespace

std::uint64_t sync_projects(const Account& account, const store::Store& store, const http::Client& client) {
    const SyncAccess access = account.sync_access();
    const sync::SyncRequest request = sync::sync_request(store, access.scope);
    http::Request outgoing(http::Method::post, account.api_url("v1/sync"));
    outgoing.bearer(access.token).body(json::to_text(request), "application/json").timeout(std::chrono::seconds(28));
    http::Response reply;
    try {
        reply = client.send(outgoing);
    } catch (const std::exception&) {
        rethrow_with("Сервер синхронизации недоступен");
    }
    if (!reply.success()) {
        std::string code = "проверьте подключение";
        try {
            const nlohmann::json body = json::parse(reply.body);
            if (body.is_object())
                if (const auto it = body.find("error"); it != body.end() && it->is_string())
                    code = hide_tokens(it->get<std::string>());
        } catch (const std::exception&) {
            // Not JSON: a proxy's page, say.
        }
        throw Error("Синхронизация вернула HTTP " + http::status_text(reply.status) + ": " + code);
    }
    sync::SyncReply parsed;
    try {
        parsed = sync::read_reply(reply.body);
    } catch (const std::exception&) {
        rethrow_with("Некорректный ответ сервера синхронизации");
    }
    return sync::apply_sync(store, access.scope, request, std::move(parsed));
}

bool sync_pending(const Account& account, const store::Store& store, const http::Client& client) {
    const SyncAccess access = account.sync_access();
    http::Request outgoing(http::Method::get, account.api_url("v1/sync/revision"));
    outgoing.bearer(access.token).timeout(std::chrono::seconds(8));
    const http::Response reply = client.send(outgoing);
    if (reply.status == 401 || reply.status == 403) return false;
    const Revision revision = decode<Revision>(reply);
    // Not "greater": a service whose revision went back has something to tell too.
    return revision.cursor != sync::sync_revision(store, access.scope);
}

std::vector<sync::Conflict> list_conflicts(const Account& account, const store::Store& store,
                                           std::string_view project_id) {
    std::optional<SyncAccess> access;
    try {
        access = account.sync_access();
    } catch (const Error&) {
        return {};
    }
    return sync::conflicts(store, access->scope, project_id);
}

store::StoredProject resolve_conflict(const Account& account, const store::Store& store, std::string_view conflict_id,
                                      bool alternative) {
    const history::ChangeGuard group = store.begin_change(history::ChangeKind::manual, account.history_author());
    const SyncAccess access = account.sync_access();
    const std::string project_id = sync::resolve(store, access.scope, conflict_id, alternative);
    return store.get(project_id);
}

}  // namespace pellumbrax::app::account
