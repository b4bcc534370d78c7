// Synchronising the signed-in account's projects with the account service: one exchange of a
// sync request and reply, the cheap check for changes not applied yet, and the conflicts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/account/account.hpp"
#include "core/store/store.hpp"
#include "core/sync/records.hpp"
#include "platform/http/client.hpp"

namespace pellumbrax::app::account {

// Sends the scope's request to "v1/sync" and applies the reply; the number of projects it
// changed. Nothing of a failed reply is stored. The caller holds the write lock.
std::uint64_t sync_projects(const Account& account, const store::Store& store, const http::Client& client);

// Whether the service's revision differs from the one last applied here; false for a refused
// token (the profile refresh deals with that).
bool sync_pending(const Account& account, const store::Store& store, const http::Client& client);

// The project's open conflicts; none while signed out.
std::vector<sync::Conflict> list_conflicts(const Account& account, const store::Store& store,
                                           std::string_view project_id);

// Settles one conflict (taking its other version or keeping the local one) as one history entry
// of the signed-in user, and answers the project. The caller holds the write lock.
store::StoredProject resolve_conflict(const Account& account, const store::Store& store, std::string_view conflict_id,
                                      bool alternative);

}  // namespace pellumbrax::app::account
