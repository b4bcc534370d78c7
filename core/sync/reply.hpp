// Applying the service's reply to a sync request: server copies, access, history, conflicts,
// acknowledgements, local projects and the scope's new cursor, all in one transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/store/store.hpp"
#include "core/sync/records.hpp"

namespace pellumbrax::sync {

// Applies `reply` to the request that was sent for `scope`. Returns the number of access rows
// that changed plus the number of local projects replaced by, or given history from, the
// service. Throws Error and stores nothing when the reply is out of order, incomplete or does
// not apply; the cursor then stays where it was.
uint64_t apply_sync(const store::Store& store, std::string_view scope, const SyncRequest& request, SyncReply reply);

}  // namespace pellumbrax::sync
