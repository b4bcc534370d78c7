// Looking at a folder before attaching it, and attaching and detaching a project's folders.
#include <sys/stat.h>

#include "app/projects/commands.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::projects {

namespace {
// Compared with the length of one call's list before a path is looked at, so 25 copies of the same
// folder are refused too.
constexpr size_t max_folders = 24;
}

ProjectFolderInfo inspect_project_folder(const std::string& path) {
    std::filesystem::path canonical = accept_folder(path);
    std::string text = canonical.string();
    // A POSIX path can hold arbitrary bytes, while this text goes into a JSON reply, which must be
    // Unicode.
    if (!unicode::is_valid_utf8(text)) throw Error("path contains invalid UTF-8 characters");
    struct stat st {};
    std::string git = (canonical / ".git").string();
    // A linked worktree or a submodule has a regular file named .git instead of a directory, so
    // both count. stat follows symbolic links.
    bool is_git = ::stat(git.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    // The name comes from the resolved path, so a link "link" to "r" is shown as "r".
    // bind_repository differs: it takes the name from the path as passed.
    return {project_title(canonical), std::move(text), is_git};
}

store::StoredProject bind_repository(const store::Store& store, const Author& author, std::string_view id,
                                     const std::string& path) {
    history::ChangeGuard group = store.begin_change(history::ChangeKind::manual, author);
    // The name as passed, so a symbolic link's own name titles the project.
    std::string name = project_title(std::filesystem::path(path));
    std::filesystem::path canonical = accept_folder(path);
    return store.add_repository(id, canonical, name);
}

store::StoredProject bind_repositories(const store::Store& store, const Author& author, std::string_view id,
                                       const std::vector<std::string>& paths) {
    history::ChangeGuard group = store.begin_change(history::ChangeKind::manual, author);
    if (paths.size() > max_folders) throw Error("К проекту можно подключить до 24 папок");
    std::vector<store::Store::FolderToAdd> folders;
    for (const std::string& path : paths) {
        std::string name = project_title(std::filesystem::path(path));
        // The whole list is checked before the store is called, so one bad path makes the call
        // throw with no folder attached.
        folders.push_back({accept_folder(path), std::move(name)});
    }
    return store.add_repositories(id, folders);
}

store::StoredProject detach_repository(const store::Store& store, const Author& author, std::string_view id,
                                       std::string_view folder_id) {
    history::ChangeGuard group = store.begin_change(history::ChangeKind::manual, author);
    // An unknown folder id is no error here: the project comes back with its folders as they were.
    return store.remove_repository(id, folder_id);
}

}  // namespace pellumbrax::app::projects
