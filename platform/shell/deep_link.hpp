// The desktop entry that registers the application's deep-link schemes with the desktop. Telling
// a deep link from other text is platform/url/deep_link.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/config.hpp"

namespace pellumbrax::shell {

// The text of a .desktop file that starts `exec` for links of the schemes.
std::string desktop_entry(std::string_view name, std::string_view exec,
                          const std::vector<std::string>& schemes);

// Whether the desktop's default handler of every configured scheme is this application's entry
// ("<identifier>.desktop").
bool schemes_registered(const Config& config);

// Writes the entry into the user's applications folder (atomically) and makes it the default
// handler of every scheme. Throws Error.
void register_schemes(const Config& config, const std::string& exec);

}  // namespace pellumbrax::shell
