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

}  // namespace pellumbrax::app::commands_impl
