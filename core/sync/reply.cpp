// The application of a sync reply, event by event, inside one transaction.
#include "core/sync/reply.hpp"

#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/history/change_context.hpp"
#include "core/model/fingerprint.hpp"
#include "core/store/project_list.hpp"
#include "core/sync/server_copies.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::sync {

namespace {

using store::Connection;
using store::Statement;

// SQLite keeps integers as signed 64-bit values; a larger revision could not be stored as it is.
void check_storable(uint64_t revision) {
    if (revision > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw Error("Сервер вернул недопустимый номер изменения");
}

const Patch* patch_for(const SyncRequest& request, std::string_view project_id) {
    for (const Patch& patch : request.patches)
        if (patch.projectId == project_id) return &patch;
    return nullptr;
}

// An access word from the service concerns a local project only when the project is this
// scope's (or nobody's), or was shared through a link to this scope's account; otherwise a reply
// of one account could withdraw a project that another account holds.
bool access_applies(Connection& connection, std::string_view scope, std::string_view project_id) {
    return store::matches_sync_owner(connection, scope, project_id) || shared_to_scope(connection, scope, project_id);
}

void run(Connection& connection, const char* sql, std::string_view a) {
    Statement statement = connection.prepare(sql);
    statement.bind(1, a).run();
}

void run(Connection& connection, const char* sql, std::string_view a, std::string_view b) {
    Statement statement = connection.prepare(sql);
    statement.bind(1, a).bind(2, b).run();
}

// Removes from the entry made for an event the changes that merely return what this desktop sent:
// the same card the patch carried, from the same base, for a card its pending history touched.
void drop_echoes(history::Operation& operation, const Patch* patch) {
    if (!patch) return;
    std::erase_if(operation.cards, [&](const auto& item) {
        const auto& [id, change] = item;
        const auto sent = patch->delta.cards.find(id);
        if (sent == patch->delta.cards.end() || sent->second != change.after) return false;
        const auto base = patch->beforeCards.find(id);
        if (base == patch->beforeCards.end()) return false;
        const std::optional<std::string> before =
            change.before ? std::optional(model::fingerprint(*change.before)) : std::nullopt;
        if (base->second != before) return false;
        for (const history::Operation& sent_operation : patch->history)
            if (sent_operation.cards.contains(id)) return true;
        return false;
    });
}

struct Applied {
    uint64_t count = 0;
    std::set<std::string> touched;
    std::set<std::string> changed_by_history;
};

// Returns false when the event withdrew the project, so the rest of it does not apply.
bool apply_access(Connection& connection, std::string_view scope, const Event& event, Applied& applied) {
    if (!event.access) return true;
    const std::string& id = event.projectId;
    const bool revoked = *event.access == ProjectAccess::revoked;
    if (!access_applies(connection, scope, id)) {
        // What this scope kept of the project goes; the local project belongs to someone else.
        if (revoked) {
            run(connection, "DELETE FROM remote_maps WHERE scope=?1 AND id=?2", scope, id);
            run(connection, "DELETE FROM conflicts WHERE scope=?1 AND project_id=?2", scope, id);
        }
        return !revoked;
    }
    Statement upsert = connection.prepare(
        "INSERT INTO project_access(id,value) VALUES(?1,?2) "
        "ON CONFLICT(id) DO UPDATE SET value=excluded.value WHERE value<>excluded.value");
    upsert.bind(1, id).bind(2, json::Codec<ProjectAccess>::name_of(*event.access)).run();
    applied.count += static_cast<uint64_t>(connection.changes());
    if (!revoked) return true;
    run(connection, "DELETE FROM projects WHERE id=?1", id);
    run(connection, "DELETE FROM remote_maps WHERE scope=?1 AND id=?2", scope, id);
    run(connection, "DELETE FROM project_history WHERE project_id=?1", id);
    run(connection, "DELETE FROM conflicts WHERE scope=?1 AND project_id=?2", scope, id);
    run(connection, "DELETE FROM card_prompts WHERE project_id=?1", id);
    return false;
}

void apply_delta(Connection& connection, std::string_view scope, const SyncRequest& request, const Event& event) {
    if (event.delta.empty()) return;
    const std::optional<model::Project> base = remote_project(connection, scope, event.projectId);
    const model::Project result = event.delta.apply(event.projectId, base);
    if (!event.history) {
        // Named after the scope, revision and project, so the same event always makes the same entry.
        history::Stamp stamp = history::Stamp::create(history::ChangeKind::sync);
        stamp.id = model::fingerprint(std::tuple<std::string_view, uint64_t, std::string_view>(
            scope, event.revision, event.projectId));
        history::Operation operation = std::move(stamp).operation(base, result);
        drop_echoes(operation, patch_for(request, event.projectId));
        store_remote_operation(connection, event.projectId, operation);
    }
    Statement upsert = connection.prepare(
        "INSERT INTO remote_maps(scope, id, value) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(scope, id) DO UPDATE SET value = excluded.value");
    upsert.bind(1, scope).bind(2, event.projectId).bind(3, json::to_text(result)).run();
}

void apply_event(Connection& connection, std::string_view scope, const SyncRequest& request, const Event& event,
                 Applied& applied) {
    applied.touched.insert(event.projectId);
    if (!apply_access(connection, scope, event, applied)) return;
    apply_delta(connection, scope, request, event);
    if (event.history)
        for (const history::Operation& operation : *event.history)
            if (store_remote_operation(connection, event.projectId, operation))
                applied.changed_by_history.insert(event.projectId);
    for (const Conflict& conflict : event.conflicts) {
        Statement insert = connection.prepare(
            "INSERT OR IGNORE INTO conflicts(scope, id, project_id, value) VALUES(?1, ?2, ?3, ?4)");
        insert.bind(1, scope).bind(2, conflict.id).bind(3, conflict.projectId).bind(4, json::to_text(conflict)).run();
    }
    for (const std::string& id : event.resolved)
        run(connection, "DELETE FROM conflicts WHERE scope = ?1 AND id = ?2", scope, id);
}

// The local row of each touched project takes its server copy, unless the project was removed
// here, belongs to another scope or has no server copy.
void replace_local_projects(Connection& connection, std::string_view scope, Applied& applied) {
    for (const std::string& id : applied.touched) {
        Statement removed = connection.prepare("SELECT EXISTS(SELECT 1 FROM removed_projects WHERE id = ?1)");
        removed.bind(1, id);
        if (removed.step() && removed.column_int64(0) != 0) continue;
        if (!store::matches_sync_owner(connection, scope, id)) continue;
        const std::optional<model::Project> copy = remote_project(connection, scope, id);
        if (!copy) continue;
        if (claims_projects(scope)) claim_project(connection, scope, id);
        const bool changed = store::save_project(connection, *copy);
        if (changed || applied.changed_by_history.contains(id)) ++applied.count;
    }
}

}  // namespace

uint64_t apply_sync(const store::Store& store, std::string_view scope, const SyncRequest& request, SyncReply reply) {
    check_storable(request.cursor);
    check_storable(reply.cursor);
    for (const Event& event : reply.events) check_storable(event.revision);

    Connection connection = store.connection();
    store::Transaction transaction(connection, store::Begin::immediate);

    Applied applied;
    uint64_t last = request.cursor;
    for (const Event& event : reply.events) {
        if (event.revision <= last) throw Error("Сервер вернул неверный порядок изменений");
        last = event.revision;
        apply_event(connection, scope, request, event, applied);
    }
    if (reply.cursor != last) throw Error("Сервер вернул неполную историю изменений");

    // A patch the reply says nothing about was not taken in by the service: its entries stay
    // pending and the local edit stays, to be sent again.
    for (const Patch& patch : request.patches) {
        if (!applied.touched.contains(patch.projectId)) continue;
        for (const history::Operation& operation : patch.history)
            run(connection, "UPDATE project_history SET pending=0 WHERE project_id=?1 AND op_id=?2", patch.projectId,
                operation.id);
    }

    replace_local_projects(connection, scope, applied);

    Statement cursor = connection.prepare(
        "INSERT INTO sync_cursor(scope, revision) VALUES(?1, ?2) "
        "ON CONFLICT(scope) DO UPDATE SET revision = excluded.revision");
    cursor.bind(1, scope).bind(2, last).run();
    transaction.commit();
    return applied.count;
}

}  // namespace pellumbrax::sync
