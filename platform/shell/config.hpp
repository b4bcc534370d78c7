// The shape of the configuration the shell is started with: identity, the one window, the content
// security policy, the deep-link schemes, the window icon and the shell operations the interface
// may call. The product's own values are made in app/window/config.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/assets.hpp"

namespace pellumbrax::shell {

struct WindowConfig {
    std::string label;  // "main"
    std::string title;
    std::string page;   // path served by the app origin, "/index.html"
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;  // extended by start-up with ".profile-…" for a data-directory override
    std::string package_name;
    WindowConfig window;
    std::string csp;  // as configured, before the shell adds script sources
    std::vector<std::string> deep_link_schemes;
    std::array<std::uint8_t, 32 * 32 * 4> icon{};  // RGBA, rows from the top
    std::vector<std::string> granted;  // shell operations the interface may call from "main"
};

// The app's own origin and the start page's address.
inline constexpr std::string_view app_scheme = "pellumbrax";
inline constexpr std::string_view app_origin = "pellumbrax://localhost";

// True for "MAJOR.MINOR.PATCH" with optional "-pre" and "+build" parts, no leading zeros.
bool is_semver(std::string_view version);

// The policy sent with an HTML page: the configured one with a script-src of the app origin,
// every script hash of the table and the page's own hashes.
std::string content_security_policy(const Config& config, const AssetTable& assets,
                                    const Asset& page);

bool granted(const Config& config, std::string_view operation);

}  // namespace pellumbrax::shell
