// Volume and settings pages for the assistant. The programs come from a fixed table and get
// only fixed arguments and a number, so nothing the model writes reaches a command line.
#include "app/map_assistant/device.hpp"

#include <filesystem>
#include <system_error>

#include "platform/error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/os/environment.hpp"
#include "platform/os/process.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::map_assistant::device {

constexpr auto json_describe(json::Tag<Control>) {
    return json::enumeration<Control>("enum Control", {{"open_settings", Control::open_settings},
                                                       {"set_volume", Control::set_volume}});
}
constexpr auto json_describe(json::Tag<Page>) {
    return json::enumeration<Page>("enum Page",
                                   {{"general", Page::general}, {"sound", Page::sound}, {"display", Page::display}});
}
constexpr auto json_describe(json::Tag<Request>) {
    return json::record<Request>("struct Request", json::field("action", &Request::action),
                                 json::field("page", &Request::page), json::field("percent", &Request::percent))
        .deny_unknown();
}

namespace {

using namespace std::chrono_literals;

nlohmann::json make_catalog() {
    nlohmann::json parameters = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"action", "page", "percent"}},
        {"properties",
         {{"action", {{"type", "string"}, {"enum", {"open_settings", "set_volume"}}}},
          {"page",
           {{"type", {"string", "null"}},
            {"enum", {"general", "sound", "display", nullptr}},
            {"description", "Settings page for open_settings. Null for set_volume."}}},
          {"percent",
           {{"type", {"integer", "null"}},
            {"description", "Volume from 0 through 100 for set_volume. Null for open_settings."}}}}},
    };
    return {{"type", "function"},
            {"name", "device_control"},
            {"strict", true},
            {"description",
             "Use a native device control explicitly requested by the user. Open a settings page or set media "
             "volume. Use run_local_command for diagnostics."},
            {"parameters", std::move(parameters)}};
}

const char* page_name(Page page) {
    switch (page) {
    case Page::general: return "general";
    case Page::sound: return "sound";
    case Page::display: return "display";
    }
    throw Bug("unknown settings page");
}

bool regular_file(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

const Programs& host() {
    static const Programs programs{
        {{"/usr/bin/wpctl", {"set-volume", "@DEFAULT_AUDIO_SINK@"}},
         {"/usr/bin/pactl", {"set-sink-volume", "@DEFAULT_SINK@"}}},
        3000ms,
        {"/usr/bin/systemsettings", "kcm_pulseaudio", "kcm_kscreen"},
        {"/usr/bin/gnome-control-center", "sound", "display"},
    };
    return programs;
}

const nlohmann::json& catalog() {
    static const nlohmann::json tool = make_catalog();
    return tool;
}

Action Action::parse(std::string_view arguments) {
    const Request request = json::from_text<Request>(arguments);
    constexpr const char* one_of = "Provide only the page or volume percentage for the selected action";
    if (request.action == Control::set_volume) {
        if (request.page || !request.percent) throw Error(one_of);
        if (*request.percent > 100) throw Error("Volume must be between 0 and 100 percent");
        return {SetVolume{*request.percent}};
    }
    if (!request.page || request.percent) throw Error(one_of);
    return {OpenSettings{*request.page}};
}

bool audio_command(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds time_limit) {
    os::Command command;
    command.program = program;
    command.args = args;
    command.env = {{"LC_ALL", "C"}};
    // Nothing of what the program says is used, so its outputs go nowhere.
    command.stdout_mode = command.stderr_mode = os::Stdio::null;
    command.timeout = time_limit;
    try {
        os::RunResult result = os::run(command);
        return !result.timed_out && result.status.success();
    } catch (const Error&) {
        return false;  // not installed or not startable: try the next way
    }
}

nlohmann::json set_volume(uint8_t percent, const Programs& programs) {
    const std::string volume = std::to_string(percent) + "%";
    for (const VolumeCommand& way : programs.volume) {
        std::vector<std::string> args = way.args;
        args.push_back(volume);
        if (audio_command(way.program, args, programs.volume_time_limit))
            return {{"requestedPercent", percent}, {"status", "changed"}};
    }
    throw Error("Could not set the volume through PipeWire or PulseAudio");
}

bool is_kde(std::string_view desktop) {
    for (;;) {
        size_t colon = desktop.find(':');
        std::string_view item = desktop.substr(0, colon);
        if (item.size() == 3 && (item[0] | 0x20) == 'k' && (item[1] | 0x20) == 'd' && (item[2] | 0x20) == 'e')
            return true;
        if (colon == std::string_view::npos) return false;
        desktop.remove_prefix(colon + 1);
    }
}

std::optional<SettingsApp> settings_app(std::string_view desktop, const Programs& programs) {
    const bool kde = regular_file(programs.kde.program);
    const bool gnome = regular_file(programs.gnome.program);
    if (kde && (is_kde(desktop) || !gnome)) return programs.kde;
    if (gnome) return programs.gnome;
    return std::nullopt;
}

nlohmann::json open_settings(Page page, const Programs& programs) {
    std::string desktop = os::env("XDG_CURRENT_DESKTOP").value_or("");
    if (!unicode::is_valid_utf8(desktop)) desktop.clear();
    std::optional<SettingsApp> app = settings_app(desktop, programs);
    if (!app) throw Error("No supported desktop settings app found");

    os::Command command;
    command.program = app->program;
    if (page == Page::sound) command.args = {app->sound};
    if (page == Page::display) command.args = {app->display};
    command.stdin_mode = command.stdout_mode = command.stderr_mode = os::Stdio::null;
    try {
        os::spawn_detached(command);
    } catch (const Error&) {
        rethrow_with("Could not launch desktop settings");
    }
    return {{"page", page_name(page)}, {"status", "launched"}};
}

nlohmann::json execute(const Action& action, const Programs& programs) {
    if (const auto* volume = std::get_if<SetVolume>(&action.what)) return set_volume(volume->percent, programs);
    return open_settings(std::get<OpenSettings>(action.what).page, programs);
}

}  // namespace pellumbrax::map_assistant::device
