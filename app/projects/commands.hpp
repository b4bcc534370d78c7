// The bodies of the project commands: creation, the demo maps, renaming, removal, card and
// diagram edits, folders, source views, history, export and the command-line import.
//
// Each command is one plain function; the command table reads the arguments, takes the write
// lock where the command holds it, opens nothing else, and calls the function in one line.
// `author` is Account::history_author(); `set_last_project` is AppState::set_last_project.
//
//   command                   function                    argument keys read by the table
//   create_project            create_project              title?, path?, edit? (DiagramEdit), language?
//   open_demo                 open_demo                   language?
//   rename_project            rename_project              id, title
//   remove_project            remove_project              id                           -> null
//   set_card_sequence         set_card_sequence           id, cardId, sequence
//   edit_card                 edit_card                   id, cardId, title, layerTitle?, layerIcon?, body
//   edit_diagram              edit_diagram                id, edit (DiagramEdit::from_command)
//   inspect_project_folder    inspect_project_folder      path
//   bind_repository           bind_repository             id, path
//   bind_repositories         bind_repositories           id, paths
//   detach_repository         detach_repository           id, folderId
//   read_source               read_source                 id, cardId, index
//   prefetch_source_excerpts  prefetch_source_excerpts    id, excerpts (SourceExcerptRequest list)
//   changed_source_cards      changed_source_cards        id, recheck (pass the locked source versions)
//   project_history           project_history             id, cardId?
//   history_operation         history_operation           id, operation, cardId?
//   export_project            export_project              id, includedPaths            -> JSON string
//   take_startup_import       StartupImport::take         (none)
//
// Language arguments are passed as `english` (true for "en"; absent or "ru" is false).
// Start-up calls parse_cli_import + CliImport::run with AppState::import_file; a second launch's handler calls
// parse_cli_import with that launch's arguments and working directory and runs the import as a
// task under the write lock, emitting "pellumbrax-import" with the event when run gives one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagram/diagram_edit.hpp"
#include "core/history/operation.hpp"
#include "core/model/records.hpp"
#include "core/sources/source_cache.hpp"
#include "core/store/store.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app::projects {

using Author = std::optional<history::Author>;
using SetLastProject = std::function<void(std::string_view)>;
// The one import of a document file into the store, AppState::import_file.
using ImportFile = std::function<store::StoredProject(const std::filesystem::path&)>;

inline constexpr size_t max_title_scalars = 160;

// ---- titles and the new map --------------------------------------------------------------------

// The text trimmed of Unicode white space at both ends; none when nothing is left.
std::optional<std::string> nonempty(std::string text);
// A folder's last component as a project title; "Новый проект" without one.
std::string project_title(const std::optional<std::filesystem::path>& folder);
// The placeholder map a new project starts from. "Название проекта должно быть до 160 символов".
model::Project new_project_map(std::optional<std::string> title, bool english);
// Exactly "New project" or "Новый проект".
bool is_default_project_title(std::string_view title);

// The built-in demo documents (the project document text).
std::string_view demo_document(bool english);

// ---- creation, renaming, removal ---------------------------------------------------------------

struct CreateArgs {
    std::optional<std::string> title;
    std::optional<std::string> path;
    std::optional<diagram::DiagramEdit> edit;
    bool english = false;
};

// A stored project is returned even when remembering it as the last project fails, so that a
// retry does not create a second one.
store::StoredProject create_project(const store::Store& store, CreateArgs args, const SetLastProject& set_last_project);
store::StoredProject open_demo(const store::Store& store, bool english, const SetLastProject& set_last_project);
store::StoredProject rename_project(const store::Store& store, const Author& author, std::string_view id,
                                    std::string title);
void remove_project(const store::Store& store, std::string_view id);

// ---- card and diagram edits --------------------------------------------------------------------

store::StoredProject set_card_sequence(const store::Store& store, const Author& author, std::string_view id,
                                       std::string_view card_id, std::vector<std::string> sequence);
struct CardEdit {
    std::string title;
    std::optional<std::string> layerTitle;
    std::optional<std::string> layerIcon;
    std::string body;
};
// The edited project's whole text, the reply.
std::string edit_card(const store::Store& store, const Author& author, std::string_view id,
                              std::string_view card_id, CardEdit edit);
store::StoredProject edit_diagram(const store::Store& store, const Author& author, std::string_view id,
                                  diagram::DiagramEdit edit);

// ---- folders -----------------------------------------------------------------------------------

struct ProjectFolderInfo {
    std::string name;
    std::string path;
    bool git = false;
};

// The canonical form of an absolute path naming an existing directory: "Выберите папку проекта",
// "Папка проекта недоступна" with the system's reason.
std::filesystem::path accept_folder(const std::string& path);

ProjectFolderInfo inspect_project_folder(const std::string& path);
store::StoredProject bind_repository(const store::Store& store, const Author& author, std::string_view id,
                                     const std::string& path);
store::StoredProject bind_repositories(const store::Store& store, const Author& author, std::string_view id,
                                       const std::vector<std::string>& paths);
store::StoredProject detach_repository(const store::Store& store, const Author& author, std::string_view id,
                                       std::string_view folder_id);

// ---- source views ------------------------------------------------------------------------------

struct SourceView {
    model::Source source;
    std::string content;
    bool historical = false;
};

struct SourceExcerptRequest {
    std::string cardId;
    uint64_t index = 0;
};

SourceView project_source(const store::StoredProject& stored, sources::SourceCache& cache, std::string_view card_id,
                          uint64_t index);
SourceView read_source(const store::Store& store, std::string_view id, std::string_view card_id, uint64_t index);
// One entry per request, none where that request failed. "Выберите до четырёх фрагментов".
std::vector<std::optional<SourceView>> prefetch_source_excerpts(const store::Store& store, std::string_view id,
                                                                const std::vector<SourceExcerptRequest>& excerpts);
// `versions` is the application's cache, locked by the caller for the whole call.
std::vector<std::string> changed_source_cards(const store::Store& store, std::string_view id, bool recheck,
                                              sources::SourceVersions& versions);

// ---- history and export ------------------------------------------------------------------------

std::vector<history::HistoryItem> project_history(const store::Store& store, std::string_view id,
                                                  const std::optional<std::string>& card_id);
history::Operation history_operation(const store::Store& store, std::string_view id, std::string_view operation,
                                     const std::optional<std::string>& card_id);
// The pretty document text (two-space indent, no final line break).
std::string export_project(const store::Store& store, std::string_view id,
                           const std::vector<std::string>& included_paths);

// ---- command-line import -----------------------------------------------------------------------

struct ImportEvent {
    std::optional<std::string> id;
    std::optional<std::string> error;

    bool operator==(const ImportEvent&) const = default;
};

// 32 ASCII hexadecimal digits, kept as given.
struct Ticket {
    std::string text;

    static std::optional<Ticket> parse(std::string_view text);
    // Writes ".import-result-<ticket>.json" in the directory through a temporary file.
    void acknowledge(int dir_fd, const ImportEvent& event) const;
};

struct CliImport {
    std::filesystem::path path;
    std::optional<Ticket> ticket;
    bool queued = false;

    // None when a queued import was not performed (no request file).
    std::optional<ImportEvent> run(const ImportFile& import_file) const;
};

// The arguments after the program path (argv[0] included, then skipped); none when they are not an
// import.
std::optional<CliImport> parse_cli_import(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// A project document file as the import reads it: its canonical path, the folder it binds (the
// parent of the marked folder that holds it) and its text, checked to be UTF-8.
struct DocumentFile {
    std::filesystem::path path;
    std::optional<std::filesystem::path> repository;
    std::string text;
};
DocumentFile read_document_file(const std::filesystem::path& path);

// The outcome of the start-up import, handed out once.
class StartupImport {
public:
    explicit StartupImport(std::optional<ImportEvent> event = std::nullopt) : event_(std::move(event)) {}
    std::optional<ImportEvent> take() {
        std::lock_guard lock(mutex_);
        std::optional<ImportEvent> out = std::move(event_);
        event_.reset();
        return out;
    }

private:
    std::mutex mutex_;
    std::optional<ImportEvent> event_;
};

// ---- JSON forms --------------------------------------------------------------------------------

constexpr auto json_describe(json::Tag<ProjectFolderInfo>) {
    return json::record<ProjectFolderInfo>("struct ProjectFolderInfo", json::field("name", &ProjectFolderInfo::name),
                                           json::field("path", &ProjectFolderInfo::path),
                                           json::field("git", &ProjectFolderInfo::git));
}

constexpr auto json_describe(json::Tag<SourceView>) {
    return json::record<SourceView>("struct SourceView", json::field("source", &SourceView::source),
                                    json::field("content", &SourceView::content),
                                    json::field("historical", &SourceView::historical));
}

constexpr auto json_describe(json::Tag<SourceExcerptRequest>) {
    return json::record<SourceExcerptRequest>("struct SourceExcerptRequest",
                                              json::field("cardId", &SourceExcerptRequest::cardId),
                                              json::field("index", &SourceExcerptRequest::index));
}

constexpr auto json_describe(json::Tag<ImportEvent>) {
    return json::record<ImportEvent>("struct ImportEvent", json::field("id", &ImportEvent::id, json::write_null),
                                     json::field("error", &ImportEvent::error, json::write_null));
}

}  // namespace pellumbrax::app::projects
