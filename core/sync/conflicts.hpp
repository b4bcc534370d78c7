// The conflicts the service reported, per sync scope: listing a project's open ones and resolving
// one at the user's choice. A resolved conflict is reported in the following requests until a
// reply confirms it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.hpp"
#include "core/sync/records.hpp"

namespace pellumbrax::sync {

// The project's open conflicts in this scope, in ascending id.
std::vector<Conflict> conflicts(const store::Store& store, std::string_view scope, std::string_view project_id);

// Marks an open conflict resolved; with `alternative` the project first takes the conflict's
// other version, recorded as one history entry. Returns the conflict's project id.
// "Версия уже выбрана" when there is no open conflict of that id in this scope.
std::string resolve(const store::Store& store, std::string_view scope, std::string_view conflict_id, bool alternative);

}  // namespace pellumbrax::sync
