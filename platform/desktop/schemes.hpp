// The desktop entry that registers the application's deep-link schemes with the desktop (GIO's
// defaults in the XDG folders; no window needed, so the headless harness registers the same way).
// Telling a deep link from other text is platform/url/deep_link.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellumbrax::desktop {

// Who the schemes belong to: the entry is "<identifier>.desktop" and starts `exec` with the link.
struct SchemeOwner {
    std::string identifier;
    std::string name;
    std::vector<std::string> schemes;
};

// The text of a .desktop file that starts `exec` for links of the schemes.
std::string desktop_entry(std::string_view name, std::string_view exec, const std::vector<std::string>& schemes);

// Whether the desktop's default handler of every scheme is the owner's entry.
bool schemes_registered(const SchemeOwner& owner);

// Writes the entry into the user's applications folder (atomically) and makes it the default
// handler of every scheme. Throws Error.
void register_schemes(const SchemeOwner& owner, const std::string& exec);

// The running program's own path, for an entry that starts it again.
std::string self_exe();

}  // namespace pellumbrax::desktop
