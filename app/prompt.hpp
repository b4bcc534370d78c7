// The one check of free text a user types for a model.
#pragma once

#include <optional>
#include <string>

namespace pellumbrax::app {

// Absent stays absent; over 262,144 bytes fails; blank becomes absent; anything else is kept
// exactly, untrimmed.
std::optional<std::string> user_text(std::optional<std::string> text);

}  // namespace pellumbrax::app
