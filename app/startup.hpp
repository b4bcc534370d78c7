// The start-up steps that do not need the window: the data-directory override, the identifier
// of a profile, and the set-up that opens the data directory and builds the application state.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"

namespace pellumbrax::app {

// The process's working directory. Throws Error with the system's reason when it cannot be read.
std::string working_directory();

// PELLUMBRAX_DATA_DIR, else VOSTREL_DATA_DIR, else QUORVANE_DATA_DIR, as raw bytes: the first
// that is defined wins, even when empty.
std::optional<std::string> data_dir_override();

// The path made absolute against the working directory, lexically: "." components and repeated
// separators dropped, ".." and symbolic links kept. Throws Error for an empty path or an
// unreadable working directory.
std::string absolute_path(std::string_view path);

// The identifier of the data directory: `identifier` + ".profile-" + the first 16 hexadecimal
// digits of the fingerprint of its absolute path. Throws Error "absolute data directory" with the
// reason as its cause.
std::string profile_identifier(std::string_view identifier, std::string_view override_path);

// Raises this process's soft limit of open descriptors to its hard limit: every store operation
// opens a connection of its own, and a burst of commands runs many of them at once.
void raise_descriptor_limit();

// The set-up step: resolves the platform's data directory for `identifier` (always), opens the
// store in the override or that directory, and builds the state. The first failure is thrown.
std::unique_ptr<AppState> open_state(const std::optional<std::string>& override_path, std::string_view identifier);

}  // namespace pellumbrax::app
