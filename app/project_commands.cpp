// The project, card, folder, source, history and export commands: each reads its arguments, takes
// the write lock where it writes, and calls its body with the store, the author and the state.
#include "app/arguments.hpp"
#include "app/call.hpp"
#include "app/command_bodies.hpp"
#include "app/language.hpp"
#include "app/projects/commands.hpp"

namespace pellumbrax::app::commands_impl {
namespace {

using Text = std::string;
using Texts = std::vector<std::string>;

bool english(const std::optional<Language>& language) { return language == Language::en; }

projects::SetLastProject last_project(const AppState& state) {
    return [&state](std::string_view id) { state.set_last_project(id); };
}

projects::Author author(const AppState& state) { return state.account.history_author(); }

}  // namespace

Outcome create_project(Call& c) {
    projects::CreateArgs args;
    args.title = c.optional<Text>("title");
    args.path = c.optional<Text>("path");
    args.edit = c.optional<diagram::DiagramEdit>("edit");
    args.english = english(c.optional<Language>("language"));
    auto lock = c.write_lock();
    const AppState& state = c.state();
    return record_result(projects::create_project(state.store, std::move(args), last_project(state)));
}

Outcome open_demo(Call& c) {
    const bool in_english = english(c.optional<Language>("language"));
    auto lock = c.write_lock();
    const AppState& state = c.state();
    return record_result(projects::open_demo(state.store, in_english, last_project(state)));
}

Outcome rename_project(Call& c) {
    const auto id = c.arg<Text>("id");
    auto title = c.arg<Text>("title");
    auto lock = c.write_lock();
    const AppState& state = c.state();
    return record_result(projects::rename_project(state.store, author(state), id, std::move(title)));
}

Outcome remove_project(Call& c) {
    const auto id = c.arg<Text>("id");
    auto lock = c.write_lock();
    projects::remove_project(c.state().store, id);
    return null_result();
}

Outcome set_card_sequence(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto card_id = c.arg<Text>("cardId");
    auto sequence = c.arg<Texts>("sequence");
    auto lock = c.write_lock();
    const AppState& state = c.state();
    return record_result(projects::set_card_sequence(state.store, author(state), id, card_id, std::move(sequence)));
}

Outcome edit_card(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto card_id = c.arg<Text>("cardId");
    projects::CardEdit edit;
    edit.title = c.arg<Text>("title");
    edit.layerTitle = c.optional<Text>("layerTitle");
    edit.layerIcon = c.optional<Text>("layerIcon");
    edit.body = c.arg<Text>("body");
    auto lock = c.write_lock();
    const AppState& state = c.state();
    return record_result(projects::edit_card(state.store, author(state), id, card_id, std::move(edit)));
}

Outcome edit_diagram(Call& c) {
    const auto id = c.arg<Text>("id");
    auto edit = c.arg<diagram::DiagramEdit>("edit");
    auto lock = c.write_lock();
    const AppState& state = c.state();
    return record_result(projects::edit_diagram(state.store, author(state), id, std::move(edit)));
}

Outcome inspect_project_folder(Call& c) {
    const auto path = c.arg<Text>("path");
    return record_result(projects::inspect_project_folder(path));
}

Outcome bind_repository(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto path = c.arg<Text>("path");
    auto lock = c.write_lock();
    const AppState& state = c.state();
    return record_result(projects::bind_repository(state.store, author(state), id, path));
}

Outcome bind_repositories(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto paths = c.arg<Texts>("paths");
    auto lock = c.write_lock();
    const AppState& state = c.state();
    return record_result(projects::bind_repositories(state.store, author(state), id, paths));
}

Outcome detach_repository(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto folder_id = c.arg<Text>("folderId");
    auto lock = c.write_lock();
    const AppState& state = c.state();
    return record_result(projects::detach_repository(state.store, author(state), id, folder_id));
}

Outcome read_source(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto card_id = c.arg<Text>("cardId");
    const auto index = c.arg<uint64_t>("index");
    return record_result(projects::read_source(c.state().store, id, card_id, index));
}

Outcome prefetch_source_excerpts(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto excerpts = c.arg<std::vector<projects::SourceExcerptRequest>>("excerpts");
    return record_result(projects::prefetch_source_excerpts(c.state().store, id, excerpts));
}

Outcome changed_source_cards(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto recheck = c.arg<bool>("recheck");
    AppState& state = c.state();
    // The cache stays locked for the whole scan, so two scans run one after the other.
    return record_result(state.source_versions.with([&](sources::SourceVersions& versions) {
        return projects::changed_source_cards(state.store, id, recheck, versions);
    }));
}

Outcome project_history(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto card_id = c.optional<Text>("cardId");
    return record_result(projects::project_history(c.state().store, id, card_id));
}

Outcome history_operation(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto operation = c.arg<Text>("operation");
    const auto card_id = c.optional<Text>("cardId");
    return record_result(projects::history_operation(c.state().store, id, operation, card_id));
}

Outcome export_project(Call& c) {
    const auto id = c.arg<Text>("id");
    const auto included = c.arg<Texts>("includedPaths");
    return value_result(projects::export_project(c.state().store, id, included));
}

}  // namespace pellumbrax::app::commands_impl
