// Deep links the shell receives, handed to the application.
#pragma once

#include "app/commands.hpp"
#include "platform/shell/shell.hpp"

namespace pellumbrax::app::window {

// The last set-up step: browser sign-in completions, in the deep link this launch was given and
// in those opened while the program runs, go to the account.
void listen_for_browser_sign_in(shell::Shell& app, Application& application);

}  // namespace pellumbrax::app::window
