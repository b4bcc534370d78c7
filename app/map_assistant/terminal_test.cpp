// The run_local_command tool: its catalogue and argument checks, and the runner's limits, signals,
// run-state changes and cancellation with real child processes.
#include "app/map_assistant/terminal.hpp"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "testing/eventually.hpp"
#include "testing/failure.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::map_assistant::terminal {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::failure;
using testing::failure_message;

const std::string outside = "This program and argument combination is outside the local diagnostics catalog";
const std::string host_only = "Use the host without a distribution, or supply a running WSL distribution on Windows";

std::string call(std::string_view program, std::string_view args_json) {
    return R"({"environment":"host","distribution":null,"program":")" + std::string(program) + R"(","args":)" +
           std::string(args_json) + "}";
}

TEST(Terminal, ToolDefinitionIsTheFixedFunctionTool) {
    const nlohmann::json& tool = catalog();
    EXPECT_EQ(&tool, &catalog());
    const std::string first =
        "Execute one approved read-only local diagnostic program and return its exit code, stdout and stderr. "
        "Pass the program name and separate arguments, never shell syntax. ";
    const std::string hosts =
        "uname -srm; uptime; free -m; df -h /; getconf _NPROCESSORS_ONLN; pgrep -x NAME; pactl info, list short "
        "sinks|sources|sink-inputs, get-default-sink, get-sink-volume @DEFAULT_SINK@; wpctl get-volume "
        "@DEFAULT_AUDIO_SINK@.";
    EXPECT_EQ(first.size(), 167u);
    EXPECT_EQ(hosts.size(), 218u);
    EXPECT_EQ(tool.dump(), R"({"description":")" + first + "For host: " + hosts +
                               R"(","name":"run_local_command","parameters":{"additionalProperties":false,)"
                               R"("properties":{"args":{"items":{"type":"string"},"type":"array"},)"
                               R"("distribution":{"description":"Exact running WSL distribution. Null on the host.",)"
                               R"("type":["string","null"]},"environment":{"enum":["host"],"type":"string"},)"
                               R"("program":{"type":"string"}},"required":["environment","distribution","program",)"
                               R"("args"],"type":"object"},"strict":true,"type":"function"})");
}

TEST(Terminal, ProductionRunsTheFixedProgramsForEightSecondsAndThirtyTwoKibibytes) {
    const Programs& p = host();
    EXPECT_EQ(p.time_limit, 8000ms);
    EXPECT_EQ(p.output_limit, 32768u);
    const std::map<std::string, std::string, std::less<>> paths = {
        {"df", "/usr/bin/df"},         {"free", "/usr/bin/free"},     {"getconf", "/usr/bin/getconf"},
        {"pactl", "/usr/bin/pactl"},   {"pgrep", "/usr/bin/pgrep"},   {"uname", "/usr/bin/uname"},
        {"uptime", "/usr/bin/uptime"}, {"wpctl", "/usr/bin/wpctl"}};
    EXPECT_EQ(p.paths, paths);

    Diagnostic d = Diagnostic::parse(call("uname", R"(["-srm"])"));
    EXPECT_EQ(d.program, "/usr/bin/uname");
    EXPECT_EQ(d.args, std::vector<std::string>{"-srm"});
    EXPECT_EQ(d.time_limit, 8000ms);
    EXPECT_EQ(d.output_limit, 32768u);
    // The tool event's `execution` of an accepted call.
    EXPECT_EQ(json::to_text(d.execution), R"({"kind":"linux"})");
}

TEST(Terminal, OnlyWholeCatalogueRowsAreAccepted) {
    const std::string name64(64, 'a');
    struct Case {
        std::string program, args;
        bool accepted;
    } cases[] = {
        {"uname", "[]", true},
        {"uname", R"(["-srm"])", true},
        {"uname", R"(["-a"])", false},
        {"uname", R"(["-srm","-a"])", false},
        {"/usr/bin/uname", "[]", false},
        {"UNAME", "[]", false},
        {"uptime", "[]", true},
        {"uptime", R"(["-p"])", false},
        {"free", R"(["-m"])", true},
        {"free", R"(["-h"])", false},
        {"free", "[]", false},
        {"df", R"(["-h","/"])", true},
        {"df", R"(["-h"])", false},
        {"df", R"(["/","-h"])", false},
        {"getconf", R"(["_NPROCESSORS_ONLN"])", true},
        {"getconf", R"(["PATH"])", false},
        {"pgrep", R"(["-x","pipewire"])", true},
        {"pgrep", R"(["-x","Xorg_9-a"])", true},
        {"pgrep", R"(["-x",")" + name64 + R"("])", true},
        {"pgrep", R"(["-x",")" + name64 + R"(a"])", false},
        {"pgrep", R"(["-x",""])", false},
        {"pgrep", R"(["-x","-f"])", false},
        {"pgrep", R"(["-x","_x"])", false},
        {"pgrep", R"(["-x","a.b"])", false},
        {"pgrep", R"(["-x","a b"])", false},
        {"pgrep", R"(["-x","ä"])", false},
        {"pgrep", R"(["pipewire"])", false},
        {"pgrep", R"(["-x","a","b"])", false},
        {"pactl", R"(["info"])", true},
        {"pactl", R"(["get-default-sink"])", true},
        {"pactl", R"(["get-sink-volume","@DEFAULT_SINK@"])", true},
        {"pactl", R"(["get-sink-volume"])", false},
        {"pactl", R"(["list","short","sinks"])", true},
        {"pactl", R"(["list","short","sources"])", true},
        {"pactl", R"(["list","short","sink-inputs"])", true},
        {"pactl", R"(["list","short"])", false},
        {"pactl", R"(["list","sinks"])", false},
        {"pactl", R"(["list","short","sinks","x"])", false},
        {"pactl", R"(["list","short","modules"])", false},
        {"pactl", R"(["set-sink-volume","@DEFAULT_SINK@","100%"])", false},
        {"wpctl", R"(["get-volume","@DEFAULT_AUDIO_SINK@"])", true},
        {"wpctl", R"(["set-volume","@DEFAULT_AUDIO_SINK@","1"])", false},
        {"sh", R"(["-c","uname"])", false},
        {"", "[]", false},
    };
    for (const Case& c : cases) {
        const std::string text = call(c.program, c.args);
        EXPECT_EQ(failure_message([&] { Diagnostic::parse(text); }), c.accepted ? "no error" : outside) << text;
    }
}

TEST(Terminal, ArgumentsAreReadStrictlyAndOnlyTheHostIsAccepted) {
    // The environment and distribution are checked before the catalogue.
    EXPECT_EQ(failure_message([] {
                  Diagnostic::parse(R"({"environment":"wsl","distribution":null,"program":"uname","args":[]})");
              }),
              host_only);
    EXPECT_EQ(failure_message([] {
                  Diagnostic::parse(R"({"environment":"wsl","distribution":"Ubuntu","program":"x","args":[]})");
              }),
              host_only);
    EXPECT_EQ(failure_message([] {
                  Diagnostic::parse(R"({"environment":"host","distribution":"","program":"uname","args":[]})");
              }),
              host_only);
    EXPECT_NO_THROW(Diagnostic::parse(R"({"environment":"host","program":"uname","args":[]})"));
    EXPECT_EQ(Diagnostic::parse(R"({"environment":"host","distribution":null,"program":"uname","args":[]} )").program,
              "/usr/bin/uname");

    struct Case {
        std::string text, chain;
    } cases[] = {
        {R"({"environment":"host","distribution":null,"program":"uname","args":[],"cwd":"/"})",
         "Invalid command arguments: unknown field `cwd`, expected one of `environment`, `distribution`, "
         "`program`, `args` at line 1 column 75"},
        {R"({"distribution":null,"program":"uname","args":[]})",
         "Invalid command arguments: missing field `environment` at line 1 column 49"},
        {R"({"environment":"host","program":"uname"})",
         "Invalid command arguments: missing field `args` at line 1 column 40"},
        {R"({"environment":"mac","program":"uname","args":[]})",
         "Invalid command arguments: unknown variant `mac`, expected `host` or `wsl` at line 1 column 20"},
        {R"({"environment":"host","program":"uname","args":"-srm"})",
         "Invalid command arguments: invalid type: string \"-srm\", expected a sequence at line 1 column 53"},
        {R"({"environment":"host","program":"uname","args":[]} x)",
         "Invalid command arguments: trailing characters at line 1 column 52"},
        {"uname -srm", "Invalid command arguments: expected value at line 1 column 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure([&] { Diagnostic::parse(c.text); }), c.chain) << c.text;
}

// A catalogue whose programs are stand-in scripts in a scratch folder.
class TerminalRun : public ::testing::Test {
protected:
    testing::TempDir dir_{"pb-terminal"};
    Programs programs{{}, 8000ms, 32768};

    // Puts a stand-in for the catalogue program `name` and returns its checked call.
    Diagnostic stand_in(const std::string& name, const std::string& script, std::string_view args = "[]") {
        const std::filesystem::path path = dir_ / name;
        testing::put_program(path, script);
        programs.paths[name] = path.string();
        return Diagnostic::parse(call(name, args), programs);
    }
};

TEST_F(TerminalRun, GivesExitCodeAndBothOutputsInTheCLocale) {
    Diagnostic d = stand_in("free", R"(printf 'args:%s|' "$@"; printf 'locale:%s' "$LC_ALL"; echo warn >&2; exit 3)",
                            R"(["-m"])");
    EXPECT_EQ(d.execute({}).dump(), R"({"exitCode":3,"stderr":"warn\n","stdout":"args:-m|locale:C"})");
}

TEST_F(TerminalRun, SignalGivesNullExitCodeAndInvalidUtf8IsReplaced) {
    EXPECT_EQ(stand_in("uptime", "kill -KILL $$").execute({}).dump(), R"({"exitCode":null,"stderr":"","stdout":""})");
    nlohmann::json r = stand_in("uname", R"(printf 'a\377b\340\200c')").execute({});
    EXPECT_EQ(r["stdout"], "a\uFFFDb\uFFFD\uFFFDc");
    EXPECT_EQ(r["exitCode"], 0);
}

TEST_F(TerminalRun, OutputsUpToTheLimitAreShownAsExcerpts) {
    nlohmann::json r = stand_in("uname", "head -c 32768 /dev/zero | tr '\\0' x; head -c 4000 /dev/zero | tr '\\0' y >&2")
                           .execute({});
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(r["stdout"], std::string(4000, 'x') + "\u2026");
    EXPECT_EQ(r["stderr"], std::string(4000, 'y'));
}

TEST_F(TerminalRun, MoreThanTheLimitOnEitherStreamIsAnErrorNotACut) {
    EXPECT_EQ(failure([&] { stand_in("uname", "head -c 32769 /dev/zero").execute({}); }),
              "Command output exceeded the limit");
    // The program is killed at once, not waited for.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { stand_in("uptime", "head -c 40000 /dev/zero >&2; sleep 30").execute({}); }),
              "Command output exceeded the limit");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(TerminalRun, ProgramPastTheTimeLimitIsKilledWithItsProcessGroup) {
    programs.time_limit = 300ms;
    const std::filesystem::path pid_file = dir_ / "sleeper.pid";
    Diagnostic d = stand_in("uname", "echo started; sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { d.execute({}); }), "Command timed out: deadline has elapsed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

    // The program's own child went with it (gone, or a zombie waiting for its new parent).
    const std::string pid = testing::file_text(pid_file);
    ASSERT_FALSE(pid.empty());
    const std::filesystem::path stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    EXPECT_TRUE(eventually([&] {
        const std::string s = testing::file_text(stat);
        return s.empty() || s.find(") Z ") != std::string::npos;
    })) << "the stand-in's sleep to end";
}

TEST_F(TerminalRun, MissingProgramCannotStart) {
    programs.paths["df"] = (dir_ / "missing" / "df").string();
    Diagnostic d = Diagnostic::parse(call("df", R"(["-h","/"])"), programs);
    EXPECT_EQ(failure([&] { d.execute({}); }),
              "Could not start " + (dir_ / "missing" / "df").string() + ": No such file or directory");
}

TEST_F(TerminalRun, RunStateChangeKillsTheProgramAndRunsItAgainAfterTheCheckpoint) {
    const std::filesystem::path started = dir_ / "started";
    Diagnostic d = stand_in("uname",
                            "if [ -e '" + started.string() + "' ]; then echo second; exit 0; fi\n"
                            "touch '" + started.string() + "'; exec sleep 30");
    std::stop_source change;
    std::atomic<int> checkpoints = 0;
    RunControl control{[&] { ++checkpoints; }, [&] {
                           // A fresh change watch for every run after the first.
                           if (checkpoints > 1) return std::stop_source().get_token();
                           return change.get_token();
                       }};
    nlohmann::json result;
    std::thread turn([&] { result = d.execute(control); });
    const bool running = eventually([&] { return std::filesystem::exists(started); });
    change.request_stop();  // paused, and at once resumed: the checkpoint lets it go on
    turn.join();
    ASSERT_TRUE(running) << "the first run to start";
    EXPECT_EQ(checkpoints, 2);
    EXPECT_EQ(result.dump(), R"({"exitCode":0,"stderr":"","stdout":"second\n"})");
}

TEST_F(TerminalRun, CancellationEndsTheCallWithTheCheckpointsError) {
    const std::filesystem::path started = dir_ / "started";
    Diagnostic d = stand_in("uname", "touch '" + started.string() + "'; exec sleep 30");
    std::stop_source change;
    std::atomic<int> checkpoints = 0;
    RunControl control{[&] {
                           if (++checkpoints > 1) throw Error("Map request cancelled");
                       },
                       [&] { return change.get_token(); }};
    std::string outcome;
    std::thread turn([&] { outcome = failure([&] { d.execute(control); }); });
    const bool running = eventually([&] { return std::filesystem::exists(started); });
    change.request_stop();
    turn.join();
    ASSERT_TRUE(running) << "the run to start";
    EXPECT_EQ(outcome, "Map request cancelled");

    // Cancelled before the start: nothing runs.
    std::filesystem::remove(started);
    RunControl cancelled{[] { throw Error("Map request cancelled"); }, [] { return std::stop_token{}; }};
    EXPECT_EQ(failure([&] { d.execute(cancelled); }), "Map request cancelled");
    EXPECT_FALSE(std::filesystem::exists(started));
}

TEST(Terminal, RealCatalogueProgramsRun) {
    nlohmann::json uname = Diagnostic::parse(call("uname", "[]")).execute({});
    EXPECT_EQ(uname["exitCode"], 0);
    EXPECT_EQ(uname["stdout"], "Linux\n");
    // A non-zero exit code is an answer, not a failure.
    nlohmann::json pgrep = Diagnostic::parse(call("pgrep", R"(["-x","no-such-process-pb"])")).execute({});
    EXPECT_EQ(pgrep["exitCode"], 1);
}

}  // namespace
}  // namespace pellumbrax::map_assistant::terminal
