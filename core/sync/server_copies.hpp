// Row functions of synchronisation, run on the caller's connection and transaction: the last
// server copy of a project per sync scope, history entries received from the service, and which
// sync scope a project belongs to.
#pragma once

#include <optional>
#include <string_view>

#include "core/history/operation.hpp"
#include "core/model/records.hpp"
#include "core/store/sqlite.hpp"

namespace pellumbrax::sync {

// The last version of the project the service sent for this scope; none when there is none.
// Read as plain JSON, without the document rules.
std::optional<model::Project> remote_project(store::Connection& connection, std::string_view scope,
                                             std::string_view project_id);

// Writes an entry received from the service as acknowledged, as the newest of the project's
// history; an entry without card changes writes nothing. True when written.
bool store_remote_operation(store::Connection& connection, std::string_view project_id,
                            const history::Operation& operation);

// True when a scope of the form "account:<id>" names the account a link project is bound to.
bool shared_to_scope(store::Connection& connection, std::string_view scope, std::string_view project_id);

// Only account scopes claim the projects they send or receive.
bool claims_projects(std::string_view scope);

// Makes the scope the project's owner unless some scope owns it already.
void claim_project(store::Connection& connection, std::string_view scope, std::string_view project_id);

}  // namespace pellumbrax::sync
