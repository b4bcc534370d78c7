// The assistant's `run_local_command` tool: a fixed catalogue of read-only diagnostic programs,
// the check of a call's arguments against it, and the runner (absolute path, no shell, C locale,
// a time limit and an output cap that kill the process group).
//
//   const nlohmann::json& tool = terminal::catalog();                 // the tool definition
//   terminal::Diagnostic d = terminal::Diagnostic::parse(arguments);  // throws the model's error
//   nlohmann::json result = d.execute(control);                       // {exitCode, stderr, stdout}
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/map_assistant/display.hpp"
#include "platform/os/process.hpp"

namespace pellumbrax::map_assistant::terminal {

// Where the catalogue's programs live and how one run is bounded. Data, so that tests can hand
// the runner stand-in programs and a shorter time limit; production uses host().
struct Programs {
    std::map<std::string, std::string, std::less<>> paths;  // catalogue name -> absolute path
    std::chrono::milliseconds time_limit;                    // from start to the end of both outputs
    size_t output_limit;                                     // bytes accepted per stream
};
// The programs under /usr/bin, 8 seconds, 32,768 bytes.
const Programs& host();

// The tool definition offered to the model; the same value each time.
const nlohmann::json& catalog();

enum class Environment { host, wsl };

// The call's arguments as the model sent them.
struct Request {
    Environment environment = Environment::host;
    std::optional<std::string> distribution;
    std::string program;
    std::vector<std::string> args;
};

// What a run needs of its turn's run state.
struct RunControl {
    // Returns while the turn runs, waits while it is paused, throws once it is cancelled.
    std::function<void()> checkpoint;
    // A token that the next change of the run state stops.
    std::function<std::stop_token()> next_change;
};

// A finished program: how it ended and the raw bytes of its two outputs.
struct Output {
    os::ExitStatus status;
    std::string out;
    std::string err;
};

// A call checked against the catalogue.
struct Diagnostic {
    std::string program;                    // the catalogue's absolute path
    std::vector<std::string> args;          // exactly as the model gave them
    ToolExecution execution;                // always the host's Linux
    std::chrono::milliseconds time_limit{};
    size_t output_limit = 0;

    // Reads and checks the argument text; throws Error with the model's message:
    // "Invalid command arguments" (the reader's message as cause), the host-only refusal, or
    // "This program and argument combination is outside the local diagnostics catalog".
    static Diagnostic parse(std::string_view arguments, const Programs& programs = host());

    // Runs the program under the turn's run control: waits at the checkpoint, and starts again
    // from the beginning when the run state changes while the program runs (the program is
    // killed). Gives {exitCode, stderr, stdout}; exitCode is null when a signal ended it.
    nlohmann::json execute(const RunControl& control) const;
};

// Starts the program and waits for it under the time limit and output cap. A stop request kills
// it and throws runtime::Cancelled. Errors: "Could not start <path>" (the system's reason as
// cause), "Command timed out" (the timer's message as cause), "Command output exceeded the limit".
Output run(const Diagnostic& diagnostic, std::stop_token stop = {});

}  // namespace pellumbrax::map_assistant::terminal
