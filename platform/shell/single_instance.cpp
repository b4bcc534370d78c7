// The single-instance lock and hand-over socket.
#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::shell {
namespace {

constexpr std::string_view magic = "PBX1";
constexpr size_t max_message = 1 << 20;
constexpr uint32_t max_strings = 4096;
// Folders tried after the first name when others took it.
constexpr int max_fallbacks = 16;

std::string errno_text(int e) { return std::strerror(e); }

bool private_dir(const char* path, bool fix) {
    struct stat st{};
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) == 0) return true;
    return fix && chmod(path, 0700) == 0;
}

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool get_u32(const std::string& in, size_t& at, uint32_t& v) {
    if (in.size() - at < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
    at += 4;
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool read_exact(int fd, char* buf, size_t size) {
    while (size) {
        const ssize_t n = recv(fd, buf, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void set_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Sends the launch to the running instance and waits for its acknowledgement.
bool hand_over(const std::string& path, const Launch& launch) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_timeout(fd, 10);
    const sockaddr_un addr = address(path);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) ok = peer_uid(fd) == geteuid();
    ok = ok && write_all(fd, encode_launch(launch));
    char ack = 0;
    ok = ok && read_exact(fd, &ack, 1) && ack == 1;
    close(fd);
    return ok;
}

}  // namespace

std::string encode_launch(const Launch& launch) {
    std::string body;
    put_u32(body, static_cast<uint32_t>(launch.args.size() + 1));
    put_u32(body, static_cast<uint32_t>(launch.cwd.size()));
    body += launch.cwd;
    for (const auto& a : launch.args) {
        put_u32(body, static_cast<uint32_t>(a.size()));
        body += a;
    }
    std::string out(magic);
    put_u32(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

std::optional<Launch> decode_launch(const std::string& in) {
    size_t at = 0;
    uint32_t count = 0;
    if (!get_u32(in, at, count) || count == 0 || count > max_strings) return std::nullopt;
    Launch launch;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        if (!get_u32(in, at, len) || in.size() - at < len) return std::nullopt;
        std::string s = in.substr(at, len);
        at += len;
        if (i == 0)
            launch.cwd = std::move(s);
        else
            launch.args.push_back(std::move(s));
    }
    if (at != in.size()) return std::nullopt;
    return launch;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

std::string instance_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && private_dir(runtime, false)) return runtime;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base =
        std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/pellumbrax-" + std::to_string(geteuid());
    // Another user may have made the first name (or any other) before us: such a folder is passed
    // over, never used. A later launch walks the same names, so it finds the folder this one took.
    for (int attempt = 0; attempt <= max_fallbacks; ++attempt) {
        const std::string dir = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw Error("cannot create " + dir + ": " + errno_text(errno));
        if (private_dir(dir.c_str(), true)) return dir;
    }
    throw Error("no private folder of this user for the single-instance lock under " + base);
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, const Launch& launch,
                                                        Handler handler, std::string dir) {
    if (dir.empty()) dir = instance_dir();
    std::string base = dir + "/" + identifier;
    // A Unix socket path is limited to 107 bytes: fall back to a digest of the identifier.
    if (base.size() + 5 >= sizeof(sockaddr_un{}.sun_path))
        base = dir + "/" + crypto::sha256_hex(identifier).substr(0, 32);
    if (base.size() + 5 >= sizeof(sockaddr_un{}.sun_path)) throw Error("instance folder path too long: " + dir);

    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->socket_path_ = base + ".sock";
    const std::string lock_path = base + ".lock";
    self->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (self->lock_fd_ < 0) throw Error("cannot open " + lock_path + ": " + errno_text(errno));

    if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) throw Error("cannot lock " + lock_path + ": " + errno_text(errno));
        // The running instance may hold the lock but not listen yet: try for a few seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!hand_over(self->socket_path_, launch)) {
            if (std::chrono::steady_clock::now() > until)
                throw Error("the running instance of " + identifier + " does not answer");
            if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) goto primary;  // it has just ended
            usleep(50 * 1000);
        }
        return nullptr;
    }
primary:
    unlink(self->socket_path_.c_str());  // left by an instance that did not end cleanly
    self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (self->listen_fd_ < 0) throw Error("cannot create socket: " + errno_text(errno));
    const sockaddr_un addr = address(self->socket_path_);
    if (bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw Error("cannot bind " + self->socket_path_ + ": " + errno_text(errno));
    if (chmod(self->socket_path_.c_str(), 0600) != 0 || listen(self->listen_fd_, 8) != 0)
        throw Error("cannot listen on " + self->socket_path_ + ": " + errno_text(errno));
    self->wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (self->wake_fd_ < 0) throw Error("cannot create eventfd: " + errno_text(errno));
    self->handler_ = std::move(handler);
    self->thread_ = std::thread([s = self.get()] { s->serve(); });
    return self;
}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0) {
        }
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        unlink(socket_path_.c_str());
        close(listen_fd_);
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
}

void SingleInstance::serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve_client(fd);
    }
}

void SingleInstance::serve_client(int fd) {
    // Only this user's processes may hand a launch over.
    if (peer_uid(fd) != geteuid()) {
        close(fd);
        return;
    }
    set_timeout(fd, 5);
    char head[8];
    std::optional<Launch> launch;
    if (read_exact(fd, head, sizeof head) && std::string_view(head, 4) == magic) {
        std::string h(head + 4, 4);
        size_t at = 0;
        uint32_t size = 0;
        get_u32(h, at, size);
        if (size <= max_message) {
            std::string body(size, '\0');
            if (read_exact(fd, body.data(), size)) launch = decode_launch(body);
        }
    }
    if (launch) {
        const char ack = 1;
        write_all(fd, std::string_view(&ack, 1));
    }
    close(fd);
    if (launch && handler_) handler_(std::move(*launch));
}

}  // namespace pellumbrax::shell
