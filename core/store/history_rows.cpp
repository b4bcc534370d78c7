// The store's side of the change history: recording a write under the current stamp and merging
// it into the entry of its change group, the local edit times, and reading entries back.
#include "core/store/history_rows.hpp"

#include <algorithm>

#include "core/store/store.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::store {

void record_local_edit(Connection& connection, std::string_view project_id) {
    // The larger of now and one past the latest time of any project, in one statement.
    Statement upsert = connection.prepare(
        "INSERT INTO local_project_edits(project_id, edited_at) "
        "SELECT ?1, MAX(?2, COALESCE((SELECT MAX(edited_at) FROM local_project_edits), 0) + 1) WHERE true "
        "ON CONFLICT(project_id) DO UPDATE SET edited_at=excluded.edited_at");
    upsert.bind(1, project_id).bind(2, history::now_millis()).run();
}

std::optional<history::Operation> load_operation(Connection& connection, std::string_view project_id,
                                                 std::string_view operation_id) {
    Statement row = connection.prepare("SELECT value FROM project_history WHERE project_id=?1 AND op_id=?2");
    row.bind(1, project_id).bind(2, operation_id);
    if (!row.step()) return std::nullopt;
    return json::from_text<history::Operation>(row.column_text_view(0));
}

void write_operation(Connection& connection, std::string_view project_id, const history::Operation& operation) {
    if (operation.cards.empty()) {
        Statement remove = connection.prepare("DELETE FROM project_history WHERE project_id=?1 AND op_id=?2");
        remove.bind(1, project_id).bind(2, operation.id).run();
        return;
    }
    Statement upsert = connection.prepare(
        "INSERT INTO project_history(project_id, op_id, value, pending) VALUES(?1, ?2, ?3, 1) "
        "ON CONFLICT(project_id, op_id) DO UPDATE SET value=excluded.value, pending=1");
    upsert.bind(1, project_id).bind(2, operation.id).bind(3, json::to_text(operation)).run();
}

void Store::record_edit(Connection& connection, const model::Project* previous, const model::Project* baseline,
                        const model::Project& project, history::ChangeKind kind) const {
    const model::Project* before = previous ? previous : baseline;
    history::Stamp stamp = changes_.stamp(kind);
    record_step(connection, project, kind, std::move(stamp),
                history::card_changes(before ? &before->cards : nullptr, project.cards),
                before ? std::optional<bool>(*before == project) : std::nullopt);
}

void Store::record_step(Connection& connection, const model::Project& project, history::ChangeKind kind,
                        history::Stamp stamp, std::map<std::string, history::CardChange> cards,
                        std::optional<bool> same) const {
    history::Operation operation = std::move(stamp).operation(std::move(cards));

    if (!same || kind == history::ChangeKind::import || !*same) record_local_edit(connection, project.projectId);
    if (operation.cards.empty()) return;

    if (std::optional<history::Operation> stored = load_operation(connection, project.projectId, operation.id)) {
        history::merge_into(*stored, std::move(operation));
        operation = *std::move(stored);
    }
    history::drop_unchanged(operation);
    write_operation(connection, project.projectId, operation);
}

std::vector<history::HistoryItem> Store::history(std::string_view project_id, std::optional<std::string_view> card_id) const {
    Connection connection = this->connection();
    Statement exists = connection.prepare("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)");
    exists.bind(1, project_id);
    if (!exists.step() || exists.column_int64(0) == 0) throw Error("Проект не найден");

    std::vector<history::HistoryItem> items;
    Statement rows = connection.prepare("SELECT value FROM project_history WHERE project_id=?1 ORDER BY seq DESC");
    rows.bind(1, project_id);
    while (rows.step()) {
        history::OperationOutline outline = json::from_text<history::OperationOutline>(rows.column_text_view(0));
        if (card_id && !std::binary_search(outline.cards.ids.begin(), outline.cards.ids.end(), *card_id)) continue;
        items.push_back({std::move(outline.id), outline.kind, outline.at, std::move(outline.author),
                         std::move(outline.cards.ids)});
    }
    return items;
}

history::Operation Store::history_operation(std::string_view project_id, std::string_view operation_id) const {
    Connection connection = this->connection();
    std::optional<history::Operation> operation = load_operation(connection, project_id, operation_id);
    if (!operation) throw Error("Изменение не найдено");
    return *std::move(operation);
}

}  // namespace pellumbrax::store
