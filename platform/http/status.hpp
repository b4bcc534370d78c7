// HTTP status codes as the user reads them: "503 Service Unavailable".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellumbrax::http {

// The standard reason phrase of a registered status code, none for any other code.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// The code, a blank and its reason phrase; "<unknown status code>" stands in for a missing phrase.
std::string status_text(std::uint16_t status);

}  // namespace pellumbrax::http
