// The command-line import of a project document: the one this process was started with, kept
// until the interface takes it, and the ones later launches hand over to the running instance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/projects/commands.hpp"

namespace pellumbrax::app::imports {

// Runs this process's import, if its arguments (program path first) hold one, against the
// working directory. A failed import is an event with its error text; only an unreadable working
// directory throws.
std::optional<projects::ImportEvent> startup(const AppState& state, const std::vector<std::string>& args);

// A later launch's import, if its arguments hold one: started as a task that takes the write
// lock, imports, emits "pellumbrax-import" with the event and releases the lock. Returns at once.
// A launch handed over before the state exists is dropped.
void forward(Application& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace pellumbrax::app::imports
