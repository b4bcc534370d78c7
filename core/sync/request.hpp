// Building the request of one exchange with the account service: the scope's cursor and a patch
// for every project that has something to tell the service.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/store/store.hpp"
#include "core/sync/records.hpp"

namespace pellumbrax::sync {

// The last service revision applied for the scope; 0 when none was.
uint64_t sync_revision(const store::Store& store, std::string_view scope);

// One patch per project of this scope (or of none) with changes, resolved conflicts or pending
// history, in ascending project id. Link projects and read-only projects are never sent. An
// account scope claims each project it sends. Nothing else changes.
SyncRequest sync_request(const store::Store& store, std::string_view scope);

}  // namespace pellumbrax::sync
