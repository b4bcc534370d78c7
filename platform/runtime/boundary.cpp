// Texts shared by the shell and the harness at the command boundary.
#include "platform/runtime/boundary.hpp"

#include <nlohmann/json.hpp>

namespace pellumbrax::runtime {

std::string not_found_message(std::string_view name) {
    if (name.size() <= max_echoed_name) return "Command " + std::string(name) + " not found";
    // Cut on a character boundary, so the echo stays the start of what was sent.
    size_t cut = max_echoed_name;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return "Command " + std::string(name.substr(0, cut)) + "\u2026 not found";
}

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pellumbrax::runtime
