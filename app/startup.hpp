// The start-up the program and the harness share, without the window: the data-directory
// override, the identifier of a profile, and the set-up that opens the data directory, builds the
// application state and takes the launch's own command-line import.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Lets the allocator keep memory freed by the large texts of edits (up to 64 MiB) for the next
// one instead of returning it to the kernel each time.
void keep_freed_memory();

// The set-up step: resolves the platform's data directory for `identifier` (always), opens the
// store in the override or that directory, and builds the state. The first failure is thrown.
std::unique_ptr<AppState> open_state(const std::optional<std::string>& override_path, std::string_view identifier);

struct Application;

// Deep links reach the application the same way in the window and in the harness, as one task
// that handles them in order: a browser sign-in completion goes to the account, and when a
// sign-in was waiting for it, the window "main" gets the focus and every page hears
// "pellumbrax-browser-sign-in"; anything else of the schemes is taken and ignored. `done` runs
// when the task has ended.
void handle_browser_sign_in(Application& application, const std::vector<std::string>& schemes,
                            std::vector<std::string> links, std::function<void()> done = {});

// One launch's start-up, in two steps: reading the environment, then (once this process knows it
// is the one to run; the window hands a second launch to the running instance in between) the
// set-up. The harness runs both at once; the window wraps them around the shell.
class Startup {
public:
    // Reads the data-directory override and the identifier this launch runs under: `identifier`,
    // or with an override its profile's. Throws Error when the override cannot be made absolute.
    explicit Startup(std::string_view identifier);

    const std::optional<std::string>& override_path() const { return override_path_; }
    const std::string& identifier() const { return identifier_; }

    // Opens the state (open_state), takes the start-up import of `args` (the launch's arguments,
    // the program first) and makes both the application's. Throws the first failure.
    void set_up(Application& application, const std::vector<std::string>& args) const;

private:
    std::optional<std::string> override_path_;
    std::string identifier_;
};

}  // namespace pellumbrax::app
