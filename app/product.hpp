// The product's identity, read by the window's configuration and by the headless start-up: its
// name, the identifier its data directory and single-instance lock are keyed by, its version and
// the schemes of its deep links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellumbrax::app::product {

inline constexpr std::string_view name = "Pellumbrax";
inline constexpr std::string_view identifier = "app.quorvane.reader";

// The version the build was configured with (the project's version in CMakeLists.txt).
std::string_view version();

// "pellumbrax", "vostrel", "zembrook": the schemes the desktop hands to the program (browser
// sign-in completions come back by them).
const std::vector<std::string>& deep_link_schemes();

}  // namespace pellumbrax::app::product
