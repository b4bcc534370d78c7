// Listing and resolving conflicts.
#include "core/sync/conflicts.hpp"

#include <optional>

#include "core/store/project_list.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::sync {

// A stored value that cannot be read makes the whole call throw; no partial list is returned.
std::vector<Conflict> conflicts(const store::Store& store, std::string_view scope, std::string_view project_id) {
    store::Connection connection = store.connection();
    store::Statement rows = connection.prepare(
        "SELECT value FROM conflicts WHERE scope = ?1 AND project_id = ?2 AND resolved = 0 ORDER BY id");
    rows.bind(1, scope).bind(2, project_id);
    std::vector<Conflict> open;
    while (rows.step()) open.push_back(read_conflict(rows.column_text_view(0)));
    return open;
}

std::string resolve(const store::Store& store, std::string_view scope, std::string_view conflict_id, bool alternative) {
    store::Connection connection = store.connection();
    // The write lock is taken before the first read, so no other writer can resolve the same
    // conflict between the check and the update. A throw further down skips the commit, leaving
    // both the project and the conflict as they were.
    store::Transaction transaction(connection, store::Begin::immediate);

    std::optional<Conflict> conflict;
    {
        store::Statement row =
            connection.prepare("SELECT value FROM conflicts WHERE scope = ?1 AND id = ?2 AND resolved = 0");
        row.bind(1, scope).bind(2, conflict_id);
        // An unknown id, an id from another scope and a conflict already resolved all end here.
        if (!row.step()) throw Error("Версия уже выбрана");
        conflict = read_conflict(row.column_text_view(0));
    }
    const std::string& project_id = conflict->projectId;
    // Ownership is checked for both choices, view-only access just for the alternative, because
    // keeping the local version does not write to the project.
    if (!store::matches_sync_owner(connection, scope, project_id)) throw Error("Проект связан с другим аккаунтом");

    if (alternative) {
        if (store::read_only(store::project_access(connection, project_id)))
            throw Error("У вас есть доступ только для просмотра");
        const std::optional<store::StoredProject> previous = store::read_project(connection, project_id);
        const model::Project* before = previous ? &previous->project : nullptr;
        const model::Project next = conflict->alternative.apply(project_id, before);
        // When the alternative equals what is stored, nothing is saved and no history entry is
        // made, but the conflict is still marked below.
        if (store::save_project(connection, next)) {
            // The entry is built from the project as read back after saving, not from the value
            // passed in.
            const std::optional<store::StoredProject> written = store::read_project(connection, project_id);
            if (!written) throw Error("Проект не найден");
            store.record_edit(connection, before, nullptr, written->project, history::ChangeKind::manual);
        }
    }

    // The row is flagged rather than deleted, because its id still has to go out in later requests
    // until the service confirms it.
    store::Statement mark = connection.prepare("UPDATE conflicts SET resolved = 1 WHERE scope = ?1 AND id = ?2");
    mark.bind(1, scope).bind(2, conflict_id).run();
    transaction.commit();
    return project_id;
}

}  // namespace pellumbrax::sync
