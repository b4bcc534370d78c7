// The device_control tool: its definition, argument checks, and the volume and settings programs,
// played by stand-in scripts run as child processes.
#include "app/map_assistant/device.hpp"

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/failure.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::map_assistant::device {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::failure;
using testing::failure_message;

const std::string one_of = "Provide only the page or volume percentage for the selected action";

TEST(Device, ToolDefinitionIsTheFixedFunctionTool) {
    EXPECT_EQ(&catalog(), &catalog());
    EXPECT_EQ(catalog().dump(),
              R"({"description":"Use a native device control explicitly requested by the user. Open a settings page )"
              R"(or set media volume. Use run_local_command for diagnostics.","name":"device_control",)"
              R"("parameters":{"additionalProperties":false,"properties":{"action":{"enum":["open_settings",)"
              R"("set_volume"],"type":"string"},"page":{"description":"Settings page for open_settings. Null for )"
              R"(set_volume.","enum":["general","sound","display",null],"type":["string","null"]},"percent":)"
              R"({"description":"Volume from 0 through 100 for set_volume. Null for open_settings.","type":)"
              R"(["integer","null"]}},"required":["action","page","percent"],"type":"object"},"strict":true,)"
              R"("type":"function"})");
}

TEST(Device, ProductionProgramsAndTimeLimit) {
    const Programs& p = host();
    ASSERT_EQ(p.volume.size(), 2u);
    EXPECT_EQ(p.volume[0].program, "/usr/bin/wpctl");
    EXPECT_EQ(p.volume[0].args, (std::vector<std::string>{"set-volume", "@DEFAULT_AUDIO_SINK@"}));
    EXPECT_EQ(p.volume[1].program, "/usr/bin/pactl");
    EXPECT_EQ(p.volume[1].args, (std::vector<std::string>{"set-sink-volume", "@DEFAULT_SINK@"}));
    EXPECT_EQ(p.volume_time_limit, 3000ms);
    EXPECT_EQ(p.kde.program, "/usr/bin/systemsettings");
    EXPECT_EQ(p.kde.sound, "kcm_pulseaudio");
    EXPECT_EQ(p.kde.display, "kcm_kscreen");
    EXPECT_EQ(p.gnome.program, "/usr/bin/gnome-control-center");
    EXPECT_EQ(p.gnome.sound, "sound");
    EXPECT_EQ(p.gnome.display, "display");
}

TEST(Device, ArgumentsAreCheckedForTheAction) {
    auto volume = [](std::string_view text) { return std::get<SetVolume>(Action::parse(text).what).percent; };
    auto page = [](std::string_view text) { return std::get<OpenSettings>(Action::parse(text).what).page; };
    EXPECT_EQ(volume(R"({"action":"set_volume","page":null,"percent":0})"), 0);
    EXPECT_EQ(volume(R"({"action":"set_volume","percent":100})"), 100);
    EXPECT_TRUE(Action::parse(R"({"action":"set_volume","percent":5})").sets_volume());
    EXPECT_EQ(page(R"({"action":"open_settings","page":"sound","percent":null})"), Page::sound);
    EXPECT_EQ(page(R"({"action":"open_settings","page":"general"})"), Page::general);
    EXPECT_FALSE(Action::parse(R"({"action":"open_settings","page":"display"})").sets_volume());

    struct Case {
        std::string text, message;
    } cases[] = {
        {R"({"action":"set_volume","page":null,"percent":101})", "Volume must be between 0 and 100 percent"},
        {R"({"action":"set_volume","page":null,"percent":255})", "Volume must be between 0 and 100 percent"},
        {R"({"action":"set_volume","page":"sound","percent":50})", one_of},
        {R"({"action":"set_volume","page":null,"percent":null})", one_of},
        {R"({"action":"set_volume"})", one_of},
        {R"({"action":"open_settings","page":"sound","percent":10})", one_of},
        {R"({"action":"open_settings","page":null,"percent":null})", one_of},
        {R"({"action":"open_settings"})", one_of},
        // The reader's own message, with nothing around it.
        {R"({"action":"set_volume","page":null,"percent":256})",
         "invalid value: integer `256`, expected u8 at line 1 column 48"},
        {R"({"action":"set_volume","page":null,"percent":-1})",
         "invalid value: integer `-1`, expected u8 at line 1 column 47"},
        {R"({"action":"set_volume","page":null,"percent":1.5})",
         "invalid type: floating point `1.5`, expected u8 at line 1 column 48"},
        {R"({"action":"set_volume","page":null,"percent":50,"sink":"x"})",
         "unknown field `sink`, expected one of `action`, `page`, `percent` at line 1 column 54"},
        {R"({"action":"mute","page":null,"percent":null})",
         "unknown variant `mute`, expected `open_settings` or `set_volume` at line 1 column 16"},
        {R"({"action":"open_settings","page":"network","percent":null})",
         "unknown variant `network`, expected one of `general`, `sound`, `display` at line 1 column 42"},
        {R"({"page":"sound","percent":null})", "missing field `action` at line 1 column 31"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure([&] { Action::parse(c.text); }), c.message) << c.text;
}

// Stand-ins for wpctl and pactl that record their arguments and locale, then do as told.
class Volume : public ::testing::Test {
protected:
    testing::TempDir dir_{"pb-volume"};
    Programs programs{{{(dir_ / "wpctl").string(), {"set-volume", "@DEFAULT_AUDIO_SINK@"}},
                       {(dir_ / "pactl").string(), {"set-sink-volume", "@DEFAULT_SINK@"}}},
                      3000ms,
                      {},
                      {}};

    void put(const std::string& name, const std::string& then) {
        testing::put_program(dir_ / name, R"(printf '%s|' "$@" "$LC_ALL" > ')" + (dir_ / (name + ".args")).string() +
                                              "'\n" + then);
    }
    std::string args(const std::string& name) { return testing::file_text(dir_ / (name + ".args")); }
};

TEST_F(Volume, WpctlFirstAndPactlNeverWhenItWorks) {
    put("wpctl", "exit 0");
    put("pactl", "exit 0");
    EXPECT_EQ(set_volume(40, programs).dump(), R"({"requestedPercent":40,"status":"changed"})");
    EXPECT_EQ(args("wpctl"), "set-volume|@DEFAULT_AUDIO_SINK@|40%|C|");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pactl.args"));
}

TEST_F(Volume, PactlWhenWpctlFailsIsMissingOrIsKilled) {
    struct Case {
        std::string name, wpctl;  // empty: not installed
    } cases[] = {{"fails", "exit 1"}, {"signal", "kill -TERM $$"}, {"missing", ""}, {"slow", "exec sleep 30"}};
    programs.volume_time_limit = 300ms;
    for (const Case& c : cases) {
        std::filesystem::remove(dir_ / "wpctl");
        std::filesystem::remove(dir_ / "pactl.args");
        if (!c.wpctl.empty()) put("wpctl", c.wpctl);
        put("pactl", "exit 0");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(set_volume(40, programs).dump(), R"({"requestedPercent":40,"status":"changed"})") << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
        EXPECT_EQ(args("pactl"), "set-sink-volume|@DEFAULT_SINK@|40%|C|") << c.name;
    }
    put("wpctl", "exit 1");
    EXPECT_EQ(set_volume(0, programs)["requestedPercent"], 0);
    EXPECT_EQ(args("wpctl"), "set-volume|@DEFAULT_AUDIO_SINK@|0%|C|");
    EXPECT_EQ(args("pactl"), "set-sink-volume|@DEFAULT_SINK@|0%|C|");
}

TEST_F(Volume, BothFailingFailsTheCall) {
    put("wpctl", "exit 1");
    put("pactl", "exit 2");
    EXPECT_EQ(failure([&] { set_volume(40, programs); }), "Could not set the volume through PipeWire or PulseAudio");
    EXPECT_EQ(args("pactl"), "set-sink-volume|@DEFAULT_SINK@|40%|C|");
    EXPECT_FALSE(audio_command((dir_ / "none").string(), {}, 300ms));
}

TEST(Device, KdeIsOneItemOfTheDesktopList) {
    for (std::string_view kde : {"KDE", "kde", "Kde", "GNOME:KDE", "KDE:GNOME", "x::kDe", "KDE:"})
        EXPECT_TRUE(is_kde(kde)) << kde;
    for (std::string_view other : {"", "GNOME", "X-Cinnamon", "X-KDE", "KDE5", ":", "KD", "K:DE"})
        EXPECT_FALSE(is_kde(other)) << other;
}

class Settings : public ::testing::Test {
protected:
    testing::TempDir dir_{"pb-settings"};
    Programs programs{{}, 3000ms, {(dir_ / "systemsettings").string(), "kcm_pulseaudio", "kcm_kscreen"},
                      {(dir_ / "gnome-control-center").string(), "sound", "display"}};
};

TEST_F(Settings, ApplicationFollowsWhatIsInstalledAndTheDesktop) {
    EXPECT_FALSE(settings_app("KDE", programs));
    EXPECT_EQ(failure([&] { open_settings(Page::general, programs); }), "No supported desktop settings app found");

    testing::put_program(dir_ / "systemsettings", "exit 0");
    EXPECT_EQ(settings_app("GNOME", programs)->program, programs.kde.program);  // the only one
    testing::put_program(dir_ / "gnome-control-center", "exit 0");
    for (std::string_view desktop : {"KDE", "kde", "GNOME:KDE"})
        EXPECT_EQ(settings_app(desktop, programs)->program, programs.kde.program) << desktop;
    for (std::string_view desktop : {"GNOME", "X-Cinnamon", ""})
        EXPECT_EQ(settings_app(desktop, programs)->program, programs.gnome.program) << desktop;

    std::filesystem::remove(dir_ / "systemsettings");
    std::filesystem::create_directory(dir_ / "systemsettings");  // not a regular file
    EXPECT_EQ(settings_app("KDE", programs)->program, programs.gnome.program);
}

TEST_F(Settings, OpensThePageWithoutWaitingAndTheEndedAppIsReaped) {
    const std::filesystem::path record = dir_ / "record";
    testing::put_program(dir_ / "gnome-control-center",
                         "printf '%s|' $$ \"$@\" > '" + record.string() + ".tmp'; mv '" + record.string() + ".tmp' '" +
                             record.string() + "'; sleep 2");
    struct Case {
        Page page;
        std::string name, args;
    } cases[] = {{Page::sound, "sound", "sound|"}, {Page::display, "display", "display|"}, {Page::general, "general", ""}};
    for (const Case& c : cases) {
        std::filesystem::remove(record);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(open_settings(c.page, programs).dump(), R"({"page":")" + c.name + R"(","status":"launched"})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "it answers before the app ends";
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); })) << "the app to start";
        const std::string text = testing::file_text(record);
        const std::string pid = text.substr(0, text.find('|'));
        EXPECT_EQ(text.substr(pid.size() + 1), c.args);
        // Once it ends, nothing of it is left: no zombie of ours.
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + pid); })) << "the app to be reaped";
    }
}

TEST_F(Settings, AppThatCannotStartIsReported) {
    testing::put_file(dir_ / "gnome-control-center", "not a program");  // regular, not executable
    EXPECT_EQ(failure([&] { open_settings(Page::sound, programs); }),
              "Could not launch desktop settings: Permission denied");
}

}  // namespace
}  // namespace pellumbrax::map_assistant::device
