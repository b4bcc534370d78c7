// The handle of the project database: its file path, the change context shared by every write,
// the schema created at open, and a configured connection for every operation. Each operation
// below runs on a connection of its own, lent by the store's pool for that operation alone; no
// transaction, statement or cache of rows lives between operations.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/change_context.hpp"
#include "core/history/operation.hpp"
#include "core/model/records.hpp"
#include "core/store/card_prompts.hpp"
#include "core/store/preferences.hpp"
#include "core/store/project_list.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/stored_project.hpp"

namespace pellumbrax::store {

// The database file inside the data directory.
inline constexpr std::string_view database_file_name = "quorvane.db";

// The document rules the store applies to projects it saves, imports and reads. The model
// provides them; a member left empty applies no rule (validate passes, merge_import keeps the
// incoming project, relocate_saved_links changes nothing).
struct DocumentRules {
    // Throws Error with the first broken rule of the document.
    std::function<void(const model::Project&)> validate;
    // The re-imported project with the stored version's edited and question cards carried over,
    // validated; throws Error with the first broken rule.
    std::function<model::Project(model::Project incoming, const model::Project& stored)> merge_import;
    // Moves each card's appended block of related links back into its prose.
    std::function<void(model::Project&)> relocate_saved_links;
};

// Cheap to copy and to share between threads; copies share one change context.
class Store {
public:
    // Creates the parent directory (and its missing ancestors), then every missing table and
    // index. Existing tables are left exactly as they are. The change context starts empty.
    static Store open(const std::filesystem::path& path, DocumentRules rules = {});

    // How long a connection waits for another's write lock.
    static constexpr std::chrono::seconds busy_timeout{5};

    // A connection for one operation: read-write, created when missing, URI names, no
    // per-connection mutex; busy_timeout; foreign keys on. A kept one when the pool has one
    // free, else a new one. Use it on one thread at a time and drop it when the operation ends:
    // it goes back to the pool, rolled back if the operation left a transaction open.
    Connection connection() const;

    // Exactly as passed to open.
    const std::filesystem::path& path() const { return path_; }

    // ---- change groups and history ------------------------------------------------------------

    // Opens a change group on the store's context: every write recorded until the guard ends joins
    // one history entry.
    [[nodiscard]] history::ChangeGuard begin_change(history::ChangeKind kind,
                                                    std::optional<history::Author> author = std::nullopt) const {
        return changes_.begin(kind, std::move(author));
    }
    const history::ChangeContext& changes() const { return changes_; }

    // Records a write of `project` in the history, on the caller's connection inside its open
    // transaction: the entry of the current stamp (the open group's, or a fresh one of `kind`),
    // compared against `previous`, else `baseline`; merged into the stored entry of that id. Also
    // stamps the local edit time when the version differs (or is new, or `kind` is import).
    void record_edit(Connection& connection, const model::Project* previous, const model::Project* baseline,
                     const model::Project& project, history::ChangeKind kind) const;

    // A project's entries, newest first; only those touching `card_id` when given.
    // "Проект не найден" for a project that is not stored.
    std::vector<history::HistoryItem> history(std::string_view project_id,
                                              std::optional<std::string_view> card_id = std::nullopt) const;
    // One whole entry; "Изменение не найдено" when the project has no entry of that id.
    history::Operation history_operation(std::string_view project_id, std::string_view operation_id) const;

    // ---- projects -----------------------------------------------------------------------------

    // "Проект не найден" when not stored. Saved links are relocated in the result only.
    StoredProject get(std::string_view id) const;
    // As get, for the signed-in account (none when signed out): nullopt when can_open_link_project
    // would refuse. One connection serves both questions.
    std::optional<StoredProject> get_openable(std::string_view id, std::optional<std::string_view> account) const;
    // As get; "У вас есть доступ только для просмотра" for a read-only project.
    StoredProject writable(std::string_view id) const;

    // Saves the map and the stale set (nothing else of `stored`), with a prompt to remember when
    // given, recording the change; the baseline is compared against when the store held no version.
    void save(const StoredProject& stored) const { save_with_baseline(stored, std::nullopt, nullptr); }
    void save_with_prompt(const StoredProject& stored, const std::optional<PromptToSave>& prompt) const {
        save_with_baseline(stored, prompt, nullptr);
    }
    void save_with_baseline(const StoredProject& stored, const std::optional<PromptToSave>& prompt,
                            const model::Project* baseline) const;

    // A read-modify-write of one project in a single immediate transaction, so that no other
    // connection (another process on the same data directory) can write between the read and the
    // save: reads the project (saved links relocated, as get gives it), lets `change` edit it, then
    // saves it as save does. `change` returns false to leave the store untouched. A read-only
    // project is refused before `change` when `writable_first`, else by the save. Returns the
    // project as `change` left it. "Проект не найден" when not stored.
    using Change = std::function<bool(StoredProject&)>;
    StoredProject update(std::string_view id, const Change& change, bool writable_first = false) const {
        return update_project(id, change, writable_first, nullptr);
    }
    // update, answering with the project's whole text alone (stored_project_text); a save's text
    // is built around the map text it just wrote, and the map it wrote goes to the next update
    // without a copy.
    std::string update_saved(std::string_view id, const Change& change, bool writable_first = false) const;

    // Stores an incoming project, merged with the stored version of its id when there is one;
    // given paths replace the stored ones. Clears the project's removal tombstone.
    StoredProject import(model::Project project, const std::optional<std::filesystem::path>& import_path = std::nullopt,
                         const std::optional<std::filesystem::path>& repository = std::nullopt) const {
        return import_with_baseline(std::move(project), import_path, repository, nullptr);
    }
    StoredProject import_with_baseline(model::Project project, const std::optional<std::filesystem::path>& import_path,
                                       const std::optional<std::filesystem::path>& repository,
                                       const model::Project* baseline) const {
        return import_project(std::move(project), import_path, repository, baseline, true);
    }
    // As import, for a project just read by Project::parse, which checked the document rules on
    // it: the unchanged project is not checked again (a merge with the stored version still is).
    StoredProject import_parsed(model::Project project, const std::optional<std::filesystem::path>& import_path,
                                const std::optional<std::filesystem::path>& repository) const {
        return import_project(std::move(project), import_path, repository, nullptr, false);
    }

    // ---- the project list, removal and link projects ------------------------------------------

    // Every project not bound to another account: edited on this device newest first, never-edited
    // ones after them, then by lower-cased title, then by id. With no account, every bound project
    // is left out. A stored document that cannot be read fails the whole list.
    std::vector<ProjectSummary> list() const { return list_for_account(std::nullopt); }
    std::vector<ProjectSummary> list_for_account(std::optional<std::string_view> account) const;

    // Deletes the project with its folders, edit time, conflicts, prompts and history, leaves a
    // tombstone so that synchronisation does not bring it back, and clears it as the last project.
    // Its access row, link binding, sync owner and server versions stay. "Проект не найден" when
    // there is no such project.
    void remove_project(std::string_view id) const;

    // Stores a project opened through a shared link, replacing the stored text, and clears its
    // tombstone. Other than owner access, writes the access word (edit, else view) and binds the
    // project to the account; the first binding stays.
    StoredProject save_link_project(const model::Project& project, ProjectAccess access,
                                    std::string_view account) const;
    // False only for a project bound to another account, or bound at all when signed out.
    bool can_open_link_project(std::string_view id, std::optional<std::string_view> account) const;

    // ---- folders and routes -------------------------------------------------------------------

    // Attaches directories (made canonical, each must be a directory) in one transaction, at most
    // 24 folders in all; a directory already attached is skipped. The first folder of an empty
    // map becomes its repository and gives the project its name; the remembered repository is
    // restored when its directory comes back; any other gets its "folder-" id. Returns the project
    // as read back, saved links not relocated.
    struct FolderToAdd {
        std::filesystem::path path;
        std::string name;
    };
    StoredProject add_repository(std::string_view id, const std::filesystem::path& path, const std::string& name) const {
        return add_repositories(id, {{path, name}});
    }
    StoredProject add_repositories(std::string_view id, const std::vector<FolderToAdd>& folders) const;
    // Detaches a folder; the repository is remembered so that attaching it again restores it. An
    // id the project does not list changes nothing.
    StoredProject remove_repository(std::string_view id, std::string_view folder_id) const;
    // Stores the route as given; no checks, no history, an unknown project is no error.
    void set_route(std::string_view id, const std::vector<std::string>& route) const;

    // ---- preferences and tool access ----------------------------------------------------------

    // The stored preferences, the defaults when none are stored; a stored provider "codex" reads
    // as the default provider and model.
    Preferences preferences() const;
    // Replaces the whole stored row with `preferences`.
    void save_preferences(const Preferences& preferences) const;
    // Changes the stored preferences: reads them, lets `change` edit them and writes them back,
    // all in one immediate transaction, so two writers that change different fields both keep
    // their change. Writes nothing when `change` changed nothing. Returns the preferences stored.
    Preferences update_preferences(const std::function<void(Preferences&)>& change) const;
    // Sets the preferences' last project, by update_preferences: the other fields stay as stored.
    void remember_last_project(std::string_view id) const;
    // The stored level; ask when none is stored or it cannot be read.
    ToolAccess tool_access() const;
    void set_tool_access(ToolAccess access) const;

    // ---- card prompts -------------------------------------------------------------------------

    // A card's prompts of every kind, newest first.
    std::vector<CardPrompt> card_prompts(std::string_view project_id, std::string_view card_id) const;
    // The text of the card's newest prompt of that kind.
    std::optional<std::string> latest_card_prompt(std::string_view project_id, std::string_view card_id,
                                                  PromptKind kind) const;
    // The cards with a question prompt of exactly this text, newest prompt first, repeats kept.
    std::vector<std::string> cards_answering(std::string_view project_id, std::string_view question) const;
    // Card id -> its oldest question, plus the root card's research topic (oldest prompt wins).
    std::map<std::string, std::string> reading_questions(std::string_view project_id,
                                                         std::string_view root_card_id) const;

private:
    StoredProject import_project(model::Project project, const std::optional<std::filesystem::path>& import_path,
                                 const std::optional<std::filesystem::path>& repository,
                                 const model::Project* baseline, bool validate) const;

    // record_edit with the card changes already found: `same` tells whether the project equals
    // the version it is compared against, none when there is no such version.
    void record_step(Connection& connection, const model::Project& project, history::ChangeKind kind,
                     history::Stamp stamp, std::map<std::string, history::CardChange> cards,
                     std::optional<bool> same) const;

    Store(std::filesystem::path path, DocumentRules rules)
        : path_(std::move(path)),
          rules_(std::move(rules)),
          pool_(std::make_shared<ConnectionPool>(kept_connections)),
          written_(std::make_shared<WrittenMap>()) {}
    // Enough for the main thread, a writing task and a reading task or two at once.
    static constexpr size_t kept_connections = 4;
    // update, keeping the map text it wrote in `written` (left as is when nothing was written);
    // with `written`, the project's map is handed to the next update once written and so left
    // moved from.
    StoredProject update_project(std::string_view id, const Change& change, bool writable_first,
                                 std::string* written) const;
    // The stored row as read earlier in the same transaction: the map's text (with its outline
    // when known) and the stale set.
    struct ReadRow {
        std::string_view text;
        const DocumentOutline* outline = nullptr;
        std::set<std::string> stale;
        // The map being written, handed to the next update instead of copied once written.
        model::Project* give = nullptr;
    };
    // The save inside the caller's immediate transaction; `read` (an update's) spares reading the
    // row again, and the map written is kept for the next update. Returns the map text that
    // stands stored now.
    std::string write(Connection& connection, const StoredProject& stored, const std::optional<PromptToSave>& prompt,
                      const model::Project* baseline, const ReadRow* read = nullptr) const;

    std::filesystem::path path_;
    history::ChangeContext changes_;
    DocumentRules rules_;
    std::shared_ptr<ConnectionPool> pool_;  // shared by copies, as the change context is
    std::shared_ptr<WrittenMap> written_;   // the map the last update wrote, shared the same way
};

}  // namespace pellumbrax::store
