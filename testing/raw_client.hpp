// A bare TCP client on 127.0.0.1 for tests that play a browser byte by byte against a listener
// of the program: connect, send pieces, read the whole answer with a bound, see a refused port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellumbrax::testing {

namespace detail {
inline int connect_loopback(int port, int& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::logic_error("raw client: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    error = 0;
    return fd;
}
}  // namespace detail

class RawConnection {
public:
    explicit RawConnection(int port) {
        int error = 0;
        fd_ = detail::connect_loopback(port, error);
        if (fd_ < 0) throw std::runtime_error("raw client: could not connect to port " + std::to_string(port));
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends every byte; false when the peer is gone.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything the peer sends until it closes (or resets) the connection; throws naming the
    // wait when that takes longer than `timeout`.
    std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("raw client: the listener did not close the connection in time");
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The whole answer to one request sent at once.
inline std::string raw_exchange(int port, std::string_view request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    RawConnection connection(port);
    connection.send(request);
    return connection.read_all(timeout);
}

// Whether a connection to the port is refused (nothing listens there).
inline bool connection_refused(int port) {
    int error = 0;
    const int fd = detail::connect_loopback(port, error);
    if (fd >= 0) ::close(fd);
    return fd < 0 && error == ECONNREFUSED;
}

}  // namespace pellumbrax::testing
