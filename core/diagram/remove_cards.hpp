// Removing cards from a project with every reference to them cleaned up: a new root when the
// root goes, a blank canvas when every card goes, links to removed cards turned into plain text.
#pragma once

#include <string>
#include <vector>

#include "core/model/records.hpp"

namespace pellumbrax::diagram {

// Throws Error("Карточка не найдена"), changing nothing, when an id names no card.
void remove_cards(model::Project& project, std::vector<std::string> ids);

// The root that replaces a project whose every card was removed: "canvas-<uuid>", placed at
// (0, 0), titled with the project's title, with an empty body and explicit empty children.
model::Card blank_canvas_root(const model::Project& project);

// The plain text of a link's source, its brackets and backslashes escaped.
std::string link_as_text(std::string_view link_source);

}  // namespace pellumbrax::diagram
