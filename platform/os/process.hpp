// The one process runner. Programs are started by absolute path with an argument vector, never
// through a shell; every other descriptor of ours is closed in the child; a time-out, an output
// limit or a stop request kills the child's whole process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/fd.hpp"

namespace pellumbrax::os {

enum class Stdio { null, pipe, inherit };

struct Command {
    std::string program;                 // an absolute path; see find_program
    std::vector<std::string> args;       // after the program itself (argv[1]...)
    bool clear_env = false;              // start from an empty environment
    // Applied in order over the inherited (or empty) environment: a value sets, nullopt removes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> cwd;      // absent: ours
    std::optional<std::string> input;    // run(): bytes for standard input; absent: the null device
    Stdio stdin_mode = Stdio::null;      // Child::spawn only (run() decides by `input`)
    Stdio stdout_mode = Stdio::pipe;
    Stdio stderr_mode = Stdio::pipe;
    std::optional<std::chrono::milliseconds> timeout;  // run(): for the whole run
    size_t stdout_limit = std::numeric_limits<size_t>::max();  // run(): bytes kept at most
    size_t stderr_limit = std::numeric_limits<size_t>::max();
    std::stop_token stop;                // run(): a stop request kills the child and returns
};

// How a child ended: exit code when it exited by itself, signal when a signal ended it.
struct ExitStatus {
    int wait_status = 0;  // as waitpid reports it
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
};

struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;        // the time-out passed; the child was killed
    bool output_exceeded = false;  // out or err passed its limit; the child was killed
    bool stopped = false;          // the stop token fired; the child was killed
};

// Runs a command to its end (or time-out, limit, stop) and collects its output. A child that
// cannot be started throws Error with the operating system's text ("No such file or directory").
RunResult run(const Command& command);

// Starts a command and leaves it running: it gets its own session, is never killed by us, and is
// reaped in the background so that it leaves no zombie. Standard streams follow the command's
// modes, with `pipe` meaning the null device.
void spawn_detached(const Command& command);

// A long-lived child with open pipes (an MCP server spoken to over its standard streams). The
// destructor kills the process group and reaps the child if that has not happened yet.
class Child {
public:
    static Child spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Writes all bytes to standard input (blocking). A child that closed its input gives a
    // FileError ("Broken pipe"), never a signal to us.
    void write_input(std::string_view bytes);
    void close_input();

    enum class ReadStatus { line, eof, timed_out, too_long };
    struct Line {
        ReadStatus status = ReadStatus::eof;
        std::string text;  // without its "\n"
    };
    // The next line of standard output. A final line without "\n" is returned before eof; a line
    // longer than max_bytes gives too_long (the rest of it stays unread).
    Line read_line(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   size_t max_bytes = 16 * 1024 * 1024);

    // Whatever standard error holds now (up to max_bytes), without waiting; "" at its end.
    std::string read_errors_available(size_t max_bytes = 65536);

    // Descriptors for callers that poll themselves; -1 where the stream is not a pipe.
    int input_fd() const { return in_.get(); }
    int output_fd() const { return out_.get(); }
    int errors_fd() const { return err_.get(); }

    // SIGKILL to the child's process group; nothing once the child was reaped. Safe from any
    // thread, also while another one waits.
    void kill();
    // Blocks until the child ends and reaps it; later calls return the same status.
    ExitStatus wait();
    // The status if the child has ended (reaping it), else nullopt.
    std::optional<ExitStatus> try_wait();

private:
    Child() = default;

    pid_t pid_ = -1;
    UniqueFd in_, out_, err_;
    std::string out_buffer_;
    bool out_eof_ = false;
    std::mutex mutex_;                 // guards reaped_ and status_ against kill()
    bool reaped_ = false;
    ExitStatus status_;
};

// The absolute path of a program: `name` itself when it holds a "/" (made absolute against the
// working directory), else the first executable regular file of that name in the search path
// (`path_value`, or our PATH, or "/usr/local/bin:/usr/bin:/bin"). Relative and empty entries of
// the search path are skipped, so the working directory is never searched by accident.
std::optional<std::string> find_program(std::string_view name,
                                        std::optional<std::string_view> path_value = std::nullopt);

// The absolute path of `name` as the command's child would see its search path: find_program over
// the PATH the command's environment gives the child (its last setting in `env`, else ours unless
// the environment is cleared; no PATH at all searches the default folders).
std::optional<std::string> find_program_for(const Command& command, std::string_view name);

// Decodes a waitpid status.
ExitStatus exit_status(int wait_status);

}  // namespace pellumbrax::os
