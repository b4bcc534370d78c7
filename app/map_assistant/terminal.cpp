// The diagnostics catalogue and its runner. The model names a program and its arguments; both
// must equal a catalogue row byte for byte, and the program starts from the catalogue's own
// absolute path, so nothing the model writes is ever looked up or interpreted.
#include "app/map_assistant/terminal.hpp"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::map_assistant::terminal {

constexpr auto json_describe(json::Tag<Environment>) {
    return json::enumeration<Environment>("enum Environment",
                                          {{"host", Environment::host}, {"wsl", Environment::wsl}});
}
constexpr auto json_describe(json::Tag<Request>) {
    return json::record<Request>("struct Request", json::field("environment", &Request::environment),
                                 json::field("distribution", &Request::distribution),
                                 json::field("program", &Request::program), json::field("args", &Request::args))
        .deny_unknown();
}

namespace {

using namespace std::chrono_literals;

bool ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A name pgrep may look for: 1 to 64 bytes of letters, digits, "-" and "_", not starting with
// "-" or "_" (so it can never be read as an option).
bool process_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || !ascii_alphanumeric(name.front())) return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return ascii_alphanumeric(c) || c == '-' || c == '_'; });
}

// Whether the program name and the whole argument list form a catalogue row.
bool in_catalog(std::string_view program, const std::vector<std::string>& args) {
    auto is = [&](std::initializer_list<std::string_view> row) {
        return std::equal(args.begin(), args.end(), row.begin(), row.end());
    };
    if (program == "uname") return is({}) || is({"-srm"});
    if (program == "uptime") return is({});
    if (program == "free") return is({"-m"});
    if (program == "df") return is({"-h", "/"});
    if (program == "getconf") return is({"_NPROCESSORS_ONLN"});
    if (program == "pgrep") return args.size() == 2 && args[0] == "-x" && process_name(args[1]);
    if (program == "pactl")
        return is({"info"}) || is({"get-default-sink"}) || is({"get-sink-volume", "@DEFAULT_SINK@"}) ||
               is({"list", "short", "sinks"}) || is({"list", "short", "sources"}) ||
               is({"list", "short", "sink-inputs"});
    if (program == "wpctl") return is({"get-volume", "@DEFAULT_AUDIO_SINK@"});
    return false;
}

nlohmann::json make_catalog() {
    const std::string description =
        std::string("Execute one approved read-only local diagnostic program and return its exit code, stdout and "
                    "stderr. Pass the program name and separate arguments, never shell syntax. ") +
        "For host: " +
        "uname -srm; uptime; free -m; df -h /; getconf _NPROCESSORS_ONLN; pgrep -x NAME; pactl info, list short "
        "sinks|sources|sink-inputs, get-default-sink, get-sink-volume @DEFAULT_SINK@; wpctl get-volume "
        "@DEFAULT_AUDIO_SINK@.";
    nlohmann::json parameters = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"environment", "distribution", "program", "args"}},
        {"properties",
         {{"environment", {{"type", "string"}, {"enum", {"host"}}}},
          {"distribution",
           {{"type", {"string", "null"}}, {"description", "Exact running WSL distribution. Null on the host."}}},
          {"program", {{"type", "string"}}},
          {"args", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
    };
    return {{"type", "function"},
            {"name", "run_local_command"},
            {"strict", true},
            {"description", description},
            {"parameters", std::move(parameters)}};
}

nlohmann::json result_object(const Output& output) {
    nlohmann::json exit_code = nullptr;
    if (output.status.code) exit_code = *output.status.code;
    return {{"exitCode", std::move(exit_code)},
            {"stderr", display_excerpt(unicode::to_utf8_lossy(output.err))},
            {"stdout", display_excerpt(unicode::to_utf8_lossy(output.out))}};
}

}  // namespace

const Programs& host() {
    static const Programs programs{
        {{"uname", "/usr/bin/uname"},
         {"uptime", "/usr/bin/uptime"},
         {"free", "/usr/bin/free"},
         {"df", "/usr/bin/df"},
         {"getconf", "/usr/bin/getconf"},
         {"pgrep", "/usr/bin/pgrep"},
         {"pactl", "/usr/bin/pactl"},
         {"wpctl", "/usr/bin/wpctl"}},
        8000ms,
        32768,
    };
    return programs;
}

const nlohmann::json& catalog() {
    static const nlohmann::json tool = make_catalog();
    return tool;
}

Diagnostic Diagnostic::parse(std::string_view arguments, const Programs& programs) {
    Request request;
    try {
        request = json::from_text<Request>(arguments);
    } catch (const Error&) {
        rethrow_with("Invalid command arguments");
    }
    if (request.environment != Environment::host || request.distribution)
        throw Error("Use the host without a distribution, or supply a running WSL distribution on Windows");
    if (!in_catalog(request.program, request.args))
        throw Error("This program and argument combination is outside the local diagnostics catalog");
    auto path = programs.paths.find(request.program);
    if (path == programs.paths.end()) throw Bug("no path for the diagnostic program " + request.program);
    return {path->second, std::move(request.args), ToolExecution{}, programs.time_limit, programs.output_limit};
}

nlohmann::json Diagnostic::execute(const RunControl& control) const {
    for (;;) {
        if (control.checkpoint) control.checkpoint();
        std::stop_token change = control.next_change ? control.next_change() : std::stop_token{};
        std::optional<Output> output;
        std::exception_ptr failure;
        try {
            output = run(*this, change);
        } catch (...) {
            failure = std::current_exception();
        }
        // A change of the run state wins over whatever the run gave: its output is dropped, and
        // after the checkpoint (resumed, or cancelled) the command starts again from the beginning.
        if (change.stop_requested()) continue;
        if (failure) std::rethrow_exception(failure);
        return result_object(*output);
    }
}

Output run(const Diagnostic& diagnostic, std::stop_token stop) {
    os::Command command;
    command.program = diagnostic.program;
    command.args = diagnostic.args;
    command.env = {{"LC_ALL", "C"}};
    command.timeout = diagnostic.time_limit;
    command.stdout_limit = command.stderr_limit = diagnostic.output_limit;
    command.stop = std::move(stop);
    os::RunResult result;
    try {
        result = os::run(command);
    } catch (const Error&) {
        rethrow_with("Could not start " + diagnostic.program);
    }
    if (result.stopped) throw runtime::Cancelled();
    if (result.timed_out) {
        try {
            throw runtime::TimedOut();
        } catch (const runtime::TimedOut&) {
            rethrow_with("Command timed out");
        }
    }
    if (result.output_exceeded) throw Error("Command output exceeded the limit");
    return {result.status, std::move(result.out), std::move(result.err)};
}

}  // namespace pellumbrax::map_assistant::terminal
