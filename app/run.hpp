// The program's start-up: builds the configuration and the interface files, assembles the shell
// and runs its event loop.
#pragma once

namespace pellumbrax::app {

// Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace pellumbrax::app
