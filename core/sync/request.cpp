// The sync request: candidates, their patches against the last server copy, and the claims.
#include "core/sync/request.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/sync/server_copies.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::sync {

namespace {

std::vector<std::string> resolved_conflicts(store::Connection& connection, std::string_view scope,
                                            std::string_view project_id) {
    store::Statement rows = connection.prepare(
        "SELECT id FROM conflicts WHERE scope = ?1 AND project_id = ?2 AND resolved = 1 ORDER BY id");
    rows.bind(1, scope).bind(2, project_id);
    std::vector<std::string> ids;
    while (rows.step()) ids.push_back(rows.column_text(0));
    return ids;
}

std::vector<history::Operation> pending_history(store::Connection& connection, std::string_view project_id) {
    store::Statement rows =
        connection.prepare("SELECT value FROM project_history WHERE project_id=?1 AND pending=1 ORDER BY seq");
    rows.bind(1, project_id);
    std::vector<history::Operation> operations;
    while (rows.step()) operations.push_back(json::from_text<history::Operation>(rows.column_text_view(0)));
    return operations;
}

}  // namespace

uint64_t sync_revision(const store::Store& store, std::string_view scope) {
    store::Connection connection = store.connection();
    store::Statement row = connection.prepare("SELECT revision FROM sync_cursor WHERE scope = ?1");
    row.bind(1, scope);
    if (!row.step()) return 0;
    const int64_t revision = row.column_int64(0);
    // Only apply_sync writes it, and never a negative number; anything else is a damaged row.
    if (revision < 0) throw Error("invalid stored sync revision: " + std::to_string(revision));
    return static_cast<uint64_t>(revision);
}

SyncRequest sync_request(const store::Store& store, std::string_view scope) {
    SyncRequest request;
    request.cursor = sync_revision(store, scope);

    store::Connection connection = store.connection();
    store::Transaction transaction(connection, store::Begin::immediate);

    // Every candidate is read before the first claim is written. A project whose stored text is
    // its server copy's, with no resolved conflict and no pending history, has nothing to send:
    // it is passed over in the query, so an unchanged shelf costs a read, not a parse per project.
    std::vector<std::string> values;
    {
        store::Statement rows = connection.prepare(
            "SELECT p.value FROM projects p "
            "LEFT JOIN remote_maps r ON r.scope = ?1 AND r.id = p.id "
            "WHERE NOT EXISTS(SELECT 1 FROM sync_project_owners o WHERE o.id = p.id AND o.scope <> ?1) "
            "AND NOT EXISTS(SELECT 1 FROM project_link_accounts l WHERE l.id = p.id) "
            "AND (r.value IS NULL OR r.value <> p.value "
            "OR EXISTS(SELECT 1 FROM project_history h WHERE h.project_id = p.id AND h.pending = 1) "
            "OR EXISTS(SELECT 1 FROM conflicts c WHERE c.scope = ?1 AND c.project_id = p.id AND c.resolved = 1)) "
            "ORDER BY p.id");
        rows.bind(1, scope);
        while (rows.step()) values.push_back(rows.column_text(0));
    }

    for (const std::string& value : values) {
        const model::Project project = json::from_text<model::Project>(value);
        const std::optional<model::Project> base = remote_project(connection, scope, project.projectId);
        std::vector<std::string> resolves = resolved_conflicts(connection, scope, project.projectId);
        if (store::read_only(store::project_access(connection, project.projectId))) continue;

        Patch patch = Patch::create(base ? &*base : nullptr, project, std::move(resolves), request.cursor);
        patch.history = pending_history(connection, project.projectId);
        if (patch.delta.empty() && patch.resolves.empty() && patch.history.empty()) continue;

        if (claims_projects(scope)) claim_project(connection, scope, project.projectId);
        request.patches.push_back(std::move(patch));
    }
    transaction.commit();
    return request;
}

}  // namespace pellumbrax::sync
