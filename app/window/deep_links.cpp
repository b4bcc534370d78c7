// Browser sign-in completions arrive as deep links: at launch, or from a later launch or the
// desktop while the program runs.
#include "app/window/deep_links.hpp"

#include <optional>
#include <string>

#include "app/startup.hpp"

namespace pellumbrax::app::window {

void listen_for_browser_sign_in(shell::Shell& app, Application& application) {
    auto hand_over = [&application, schemes = app.config().deep_link_schemes](const std::string& link) {
        handle_browser_sign_in(application, schemes, {link});
    };
    app.on_deep_link(hand_over);
    if (const std::optional<std::string>& first = app.start_deep_link()) hand_over(*first);
}

}  // namespace pellumbrax::app::window
