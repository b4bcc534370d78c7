// Texts shared by the shell and the harness at the command boundary.
#include "platform/runtime/boundary.hpp"

#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"

namespace pellumbrax::runtime {

std::string not_found_message(std::string_view name) { return "Command " + echoed(name) + " not found"; }

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pellumbrax::runtime
