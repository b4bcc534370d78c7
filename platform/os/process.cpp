// Starting, feeding, reading and ending child processes, by posix_spawn.
#include "platform/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/error/error.hpp"
#include "platform/os/files.hpp"

extern char** environ;

namespace pellumbrax::os {

namespace {

using Clock = std::chrono::steady_clock;

// Searched for a program name when there is no PATH at all.
constexpr std::string_view default_search_path = "/usr/local/bin:/usr/bin:/bin";

struct Pipe {
    UniqueFd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_system(errno);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// RAII for the spawn attribute and file action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> env;
    if (!command.clear_env)
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [key, value] : command.env) {
        std::string prefix = key + "=";
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; }),
                  env.end());
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

struct Spawned {
    pid_t pid = -1;
    UniqueFd in, out, err;  // our ends of the pipes asked for
};

Spawned spawn_process(const Command& command, Stdio in_mode, Stdio out_mode, Stdio err_mode,
                      bool new_session) {
    if (command.program.empty() || command.program.front() != '/')
        throw Bug("a program must be started by its absolute path: " + command.program);

    SpawnSetup setup;
    Spawned result;
    UniqueFd child_ends[3];
    const Stdio modes[3] = {in_mode, out_mode, err_mode};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
        case Stdio::null:
            posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::pipe: {
            Pipe p = make_pipe();
            if (fd == 0) {
                child_ends[fd] = std::move(p.read);
                result.in = std::move(p.write);
            } else {
                child_ends[fd] = std::move(p.write);
                (fd == 1 ? result.out : result.err) = std::move(p.read);
            }
            posix_spawn_file_actions_adddup2(&setup.actions, child_ends[fd].get(), fd);
            break;
        }
        case Stdio::inherit: break;
        }
    }
    // Descriptors that other code left without close-on-exec must not leak either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&setup.attr, flags);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&setup.attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<std::string> env = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args;
    args.push_back(command.program);
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int rc = ::posix_spawn(&result.pid, command.program.c_str(), &setup.actions, &setup.attr,
                           argv.data(), envp.data());
    if (rc != 0) throw_system(rc);
    return result;
}

// A write that can never raise SIGPIPE in this process: the signal is blocked for the call and
// a SIGPIPE it caused is taken off the pending set.
ssize_t write_quietly(int fd, const char* data, size_t size) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::write(fd, data, size);
    int code = errno;
    if (n < 0 && code == EPIPE && !was_pending) {
        struct timespec zero {};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = code;
    return n;
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// True once the child has ended; it stays a zombie (not reaped) so its pid and process group
// cannot be reused before we kill and reap.
bool has_ended(pid_t pid) {
    siginfo_t info {};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
    }
}

// The child's status; neither code nor signal when somebody else reaped it already.
ExitStatus reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return exit_status(status);
        if (errno != EINTR) return ExitStatus{};
    }
}

}  // namespace

ExitStatus exit_status(int wait_status) {
    ExitStatus s;
    s.wait_status = wait_status;
    if (WIFEXITED(wait_status)) s.code = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) s.signal = WTERMSIG(wait_status);
    return s;
}

RunResult run(const Command& command) {
    Spawned child = spawn_process(command, command.input ? Stdio::pipe : Stdio::null,
                                  command.stdout_mode, command.stderr_mode, false);
    RunResult result;
    std::optional<Clock::time_point> deadline;
    if (command.timeout) deadline = Clock::now() + *command.timeout;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));

    std::string_view input = command.input ? std::string_view(*command.input) : std::string_view();
    if (child.in) {
        set_nonblocking(child.in.get());
        if (input.empty()) child.in.reset();
    }
    bool ended = false;
    bool kill_group = false;
    int poll_error = 0;

    auto read_stream = [&](UniqueFd& fd, std::string& into, size_t limit) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return;
                fd.reset();
                return;
            }
            if (n == 0) {
                fd.reset();
                return;
            }
            size_t room = limit - std::min(limit, into.size());
            into.append(buffer, std::min(room, static_cast<size_t>(n)));
            if (static_cast<size_t>(n) > room) {
                result.output_exceeded = true;
                return;
            }
            if (static_cast<size_t>(n) < sizeof buffer) return;
        }
    };
    if (child.out) set_nonblocking(child.out.get());
    if (child.err) set_nonblocking(child.err.get());

    for (;;) {
        if (!ended) ended = has_ended(child.pid);
        if (ended && !child.out && !child.err) break;
        if (command.stop.stop_requested()) {
            result.stopped = kill_group = true;
            break;
        }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                result.timed_out = kill_group = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        // Without a pidfd, and to notice a stop request, look again at short intervals.
        if ((!pidfd && !ended) || command.stop.stop_possible())
            wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

        pollfd fds[4];
        int count = 0;
        int in_at = -1, out_at = -1, err_at = -1;
        if (child.in) { in_at = count; fds[count++] = {child.in.get(), POLLOUT, 0}; }
        if (child.out) { out_at = count; fds[count++] = {child.out.get(), POLLIN, 0}; }
        if (child.err) { err_at = count; fds[count++] = {child.err.get(), POLLIN, 0}; }
        if (pidfd && !ended) fds[count++] = {pidfd.get(), POLLIN, 0};
        int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            poll_error = errno;
            kill_group = true;
            break;
        }
        if (in_at >= 0 && fds[in_at].revents) {
            ssize_t n = write_quietly(child.in.get(), input.data(), std::min<size_t>(input.size(), 65536));
            if (n > 0) input.remove_prefix(static_cast<size_t>(n));
            // A child that stops reading simply does not get the rest.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) child.in.reset();
        }
        if (out_at >= 0 && fds[out_at].revents) read_stream(child.out, result.out, command.stdout_limit);
        if (err_at >= 0 && fds[err_at].revents) read_stream(child.err, result.err, command.stderr_limit);
        if (result.output_exceeded) {
            kill_group = true;
            break;
        }
    }
    if (kill_group) ::kill(-child.pid, SIGKILL);
    result.status = reap(child.pid);
    if (poll_error) throw_system(poll_error);
    return result;
}

void spawn_detached(const Command& command) {
    auto mode = [](Stdio s) { return s == Stdio::pipe ? Stdio::null : s; };
    Spawned child = spawn_process(command, mode(command.stdin_mode), mode(command.stdout_mode),
                                  mode(command.stderr_mode), true);
    pid_t pid = child.pid;
    std::thread([pid] { reap(pid); }).detach();
}

Child Child::spawn(const Command& command) {
    Spawned s = spawn_process(command, command.stdin_mode, command.stdout_mode, command.stderr_mode, false);
    Child child;
    child.pid_ = s.pid;
    child.in_ = std::move(s.in);
    child.out_ = std::move(s.out);
    child.err_ = std::move(s.err);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      out_buffer_(std::move(other.out_buffer_)),
      out_eof_(other.out_eof_),
      reaped_(other.reaped_),
      status_(other.status_) {}

Child::~Child() {
    if (pid_ < 0) return;
    in_.reset();
    kill();
    wait();
}

void Child::write_input(std::string_view bytes) {
    if (!in_) throw FileError(FileError::Kind::system, EBADF, system_message(EBADF));
    while (!bytes.empty()) {
        ssize_t n = write_quietly(in_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Child::close_input() { in_.reset(); }

Child::Line Child::read_line(std::optional<std::chrono::milliseconds> timeout, size_t max_bytes) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    for (;;) {
        size_t newline = out_buffer_.find('\n');
        if (newline != std::string::npos) {
            if (newline > max_bytes) return {ReadStatus::too_long, {}};
            Line line{ReadStatus::line, out_buffer_.substr(0, newline)};
            out_buffer_.erase(0, newline + 1);
            return line;
        }
        if (out_buffer_.size() > max_bytes) return {ReadStatus::too_long, {}};
        if (out_eof_ || !out_) {
            if (out_buffer_.empty()) return {ReadStatus::eof, {}};
            Line line{ReadStatus::line, std::move(out_buffer_)};
            out_buffer_.clear();
            return line;
        }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return {ReadStatus::timed_out, {}};
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        pollfd fd{out_.get(), POLLIN, 0};
        int ready = ::poll(&fd, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_system(errno);
        }
        if (ready == 0) continue;
        char buffer[65536];
        ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw_system(errno);
        }
        if (n == 0) out_eof_ = true;
        else out_buffer_.append(buffer, static_cast<size_t>(n));
    }
}

std::string Child::read_errors_available(size_t max_bytes) {
    std::string out;
    while (err_ && out.size() < max_bytes) {
        pollfd fd{err_.get(), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) break;
        char buffer[4096];
        ssize_t n = ::read(err_.get(), buffer, std::min(sizeof buffer, max_bytes - out.size()));
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

void Child::kill() {
    std::lock_guard lock(mutex_);
    if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

ExitStatus Child::wait() {
    {
        std::lock_guard lock(mutex_);
        if (reaped_ || pid_ < 0) return status_;
    }
    // Wait without reaping, so that kill() never signals a reused pid.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    std::lock_guard lock(mutex_);
    if (!reaped_) {
        status_ = reap(pid_);
        reaped_ = true;
    }
    return status_;
}

std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard lock(mutex_);
    if (reaped_) return status_;
    if (pid_ < 0) return std::nullopt;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return std::nullopt;
    status_ = exit_status(status);
    reaped_ = true;
    return status_;
}

std::optional<std::string> find_program(std::string_view name,
                                        std::optional<std::string_view> path_value) {
    if (name.empty()) return std::nullopt;
    auto executable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (path.front() != '/') {
            char cwd[4096];
            if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
            path = std::string(cwd) + "/" + path;
        }
        if (executable(path)) return path;
        return std::nullopt;
    }
    std::string search;
    if (path_value) search = std::string(*path_value);
    else if (const char* p = ::getenv("PATH")) search = p;
    else search = default_search_path;
    size_t start = 0;
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + std::string(name);
        if (executable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> find_program_for(const Command& command, std::string_view name) {
    std::optional<std::string> path;
    if (!command.clear_env)
        if (const char* ours = ::getenv("PATH")) path = ours;
    for (const auto& [key, value] : command.env)
        if (key == "PATH") path = value;
    return find_program(name, path ? std::optional<std::string_view>(*path)
                                   : std::optional<std::string_view>(default_search_path));
}

}  // namespace pellumbrax::os
