// The bodies of the commands built in this folder, as the table calls them.
#pragma once

#include "app/call.hpp"

namespace pellumbrax::app::commands_impl {

Outcome get_settings(Call& call);
Outcome set_tool_access(Call& call);
Outcome list_projects(Call& call);
Outcome get_project(Call& call);
Outcome get_card_prompts(Call& call);
Outcome get_reading_questions(Call& call);
Outcome save_route(Call& call);
Outcome system_locales(Call& call);
Outcome take_startup_import(Call& call);

Outcome create_project(Call& call);
Outcome open_demo(Call& call);
Outcome rename_project(Call& call);
Outcome remove_project(Call& call);
Outcome set_card_sequence(Call& call);
Outcome edit_card(Call& call);
Outcome edit_diagram(Call& call);
Outcome inspect_project_folder(Call& call);
Outcome bind_repository(Call& call);
Outcome bind_repositories(Call& call);
Outcome detach_repository(Call& call);
Outcome read_source(Call& call);
Outcome prefetch_source_excerpts(Call& call);
Outcome changed_source_cards(Call& call);
Outcome project_history(Call& call);
Outcome history_operation(Call& call);
Outcome export_project(Call& call);
Outcome open_source(Call& call);
Outcome open_web_source(Call& call);
Outcome generate_selection_document(Call& call);

}  // namespace pellumbrax::app::commands_impl
