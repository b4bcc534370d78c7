// Deep links: URLs of the application's own schemes, given on the command line (at start-up or by
// a second launch) or opened by the desktop while the program runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellumbrax::url {

// The scheme of an absolute URL ("pellumbrax" for "pellumbrax://account/complete"), lower-cased;
// nullopt when the text does not start with a valid scheme and ":".
std::optional<std::string> url_scheme(std::string_view url);

// True when the URL's scheme is one of the given schemes (compared without case).
bool is_deep_link(std::string_view url, const std::vector<std::string>& schemes);

// The deep link of a launch: only when the arguments (program path first) hold exactly one more
// argument and it is a URL of one of the schemes.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

}  // namespace pellumbrax::url
