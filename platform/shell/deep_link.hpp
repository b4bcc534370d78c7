// Deep links: URLs of the application's own schemes given on the command line (at start-up or by
// a second launch), and the desktop entry that registers the schemes with the desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/config.hpp"

namespace pellumbrax::shell {

// The scheme of an absolute URL ("pellumbrax" for "pellumbrax://account/complete"), lower-cased;
// nullopt when the text does not start with a valid scheme and ":".
std::optional<std::string> url_scheme(std::string_view url);

// True when the URL's scheme is one of the given schemes (compared without case).
bool is_deep_link(std::string_view url, const std::vector<std::string>& schemes);

// The deep link of a launch: only when the arguments (program path first) hold exactly one more
// argument and it is a URL of one of the schemes.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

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
