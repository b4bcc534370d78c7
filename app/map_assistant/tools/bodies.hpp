// The tool bodies of the map tools server and the helpers they share. Each body runs inside
// MapTools::call with the draft lock held, reads its own argument record and returns its answer
// object or throws; staging bodies put their working copy in place only at the very end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/map_assistant/tools/map_tools.hpp"

namespace pellumbrax::tools {

// The text trimmed, or "Text must contain between 1 and {limit} characters".
std::string checked_text(std::string_view text, size_t limit);
// The card with that id, or "Unknown card ID: {id}".
const model::Card& card(const model::Project& project, std::string_view id);
// The word that opens a related-cards line in the request's language.
std::string_view lead_in(Language language);
// A card's label in links: its layer title when it has one, else its title.
const std::string& label(const model::Card& card);
// After set_branches: moves each question card that a rewritten parent dropped to the batch
// parent that lists it now, or makes it an ordinary card; the old parent keeps a link to it.
void relocate_question_cards(model::Project& project, const std::vector<std::string>& parents,
                             std::string_view lead_in);

using Args = nlohmann::json;

nlohmann::json list_folder_files(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json search_folder_files(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json read_folder_file(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json attach_folder_evidence(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json find_cards(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json read_cards(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json save_cards(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json set_branches(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json connect_cards(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json edit_diagram(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json answer_in_chat(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json ask_user(Draft& draft, const MapTools& tools, const Args& args);
nlohmann::json finish_edit(Draft& draft, const MapTools& tools, const Args& args);

}  // namespace pellumbrax::tools
