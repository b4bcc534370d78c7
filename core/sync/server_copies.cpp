// Server copies, received history entries and project ownership by sync scope.
#include "core/sync/server_copies.hpp"

#include "platform/json/record.hpp"

namespace pellumbrax::sync {

namespace {
constexpr std::string_view account_prefix = "account:";
}

std::optional<model::Project> remote_project(store::Connection& connection, std::string_view scope,
                                             std::string_view project_id) {
    store::Statement row = connection.prepare("SELECT value FROM remote_maps WHERE scope = ?1 AND id = ?2");
    row.bind(1, scope).bind(2, project_id);
    if (!row.step()) return std::nullopt;
    return json::from_text<model::Project>(row.column_text_view(0));
}

bool store_remote_operation(store::Connection& connection, std::string_view project_id,
                            const history::Operation& operation) {
    if (operation.cards.empty()) return false;
    store::Statement insert = connection.prepare(
        "INSERT OR REPLACE INTO project_history(project_id,op_id,value,pending) VALUES(?1,?2,?3,0)");
    insert.bind(1, project_id).bind(2, operation.id).bind(3, json::to_text(operation)).run();
    return true;
}

bool shared_to_scope(store::Connection& connection, std::string_view scope, std::string_view project_id) {
    if (!claims_projects(scope)) return false;
    store::Statement row = connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM project_link_accounts WHERE id = ?1 AND account = ?2)");
    row.bind(1, project_id).bind(2, scope.substr(account_prefix.size()));
    return row.step() && row.column_int64(0) != 0;
}

bool claims_projects(std::string_view scope) { return scope.starts_with(account_prefix); }

void claim_project(store::Connection& connection, std::string_view scope, std::string_view project_id) {
    store::Statement insert = connection.prepare("INSERT OR IGNORE INTO sync_project_owners(id, scope) VALUES(?1, ?2)");
    insert.bind(1, project_id).bind(2, scope).run();
}

}  // namespace pellumbrax::sync
