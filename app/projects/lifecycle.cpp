// Bringing projects into being and ending them: create_project, open_demo, rename_project,
// remove_project.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/projects/commands.hpp"
#include "platform/error/error.hpp"
#include "platform/os/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::projects {

namespace {

// The project is already stored: failing to remember it must not make the caller believe it was
// not created, or a retry would store a second one.
void remember(const SetLastProject& set_last_project, std::string_view id) {
    // Callers may pass nullptr, and calling an empty std::function would throw
    // std::bad_function_call.
    if (!set_last_project) return;
    try {
        set_last_project(id);
    } catch (const Error&) {
    }
}

}  // namespace

// An empty, relative or missing path and a path to a plain file all give the first message. The
// second is for a directory that stat accepted but realpath could not resolve.
std::filesystem::path accept_folder(const std::string& path) {
    struct stat st {};
    // A NUL would end the path early for the system: "/etc\0/../x" must not mean "/etc".
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        throw Error("Выберите папку проекта");
    // realpath needs room for PATH_MAX bytes when it is given a buffer.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        // Saved at once, since later library calls may overwrite errno.
        int code = errno;
        try {
            // Thrown and caught on the spot so that rethrow_with has a current exception to work
            // on.
            throw Error(os::system_message(code));
        } catch (...) {
            rethrow_with("Папка проекта недоступна");
        }
    }
    return std::filesystem::path(resolved);
}

store::StoredProject create_project(const store::Store& store, CreateArgs args, const SetLastProject& set_last_project) {
    std::optional<std::filesystem::path> folder;
    // The folder is checked before the title, so with both wrong the folder's message is the one
    // shown.
    if (args.path) folder = accept_folder(*args.path);

    std::optional<std::string> title = args.title ? nonempty(std::move(*args.title)) : std::nullopt;
    // A title of "  " counts as absent: with /x/orders-api the project is called "orders-api".
    // With neither title nor folder, new_project_map receives none.
    if (!title && folder) title = project_title(folder);
    model::Project map = new_project_map(std::move(title), args.english);

    store::StoredProject stored;
    if (!args.edit) {
        stored = store.import(std::move(map), std::nullopt, folder);
    } else {
        diagram::DiagramEdit open_canvas;
        open_canvas.openCanvas = true;
        std::move(open_canvas).apply(map);
        // Copied after the canvas is opened and before the edit is applied, so the two maps differ
        // by the user's edit alone. An edit that changes nothing leaves them equal and gives no
        // history entry.
        model::Project baseline = map;
        // Runs before the import, so an edit that is refused here leaves no project behind.
        diagram::apply_diagram(map, std::move(*args.edit));
        stored = store.import_with_baseline(std::move(map), std::nullopt, folder, &baseline);
    }
    remember(set_last_project, stored.project.projectId);
    return stored;
}

store::StoredProject open_demo(const store::Store& store, bool english, const SetLastProject& set_last_project) {
    model::Project document = model::Project::parse(demo_document(english));
    std::optional<store::StoredProject> stored;
    // A demo already in the store is returned as the user left it, with its new title or edits;
    // importing again is for when its id is absent.
    for (const store::ProjectSummary& entry : store.list()) {
        if (entry.id == document.projectId) {
            stored = store.get(entry.id);
            break;
        }
    }
    if (!stored) stored = store.import(std::move(document));
    remember(set_last_project, stored->project.projectId);
    return std::move(*stored);
}

store::StoredProject rename_project(const store::Store& store, const Author& author, std::string_view id,
                                    std::string title) {
    history::ChangeGuard group = store.begin_change(history::ChangeKind::manual, author);
    std::optional<std::string> kept = nonempty(std::move(title));
    if (!kept) throw Error("Введите название проекта");
    // Counts Unicode scalars, not bytes, after trimming: 160 Cyrillic letters take 320 bytes and
    // still pass.
    if (unicode::scalar_count(*kept) > max_title_scalars) throw Error("Название проекта должно быть до 160 символов");
    return store.update(id, [&](store::StoredProject& stored) {
        stored.project.rename(std::move(*kept));
        return true;
    });
}

void remove_project(const store::Store& store, std::string_view id) { store.remove_project(id); }

}  // namespace pellumbrax::app::projects
