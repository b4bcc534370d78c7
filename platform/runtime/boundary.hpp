// Texts of the boundary between the interface and the command table that the window's shell and
// the headless harness both write: the refusal of a name that is not a command, and a string as
// JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellumbrax::runtime {

// "Command {} not found", the name in the slot, cut as error texts cut every echoed value
// (`echoed`): the names of the table are at most 27 bytes, and the reply of a call must stay small.
std::string not_found_message(std::string_view name);

// JSON text of a string, with invalid UTF-8 replaced.
std::string json_string(std::string_view text);

}  // namespace pellumbrax::runtime
