// Projects in the store: reading with the access check, saving the map with its stale set and a
// remembered prompt, and importing over a stored version; each write recorded in the history in
// the same transaction.
#include <utility>

#include "core/store/store.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::store {
namespace {

constexpr const char* not_found = "Проект не найден";
constexpr const char* view_only = "У вас есть доступ только для просмотра";

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return unicode::to_utf8_lossy(path->native());
}

std::string stale_text(const std::set<std::string>& stale) {
    return json::to_text(std::vector<std::string>(stale.begin(), stale.end()));
}

}  // namespace

StoredProject Store::get(std::string_view id) const {
    std::optional<StoredProject> stored;
    {
        Connection connection = this->connection();
        stored = read_project(connection, id);
    }
    if (!stored) throw Error(not_found);
    if (rules_.relocate_saved_links) rules_.relocate_saved_links(stored->project);
    return *std::move(stored);
}

std::optional<StoredProject> Store::get_openable(std::string_view id,
                                                std::optional<std::string_view> account) const {
    std::optional<StoredProject> stored;
    {
        Connection connection = this->connection();
        if (!link_project_openable(connection, id, account)) return std::nullopt;
        stored = read_project(connection, id);
    }
    if (!stored) throw Error(not_found);
    if (rules_.relocate_saved_links) rules_.relocate_saved_links(stored->project);
    return stored;
}

StoredProject Store::writable(std::string_view id) const {
    StoredProject stored = get(id);
    if (read_only(stored.access)) throw Error(view_only);
    return stored;
}

void Store::save_with_baseline(const StoredProject& stored, const std::optional<PromptToSave>& prompt,
                               const model::Project* baseline) const {
    if (rules_.validate) rules_.validate(stored.project);
    Connection connection = this->connection();
    Transaction transaction(connection, Begin::immediate);
    write(connection, stored, prompt, baseline);
    transaction.commit();
}

StoredProject Store::update(std::string_view id, const Change& change, bool writable_first) const {
    Connection connection = this->connection();
    Transaction transaction(connection, Begin::immediate);
    std::optional<StoredProject> stored = read_project(connection, id);
    if (!stored) throw Error(not_found);
    if (writable_first && read_only(stored->access)) throw Error(view_only);
    if (rules_.relocate_saved_links) rules_.relocate_saved_links(stored->project);
    if (!change(*stored)) return *std::move(stored);
    if (rules_.validate) rules_.validate(stored->project);
    write(connection, *stored, std::nullopt, nullptr);
    transaction.commit();
    return *std::move(stored);
}

void Store::write(Connection& connection, const StoredProject& stored, const std::optional<PromptToSave>& prompt,
                  const model::Project* baseline) const {
    const model::Project& project = stored.project;
    if (read_only(project_access(connection, project.projectId))) throw Error(view_only);
    const std::optional<StoredProject> previous = read_project(connection, project.projectId);
    const bool changed = save_project(connection, project);

    // Written on every save, also when the set is the same.
    Statement stale = connection.prepare("UPDATE projects SET stale=?1 WHERE id=?2");
    stale.bind(1, stale_text(stored.stale)).bind(2, project.projectId).run();

    if (prompt) {
        if (!project.card(prompt->cardId)) throw Error("Карточка не найдена");
        Statement insert = connection.prepare("INSERT INTO card_prompts(project_id, card_id, kind, text) VALUES(?1, ?2, ?3, ?4)");
        insert.bind(1, project.projectId).bind(2, prompt->cardId).bind(3, prompt_kind_word(prompt->kind)).bind(4, prompt->text).run();
    }

    if (prompt || changed || (previous && previous->stale != stored.stale))
        record_edit(connection, previous ? &previous->project : nullptr, baseline, project,
                    history::ChangeKind::manual);
}

StoredProject Store::import_with_baseline(model::Project project, const std::optional<std::filesystem::path>& import_path,
                                          const std::optional<std::filesystem::path>& repository,
                                          const model::Project* baseline) const {
    if (rules_.validate) rules_.validate(project);
    project.seed_dependency_hashes();
    const std::string id = project.projectId;
    {
        Connection connection = this->connection();
        Transaction transaction(connection, Begin::immediate);
        if (read_only(project_access(connection, id))) throw Error(view_only);
        const std::optional<StoredProject> previous = read_project(connection, id);
        if (previous && rules_.merge_import) project = rules_.merge_import(std::move(project), previous->project);
        bool changed = save_project(connection, project);

        Statement tombstone = connection.prepare("DELETE FROM removed_projects WHERE id=?1");
        tombstone.bind(1, id).run();

        if (import_path || repository) {
            // A given path replaces the stored one, an absent one keeps it; the row is touched
            // only when a value actually differs.
            Statement paths = connection.prepare(
                "UPDATE projects SET import_path=COALESCE(?2, import_path), repository=COALESCE(?3, repository) "
                "WHERE id=?1 AND (import_path IS NOT COALESCE(?2, import_path) OR repository IS NOT COALESCE(?3, repository))");
            paths.bind(1, id).bind(2, path_text(import_path)).bind(3, path_text(repository)).run();
            if (connection.changes() > 0) changed = true;
        }

        if (changed) {
            const std::optional<StoredProject> written = read_project(connection, id);
            if (!written) throw Error(not_found);
            record_edit(connection, previous ? &previous->project : nullptr, baseline, written->project,
                        baseline ? history::ChangeKind::manual : history::ChangeKind::import);
        }
        transaction.commit();
    }
    return get(id);
}

}  // namespace pellumbrax::store
