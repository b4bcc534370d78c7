// The rows of projects, cards, folders, sources, history, export and settings. Each reads its
// arguments, takes the write lock where it writes, and calls the work in its own module with the
// store, the author and the state.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/language.hpp"
#include "app/projects/commands.hpp"
#include "app/rows.hpp"
#include "app/selection_document/selection_document.hpp"
#include "app/settings.hpp"
#include "app/source_editor/source_editor.hpp"

namespace pellumbrax::app {
namespace {

using Text = std::string;
using Texts = std::vector<std::string>;

// A missing language compares unequal to `Language::en`, so a call that sends none gets false, the
// same as any other language.
bool english(const std::optional<Language>& language) { return language == Language::en; }

// The callback holds a reference to `state`, not a copy, so it must not be kept beyond the state's
// life.
projects::SetLastProject last_project(const AppState& state) {
    return [&state](std::string_view id) { state.set_last_project(id); };
}

// The edit rows call this after taking the write lock, so the author is read at the time of the
// edit and not while waiting for it.
projects::Author author(const AppState& state) { return state.account.history_author(); }

// The signed-in account's id as the store takes it.
std::optional<std::string_view> account_view(const std::optional<std::string>& account) {
    // The view borrows the string held in `account`, so callers keep that optional in a named
    // local until the store call has returned.
    return account ? std::optional<std::string_view>(*account) : std::nullopt;
}

// Each entry pairs a command's name, thread and lock flag with its handler. The handlers capture
// nothing, so all they work on comes through `Call`. The flag and the body have to agree: a row
// marked `locked` calls `c.write_lock()` itself, and it reads its arguments first so that the lock
// is not held while they are decoded. A new row that changes project content should keep that
// order.
constexpr Row table[] = {
    // Settings and reading.
    {{"get_settings", task, unlocked}, [](Call& c) -> Outcome { return record_result(settings(c.state())); }},
    {{"set_tool_access", main_thread, unlocked}, [](Call& c) -> Outcome {
         const std::string window = c.window();
         const auto access = c.arg<store::ToolAccess>("access");
         // The check comes before the store call, so a request from another window throws and
         // leaves the setting as it was.
         if (window != "main") throw Error("Tool access must be configured from the main window");
         c.state().store.set_tool_access(access);
         // The reply is the value just received, not one read back from the store.
         return record_result(access);
     }},
    {{"list_projects", main_thread, unlocked}, [](Call& c) -> Outcome {
         const AppState& state = c.state();
         const std::optional<std::string> account = state.account.account_id();
         return record_result(state.store.list_for_account(account_view(account)));
     }},
    {{"get_project", main_thread, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const AppState& state = c.state();
         const std::optional<std::string> account = state.account.account_id();
         auto stored = state.store.get_openable(id, account_view(account));
         // An empty result from `get_openable` becomes an error with this fixed code, so the
         // caller never gets a null project as a successful reply.
         if (!stored) throw Error("SHARE_READ_ONLY");
         return record_result(*stored);
     }},
    {{"get_card_prompts", main_thread, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto card_id = c.arg<Text>("cardId");
         return record_result(c.state().store.card_prompts(id, card_id));
     }},
    {{"get_reading_questions", main_thread, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto root_id = c.arg<Text>("rootId");
         return record_result(c.state().store.reading_questions(id, root_id));
     }},
    {{"save_route", main_thread, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto route = c.arg<Texts>("route");
         const AppState& state = c.state();
         const store::StoredProject stored = state.store.get(id);
         // A route holds 1 to 80 cards: 80 ids pass, 81 fail. Testing the size first also caps the
         // lookups below at 80. Repeated ids are not rejected here.
         if (route.empty() || route.size() > 80) throw Error("Некорректный маршрут");
         for (const std::string& card_id : route)
             if (stored.project.card(card_id) == nullptr) throw Error("Некорректный маршрут");
         // Reached only when every id names a card of this project, so one unknown id leaves both
         // the stored route and the last project unchanged. If storing the route throws, the last
         // project is not moved either.
         state.store.set_route(id, route);
         state.set_last_project(id);
         return null_result();
     }},

    // Creation, the demo maps, renaming and removal.
    {{"create_project", task, locked}, [](Call& c) -> Outcome {
         projects::CreateArgs args;
         // Title, path and edit may each be absent and are passed on as empty optionals, which
         // leaves the choice of defaults to `create_project`.
         args.title = c.optional<Text>("title");
         args.path = c.optional<Text>("path");
         args.edit = c.optional<diagram::DiagramEdit>("edit");
         args.english = english(c.optional<Language>("language"));
         auto lock = c.write_lock();
         const AppState& state = c.state();
         return record_result(projects::create_project(state.store, std::move(args), last_project(state)));
     }},
    {{"open_demo", task, locked}, [](Call& c) -> Outcome {
         const bool in_english = english(c.optional<Language>("language"));
         auto lock = c.write_lock();
         const AppState& state = c.state();
         return record_result(projects::open_demo(state.store, in_english, last_project(state)));
     }},
    {{"rename_project", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         // Not const, unlike the id, because the text is moved into the rename below; a const
         // string would be copied without any warning.
         auto title = c.arg<Text>("title");
         auto lock = c.write_lock();
         const AppState& state = c.state();
         return record_result(projects::rename_project(state.store, author(state), id, std::move(title)));
     }},
    {{"remove_project", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         auto lock = c.write_lock();
         // Removal gets only the store and the id: no author is passed, and the reply is null, as
         // there is no project left to return.
         projects::remove_project(c.state().store, id);
         return null_result();
     }},

    // Card and diagram edits.
    {{"set_card_sequence", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto card_id = c.arg<Text>("cardId");
         auto sequence = c.arg<Texts>("sequence");
         auto lock = c.write_lock();
         const AppState& state = c.state();
         return record_result(projects::set_card_sequence(state.store, author(state), id, card_id, std::move(sequence)));
     }},
    {{"edit_card", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto card_id = c.arg<Text>("cardId");
         projects::CardEdit edit;
         // Title and body must be sent with every edit, even when only one of them changes. The
         // two layer fields are optional, and one that is not sent stays distinct from one sent as
         // empty text.
         edit.title = c.arg<Text>("title");
         edit.layerTitle = c.optional<Text>("layerTitle");
         edit.layerIcon = c.optional<Text>("layerIcon");
         edit.body = c.arg<Text>("body");
         auto lock = c.write_lock();
         const AppState& state = c.state();
         // The edit's result goes out through `text_result`, where the neighbouring edit rows send
         // a record.
         return text_result(projects::edit_card(state.store, author(state), id, card_id, std::move(edit)));
     }},
    {{"edit_diagram", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         auto edit = c.arg<diagram::DiagramEdit>("edit");
         auto lock = c.write_lock();
         const AppState& state = c.state();
         return record_result(projects::edit_diagram(state.store, author(state), id, std::move(edit)));
     }},

    // Project folders.
    {{"inspect_project_folder", main_thread, unlocked}, [](Call& c) -> Outcome {
         // Works on a bare path, with no project id and no store, so a folder can be looked at
         // before it is bound to anything.
         const auto path = c.arg<Text>("path");
         return record_result(projects::inspect_project_folder(path));
     }},
    {{"bind_repository", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto path = c.arg<Text>("path");
         auto lock = c.write_lock();
         const AppState& state = c.state();
         return record_result(projects::bind_repository(state.store, author(state), id, path));
     }},
    {{"bind_repositories", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto paths = c.arg<Texts>("paths");
         auto lock = c.write_lock();
         const AppState& state = c.state();
         return record_result(projects::bind_repositories(state.store, author(state), id, paths));
     }},
    {{"detach_repository", task, locked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto folder_id = c.arg<Text>("folderId");
         auto lock = c.write_lock();
         const AppState& state = c.state();
         return record_result(projects::detach_repository(state.store, author(state), id, folder_id));
     }},

    // Source views and changed sources.
    {{"read_source", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto card_id = c.arg<Text>("cardId");
         // Counts from zero within the card's own sources; `project_source` rejects an index at or
         // past the end.
         const auto index = c.arg<uint64_t>("index");
         return record_result(projects::read_source(c.state().store, id, card_id, index));
     }},
    {{"prefetch_source_excerpts", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         // The reply has one slot for each request, in the same order, and more than four requests
         // fail the whole call.
         const auto excerpts = c.arg<std::vector<projects::SourceExcerptRequest>>("excerpts");
         return record_result(projects::prefetch_source_excerpts(c.state().store, id, excerpts));
     }},
    {{"changed_source_cards", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto recheck = c.arg<bool>("recheck");
         // Not const, since the scan changes the version cache kept in the state and shared by
         // later calls.
         AppState& state = c.state();
         // The cache stays locked for the whole scan, so two scans run one after the other.
         return record_result(state.source_versions.with([&](sources::SourceVersions& versions) {
             return projects::changed_source_cards(state.store, id, recheck, versions);
         }));
     }},

    // Opening sources: a file in the user's editor, a web address in the browser.
    {{"open_source", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto card_id = c.arg<Text>("cardId");
         const auto index = c.arg<uint64_t>("index");
         // The line is optional and is handed on as received, so a source can be opened without
         // naming one.
         const auto line = c.optional<uint64_t>("line");
         return record_result(source_editor::open_source(c.state().store, id, card_id, index, line));
     }},
    {{"open_web_source", main_thread, unlocked}, [](Call& c) -> Outcome {
         const auto url = c.arg<Text>("url");
         Host& host = c.host();
         // The callback opens the address that `open_web_source` hands it, not `url` directly, so
         // if that call throws before using the callback, the browser is not asked to open
         // anything.
         source_editor::open_web_source(url, [&host](const std::string& address) { host.open_url(address); });
         return null_result();
     }},

    // History and export.
    {{"project_history", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         // Without a `cardId` the callee gets an empty optional, not an empty string, so it can
         // tell the two apart.
         const auto card_id = c.optional<Text>("cardId");
         return record_result(projects::project_history(c.state().store, id, card_id));
     }},
    {{"history_operation", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto operation = c.arg<Text>("operation");
         const auto card_id = c.optional<Text>("cardId");
         return record_result(projects::history_operation(c.state().store, id, operation, card_id));
     }},
    {{"export_project", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto included = c.arg<Texts>("includedPaths");
         return value_result(projects::export_project(c.state().store, id, included));
     }},

    // The document written from selected cards.
    {{"generate_selection_document", task, unlocked}, [](Call& c) -> Outcome {
         const auto id = c.arg<Text>("id");
         const auto card_ids = c.arg<Texts>("cardIds");
         const auto format = c.arg<selection_document::Format>("format");
         const auto title = c.arg<Text>("title");
         const auto instruction = c.arg<Text>("instruction");
         // Required here, while creating a project treats a missing language as not English. It
         // reaches the generator as the language's English name, not as the enum value.
         const auto language = c.arg<Language>("language");
         AppState& state = c.state();
         // The preferences are read once, by the document's own steps; model access gets the same.
         const selection_document::ModelOutput model_output = [&state](const ai::StructuredRequest& request) {
             // Runs once for each model request and takes the preferences from the store at that
             // moment. The callback refers to `state`, which outlasts the `generate` call below.
             return state.model_output(state.store.preferences(), request);
         };
         return value_result(selection_document::generate(state.store, model_output, id, card_ids, format, title,
                                                          instruction, english_name(language)));
     }},

    // Locale and start-up.
    {{"system_locales", main_thread, unlocked}, [](Call&) -> Outcome { return record_result(app::system_locales()); }},
    {{"take_startup_import", main_thread, unlocked}, [](Call& c) -> Outcome {
         // Takes the event and empties the slot in one step, so an import is delivered once: the
         // first call returns the event, and a second gets null unless a new event has been put
         // there in between.
         std::optional<projects::ImportEvent> event = c.app().startup_import.replace(std::nullopt);
         return event ? record_result(*event) : null_result();
     }},
};

}  // namespace

// The span points at the table above, which has static storage, so it stays valid for the whole
// run and callers need no copy.
std::span<const Row> project_rows() { return table; }

}  // namespace pellumbrax::app
