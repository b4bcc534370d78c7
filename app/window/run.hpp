// The program's start-up in its window: the shared headless start-up (app/startup.hpp) wrapped
// around the shell, with the configuration and the interface files, and the shell's event loop.
#pragma once

namespace pellumbrax::app::window {

// Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace pellumbrax::app::window
