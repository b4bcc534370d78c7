#include "platform/os/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os/files.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::os {
namespace {

Command cmd(std::string program, std::vector<std::string> args = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

TEST(Process, RunsByAbsolutePathWithSeparateArguments) {
    RunResult r = run(cmd("/bin/echo", {"hello", "a b", "$HOME;*"}));
    EXPECT_EQ(r.out, "hello a b $HOME;*\n");
    EXPECT_EQ(r.status.code, 0);
    EXPECT_TRUE(r.status.success());
    EXPECT_FALSE(r.timed_out || r.output_exceeded || r.stopped);
}

TEST(Process, ExitCodesSignalsAndStandardError) {
    RunResult three = run(cmd("/bin/sh", {"-c", "echo oops >&2; exit 3"}));
    EXPECT_EQ(three.status.code, 3);
    EXPECT_FALSE(three.status.signal);
    EXPECT_EQ(three.err, "oops\n");
    EXPECT_EQ(three.out, "");

    RunResult killed = run(cmd("/bin/sh", {"-c", "kill -TERM $$"}));
    EXPECT_FALSE(killed.status.code);
    EXPECT_EQ(killed.status.signal, SIGTERM);
    EXPECT_FALSE(killed.status.success());
}

TEST(Process, StandardInputIsPipedOrNull) {
    Command c = cmd("/bin/cat");
    c.input = std::string(1 << 20, 'z') + "end";  // more than a pipe holds, both ways
    RunResult r = run(c);
    EXPECT_EQ(r.out, *c.input);

    RunResult empty = run(cmd("/bin/cat"));  // the null device: cat ends at once
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.status.code, 0);

    // A child that never reads its input still ends normally.
    Command ignoring = cmd("/bin/true");
    ignoring.input = std::string(1 << 20, 'q');
    EXPECT_EQ(run(ignoring).status.code, 0);
}

TEST(Process, TimeOutKillsTheProcessGroup) {
    Command c = cmd("/bin/sh", {"-c", "/bin/sleep 30 & /bin/sleep 30"});
    c.timeout = std::chrono::milliseconds(200);
    RunResult r = run(c);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status.signal, SIGKILL);
    // The backgrounded sleep held our pipes; it was killed too, or run() would not have returned.
    Command single = cmd("/bin/sleep", {"30"});
    single.timeout = std::chrono::milliseconds(100);
    EXPECT_TRUE(run(single).timed_out);
}

TEST(Process, OutputLimitKillsAndNeverTruncatesSilently) {
    Command c = cmd("/bin/sh", {"-c", "head -c 32768 /dev/zero"});
    c.stdout_limit = 32768;
    RunResult exact = run(c);
    EXPECT_FALSE(exact.output_exceeded);
    EXPECT_EQ(exact.out.size(), 32768u);

    c.args = {"-c", "head -c 32769 /dev/zero; sleep 30"};
    RunResult over = run(c);
    EXPECT_TRUE(over.output_exceeded);
    EXPECT_EQ(over.out.size(), 32768u);
    EXPECT_EQ(over.status.signal, SIGKILL);

    Command err = cmd("/bin/sh", {"-c", "yes >&2"});
    err.stderr_limit = 1000;
    EXPECT_TRUE(run(err).output_exceeded);
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    Command c = cmd("/usr/bin/env");
    c.clear_env = true;
    c.env = {{"A", "1"}, {"B", "2"}, {"A", "3"}, {"B", std::nullopt}};
    EXPECT_EQ(run(c).out, "A=3\n");

    setenv("PB_PROCESS_TEST", "inherited", 1);
    Command inherit = cmd("/bin/sh", {"-c", "echo \"$PB_PROCESS_TEST:$LC_ALL\""});
    inherit.env = {{"LC_ALL", "C"}};
    EXPECT_EQ(run(inherit).out, "inherited:C\n");
    unsetenv("PB_PROCESS_TEST");

    Command pwd = cmd("/bin/pwd");
    pwd.cwd = "/usr";
    EXPECT_EQ(run(pwd).out, "/usr\n");
    pwd.cwd = "/definitely/not/here";
    EXPECT_THROW(run(pwd), Error);
}

TEST(Process, StartFailuresAndRelativePrograms) {
    try {
        run(cmd("/definitely/not/a/program"));
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::not_found);
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
    EXPECT_THROW(run(cmd("echo", {"x"})), Bug);
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(dup2(leaked, 57), 0);
    RunResult r = run(cmd("/bin/ls", {"/proc/self/fd"}));
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("57")));
    close(57);
    close(leaked);
}

TEST(Process, StopTokenKillsTheChild) {
    std::stop_source source;
    Command c = cmd("/bin/sleep", {"30"});
    c.stop = source.get_token();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        source.request_stop();
    });
    RunResult r = run(c);
    stopper.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.status.signal, SIGKILL);
}

TEST(Child, StreamsLinesBothWays) {
    Command c = cmd("/bin/cat");
    c.stdin_mode = Stdio::pipe;
    c.stderr_mode = Stdio::null;
    Child child = Child::spawn(c);  // each read bounded: a line that never comes times out
    child.write_input("one\ntwo\n");
    auto first = child.read_line(testing::wait_limit);
    EXPECT_EQ(first.status, Child::ReadStatus::line);
    EXPECT_EQ(first.text, "one");
    EXPECT_EQ(child.read_line(testing::wait_limit).text, "two");
    EXPECT_EQ(child.read_line(std::chrono::milliseconds(30)).status, Child::ReadStatus::timed_out);
    child.write_input("tail without newline");
    child.close_input();
    auto tail = child.read_line(testing::wait_limit);
    EXPECT_EQ(tail.status, Child::ReadStatus::line);
    EXPECT_EQ(tail.text, "tail without newline");
    EXPECT_EQ(child.read_line(testing::wait_limit).status, Child::ReadStatus::eof);
    EXPECT_EQ(child.wait().code, 0);
    EXPECT_EQ(child.wait().code, 0);
}

TEST(Child, LongLinesAndStandardError) {
    Command c = cmd("/bin/sh", {"-c", "printf 'abcdefghij\\n'; echo problem >&2; sleep 30"});
    Child child = Child::spawn(c);
    EXPECT_EQ(child.read_line(std::nullopt, 5).status, Child::ReadStatus::too_long);
    std::string errors;
    for (int i = 0; i < 500 && errors.find('\n') == std::string::npos; ++i) {
        errors += child.read_errors_available();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(errors, "problem\n");
    EXPECT_FALSE(child.try_wait());
    child.kill();
    EXPECT_EQ(child.wait().signal, SIGKILL);
}

TEST(Child, WritingToAChildThatEndedIsAnErrorNotASignal) {
    Command c = cmd("/bin/true");
    c.stdin_mode = Stdio::pipe;
    Child child = Child::spawn(c);
    EXPECT_EQ(child.wait().code, 0);
    EXPECT_THROW(child.write_input(std::string(1 << 20, 'x')), FileError);
}

TEST(Child, DestructorKillsTheChild) {
    pid_t pid;
    {
        Child child = Child::spawn(cmd("/bin/sleep", {"30"}));
        pid = child.pid();
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
}

TEST(Process, DetachedChildOutlivesItsStart) {
    const testing::TempDir dir("pb-detached");
    std::filesystem::path mark = dir / "mark";
    spawn_detached(cmd("/bin/sh", {"-c", "echo started > '" + mark.string() + "'"}));
    for (int i = 0; i < 1000 && !std::filesystem::exists(mark); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST(Process, FindProgram) {
    auto sh = find_program("sh");
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->front(), '/');
    EXPECT_EQ(find_program("sh", std::string_view("relative/dir::/bin")), "/bin/sh");
    EXPECT_EQ(find_program("sh", std::string_view("/nonexistent")), std::nullopt);
    EXPECT_EQ(find_program("no-such-program-anywhere"), std::nullopt);
    EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
    EXPECT_EQ(find_program("/etc/passwd"), std::nullopt);  // not executable
    EXPECT_EQ(find_program(""), std::nullopt);
}

TEST(Process, FindProgramForLooksOnThePathTheChildGets) {
    Command command;
    command.env = {{"PATH", "/nonexistent"}};
    EXPECT_EQ(find_program_for(command, "sh"), std::nullopt);  // the child's PATH, not ours
    command.env.push_back({"PATH", "/nonexistent:/bin"});
    EXPECT_EQ(find_program_for(command, "sh"), "/bin/sh");  // its last setting
    command.env.push_back({"PATH", std::nullopt});
    command.clear_env = true;
    EXPECT_EQ(find_program_for(command, "sh"), find_program("sh", std::string_view("/usr/local/bin:/usr/bin:/bin")));
    command.env.clear();
    command.clear_env = false;
    EXPECT_EQ(find_program_for(command, "sh"), find_program("sh"));  // ours, inherited
}

}  // namespace
}  // namespace pellumbrax::os
