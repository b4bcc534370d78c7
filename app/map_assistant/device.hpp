// The assistant's `device_control` tool: the media volume of the default audio output through
// PipeWire's wpctl or PulseAudio's pactl, and the desktop's settings application on a page.
//
//   const nlohmann::json& tool = device::catalog();
//   device::Action a = device::Action::parse(arguments);   // throws the model's error
//   nlohmann::json result = device::execute(a);            // {requestedPercent, status} / {page, status}
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellumbrax::map_assistant::device {

enum class Control { open_settings, set_volume };
enum class Page { general, sound, display };

// The call's arguments as the model sent them.
struct Request {
    Control action = Control::open_settings;
    std::optional<Page> page;
    std::optional<uint8_t> percent;
};

// One way of setting the volume: the program and its arguments before the volume text ("40%").
struct VolumeCommand {
    std::string program;
    std::vector<std::string> args;
};

// A settings application and the argument that opens each page ("general" opens with none).
struct SettingsApp {
    std::string program;
    std::string sound;
    std::string display;
};

// The programs this tool starts. Data, so that tests can hand stand-ins and a shorter time
// limit; production uses host().
struct Programs {
    std::vector<VolumeCommand> volume;          // tried in order until one succeeds
    std::chrono::milliseconds volume_time_limit;
    SettingsApp kde;
    SettingsApp gnome;
};
// wpctl then pactl under /usr/bin with 3 seconds each; systemsettings and gnome-control-center.
const Programs& host();

// The tool definition offered to the model; the same value each time.
const nlohmann::json& catalog();

struct OpenSettings {
    Page page;
};
struct SetVolume {
    uint8_t percent;  // 0 to 100
};

// A checked device action.
struct Action {
    std::variant<OpenSettings, SetVolume> what;

    // Reads and checks the argument text; throws Error with the model's message (the reader's
    // own message when the text is no valid request).
    static Action parse(std::string_view arguments);

    bool sets_volume() const { return std::holds_alternative<SetVolume>(what); }
};

// Sets the volume through the first volume command that succeeds:
// {"requestedPercent": percent, "status": "changed"}, or "Could not set the volume through
// PipeWire or PulseAudio" when none did.
nlohmann::json set_volume(uint8_t percent, const Programs& programs = host());

// Runs one volume command (LC_ALL=C, outputs discarded) and tells whether it exited by itself
// with code 0 within the time limit; a program that does not start, a time-out (it is killed)
// or a signal is a failure.
bool audio_command(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds time_limit);

// Whether XDG_CURRENT_DESKTOP names KDE: one of its ":"-separated items is "kde" in any case.
bool is_kde(std::string_view desktop);

// The settings application for the desktop (XDG_CURRENT_DESKTOP's value): KDE's when it is
// installed and the desktop is KDE or GNOME's is missing, else GNOME's when it is installed.
std::optional<SettingsApp> settings_app(std::string_view desktop, const Programs& programs = host());

// Starts the settings application on the page and returns at once ({"page", "status":
// "launched"}); the application lives on its own and is reaped when it ends.
nlohmann::json open_settings(Page page, const Programs& programs = host());

// Runs a checked action: set_volume or open_settings.
nlohmann::json execute(const Action& action, const Programs& programs = host());

}  // namespace pellumbrax::map_assistant::device
