// Row functions of the change history, run on the caller's connection and transaction.
#pragma once

#include <optional>
#include <string_view>

#include "core/history/operation.hpp"
#include "core/store/sqlite.hpp"

namespace pellumbrax::store {

// Stamps the project's local edit time: now, but always above every time stored for any project,
// so edit times rise strictly from one recorded write to the next.
void record_local_edit(Connection& connection, std::string_view project_id);

// The stored entry of that project and operation id, none without a row.
std::optional<history::Operation> load_operation(Connection& connection, std::string_view project_id,
                                                 std::string_view operation_id);

// Writes the entry pending (a new row, or the same row with its place kept); an entry without
// card changes deletes the row instead.
void write_operation(Connection& connection, std::string_view project_id, const history::Operation& operation);

}  // namespace pellumbrax::store
