// Folders of a project: attaching and detaching them, the remembered repository, turning a
// source's folder id back into a directory, and the route.
#include <algorithm>
#include <set>

#include "core/model/fingerprint.hpp"
#include "core/store/store.hpp"
#include "platform/error/error.hpp"
#include "platform/os/folder.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::store {
namespace {

namespace fs = std::filesystem;

constexpr const char* not_found = "Проект не найден";
constexpr const char* view_only = "У вас есть доступ только для просмотра";
// The repository counts: a project holds at most this many folders in all.
constexpr size_t max_folders = 24;

struct Resolved {
    std::string path;  // the canonical path as text
    const std::string* name;
};

// The canonical directory, taken from an opened handle so that links are resolved by the kernel.
std::string canonical_directory(const fs::path& path) {
    try {
        return unicode::to_utf8_lossy(os::Folder::open(path.string()).real_path());
    } catch (const os::FileError& e) {
        if (e.kind() == os::FileError::Kind::not_directory) throw Error("Укажите папку репозитория");
        rethrow_with("Папка репозитория недоступна");
    }
}

StoredProject read_writable(Connection& connection, std::string_view id) {
    std::optional<StoredProject> stored = read_project(connection, id);
    if (!stored) throw Error(not_found);
    if (read_only(stored->access)) throw Error(view_only);
    return *std::move(stored);
}

}  // namespace

std::string folder_id(std::string_view path_text) { return "folder-" + model::digest(path_text).substr(0, 24); }

StoredProject Store::add_repositories(std::string_view id, const std::vector<FolderToAdd>& folders) const {
    std::vector<Resolved> resolved;
    for (const FolderToAdd& folder : folders) resolved.push_back({canonical_directory(folder.path), &folder.name});

    Connection connection = this->connection();
    Transaction transaction(connection, Begin::immediate);
    const StoredProject before = read_writable(connection, id);

    std::set<fs::path> paths;
    for (const ProjectFolder& folder : before.folders) paths.insert(fs::path(folder.path));

    std::optional<std::string> remembered;
    {
        Statement row = connection.prepare("SELECT path FROM project_folders WHERE project_id=?1 AND id='primary'");
        row.bind(1, id);
        if (row.step()) remembered = row.column_text(0);
    }

    bool changed = false;
    for (const Resolved& entry : resolved) {
        const bool had_none = paths.empty();
        if (!paths.insert(fs::path(entry.path)).second) continue;
        if (paths.size() > max_folders) throw Error("К проекту можно подключить до 24 папок");
        changed = true;
        if (had_none && !remembered && before.project.is_empty_map()) {
            model::Project renamed = before.project;
            renamed.rename(*entry.name);
            if (rules_.validate) rules_.validate(renamed);
            save_project(connection, renamed);
            Statement repository = connection.prepare("UPDATE projects SET repository=?1 WHERE id=?2");
            repository.bind(1, entry.path).bind(2, id).run();
        } else if (remembered && fs::path(*remembered) == fs::path(entry.path)) {
            Statement repository = connection.prepare("UPDATE projects SET repository=?1 WHERE id=?2");
            repository.bind(1, entry.path).bind(2, id).run();
            Statement forget = connection.prepare("DELETE FROM project_folders WHERE project_id=?1 AND id=?2");
            forget.bind(1, id).bind(2, "primary").run();
            remembered.reset();  // it serves once
        } else {
            Statement insert = connection.prepare("INSERT INTO project_folders(project_id, id, path) VALUES(?1, ?2, ?3)");
            insert.bind(1, id).bind(2, folder_id(entry.path)).bind(3, entry.path).run();
        }
    }

    std::optional<StoredProject> after = read_project(connection, id);
    if (!after) throw Error(not_found);
    if (changed) record_edit(connection, &before.project, nullptr, after->project, history::ChangeKind::manual);
    transaction.commit();
    return *std::move(after);
}

StoredProject Store::remove_repository(std::string_view id, std::string_view folder_id) const {
    Connection connection = this->connection();
    Transaction transaction(connection, Begin::immediate);
    StoredProject before = read_writable(connection, id);
    const auto folder = std::find_if(before.folders.begin(), before.folders.end(),
                                     [&](const ProjectFolder& f) { return f.id == folder_id; });
    if (folder == before.folders.end()) return before;

    if (folder->id != "primary") {
        Statement remove = connection.prepare("DELETE FROM project_folders WHERE project_id=?1 AND id=?2");
        remove.bind(1, id).bind(2, folder->id).run();
    } else if (before.repository) {
        // A repository detached earlier is forgotten in favour of this one.
        Statement remember = connection.prepare(
            "INSERT INTO project_folders(project_id, id, path) VALUES(?1, 'primary', ?2) "
            "ON CONFLICT(project_id, id) DO UPDATE SET path=excluded.path");
        remember.bind(1, id).bind(2, *before.repository).run();
        Statement clear = connection.prepare("UPDATE projects SET repository=NULL WHERE id=?1");
        clear.bind(1, id).run();
    }

    std::optional<StoredProject> after = read_project(connection, id);
    if (!after) throw Error(not_found);
    record_edit(connection, &before.project, nullptr, after->project, history::ChangeKind::manual);
    transaction.commit();
    return *std::move(after);
}

void Store::set_route(std::string_view id, const std::vector<std::string>& route) const {
    Connection connection = this->connection();
    Statement update = connection.prepare("UPDATE projects SET route = ?1 WHERE id = ?2");
    update.bind(1, json::to_text(route)).bind(2, id).run();
}

std::optional<std::filesystem::path> StoredProject::source_root(std::optional<std::string_view> folder) const {
    if (!folder || *folder == "primary") {
        if (!repository) return std::nullopt;
        return std::filesystem::path(*repository);
    }
    for (const ProjectFolder& f : folders)
        if (f.id == *folder) return std::filesystem::path(f.path);
    return std::nullopt;
}

sources::SourceCache StoredProject::source_cache() const {
    std::vector<sources::SourceFolder> list;
    for (const ProjectFolder& f : folders) list.push_back({f.id, std::filesystem::path(f.path)});
    std::optional<std::filesystem::path> root;
    if (repository) root = std::filesystem::path(*repository);
    return sources::SourceCache::with_folders(std::move(root), list);
}

}  // namespace pellumbrax::store
