// Lookup of HTML5 named character references (without the leading "&" and trailing ";").
#pragma once

#include <optional>
#include <string_view>

namespace pellumbrax::markdown {

// The UTF-8 text a named reference stands for, or nothing for an unknown name.
std::optional<std::string_view> lookup_entity(std::string_view name);

}  // namespace pellumbrax::markdown
