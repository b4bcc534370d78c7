// The loopback listener of the browser sign-ins: binding, the wait, one connection at a time,
// the request line's examination and the plain-text pages.
#include "app/ai_connections/oauth_loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>

#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/os/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app::oauth_loopback {
namespace {

constexpr std::size_t read_size = 1024;
constexpr std::size_t request_cap = 8192;

[[noreturn]] void throw_errno() { throw Error(os::system_message(errno)); }

// An eventfd that becomes readable when the stop token is stopped, so that every poll of the
// wait also wakes for a cancellation.
class StopSignal {
public:
    explicit StopSignal(std::stop_token stop)
        : fd_(make_fd()), stop_(stop), callback_(std::move(stop), Notify{fd_.get()}) {}
    int fd() const { return fd_.get(); }
    bool stopped() const { return stop_.stop_requested(); }

private:
    struct Notify {
        int fd;
        void operator()() const noexcept {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        }
    };
    static os::UniqueFd make_fd() {
        os::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!fd) throw_errno();
        return fd;
    }

    os::UniqueFd fd_;
    std::stop_token stop_;
    std::stop_callback<Notify> callback_;  // after fd_, so it goes first
};

// Waits until `fd` is ready for `events`; Cancelled when the stop came first, TimedOut when the
// deadline passed.
void await(int fd, short events, const StopSignal& signal, runtime::Deadline deadline) {
    for (;;) {
        if (signal.stopped()) throw runtime::Cancelled();
        if (deadline.expired()) throw runtime::TimedOut();
        pollfd fds[2] = {{fd, events, 0}, {signal.fd(), POLLIN, 0}};
        const std::chrono::milliseconds left = deadline.remaining();
        const int timeout = deadline.is_never() ? -1 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (fds[1].revents != 0) throw runtime::Cancelled();
        // An error or hang-up counts as ready: the read or accept that follows reports it.
        if (fds[0].revents != 0) return;
    }
}

// The reply's bytes written until done, the deadline or the first failure; a failure is no error.
void write_reply(int fd, std::string_view bytes, const StopSignal& signal, runtime::Deadline deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            await(fd, POLLOUT, signal, deadline);
        } else {
            return;
        }
    }
}

// After the reply: the rest of the request that has already arrived is read away without
// waiting, so that closing sends the browser an orderly end rather than a reset that could
// discard the page before it is shown.
void finish(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[read_size];
    for (std::size_t drained = 0; drained < 64 * read_size;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) return;
        drained += static_cast<std::size_t>(n);
    }
}

std::optional<BrowserReply> serve(int fd, std::string_view expected_state, bool english, runtime::Deadline deadline,
                                  const StopSignal& signal) {
    std::string buffer;
    char chunk[read_size];
    for (;;) {
        await(fd, POLLIN, signal, deadline);
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) return std::nullopt;  // the browser closed the connection
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.size() > request_cap) return std::nullopt;
        // The whole buffer is searched, so a CR LF split across two reads is found.
        if (buffer.find("\r\n") != std::string::npos) break;
    }
    if (!unicode::is_valid_utf8(buffer)) throw Error("the request is not valid UTF-8");
    std::string_view line(buffer);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::optional<BrowserReply> outcome = parse_callback(line, expected_state);
    write_reply(fd, page(outcome, english), signal, deadline);
    finish(fd);
    return outcome;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

Listener Listener::bind() {
    os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throw_errno();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system chooses a free port
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw_errno();
    if (::listen(fd.get(), SOMAXCONN) != 0) throw_errno();
    socklen_t size = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) throw_errno();
    return Listener(std::move(fd), ntohs(address.sin_port));
}

std::string Listener::redirect_uri() const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(callback_path);
}

std::string code_challenge(std::string_view verifier) {
    const crypto::Sha256Digest digest = crypto::sha256(verifier);
    return crypto::base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string random() {
    std::string token;
    for (int i = 0; i < 2; ++i) {
        std::string uuid = crypto::uuid_v4();
        std::erase(uuid, '-');
        token += uuid;
    }
    return token;
}

std::optional<BrowserReply> parse_callback(std::string_view request_line, std::string_view expected_state) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < request_line.size() && words.size() < 2;) {
        while (at < request_line.size() && ascii_space(request_line[at])) ++at;
        const std::size_t start = at;
        while (at < request_line.size() && !ascii_space(request_line[at])) ++at;
        if (at > start) words.push_back(request_line.substr(start, at - start));
    }
    if (words.size() < 2 || words[0] != "GET") return std::nullopt;
    const std::string_view target = words[1];
    if (!target.starts_with(std::string(callback_path) + "?")) return std::nullopt;

    url::Pairs pairs;
    try {
        pairs = url::Url::parse("http://127.0.0.1" + std::string(target)).query_pairs();
    } catch (const Error&) {
        return std::nullopt;
    }
    std::map<std::string, std::string, std::less<>> keys;
    for (auto& [key, value] : pairs)
        if (!keys.emplace(std::move(key), std::move(value)).second) return std::nullopt;

    const auto state = keys.find("state");
    if (state == keys.end() || state->second != expected_state) return std::nullopt;
    if (keys.contains("error")) return Denied{};
    const auto code = keys.find("code");
    if (code == keys.end() || code->second.empty()) return std::nullopt;
    Callback callback{code->second, std::nullopt};
    if (const auto client = keys.find("client_id"); client != keys.end()) callback.client_id = client->second;
    return callback;
}

std::string page(const std::optional<BrowserReply>& outcome, bool english) {
    std::string_view status = "200 OK";
    std::string_view body;
    if (!outcome) {
        status = "400 Bad Request";
        body = english ? "This request does not match the current Pellumbrax sign-in."
                       : "Этот запрос не относится к текущему входу в Pellumbrax.";
    } else if (std::holds_alternative<Denied>(*outcome)) {
        body = english ? "Sign-in was not confirmed. Return to Pellumbrax." : "Вход не подтверждён. Вернитесь в Pellumbrax.";
    } else {
        body = english ? "Request received. Return to Pellumbrax to check the result."
                       : "Запрос получен. Вернитесь в Pellumbrax, чтобы проверить результат.";
    }
    std::string reply = "HTTP/1.1 " + std::string(status) + "\r\n";
    reply += "Content-Type: text/plain; charset=utf-8\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    reply += "Cache-Control: no-store\r\n";
    reply += "Referrer-Policy: no-referrer\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += body;
    return reply;
}

std::optional<BrowserReply> browser_request(os::UniqueFd connection, std::string_view expected_state, bool english,
                                            runtime::Deadline deadline, std::stop_token stop) {
    const StopSignal signal(std::move(stop));
    return serve(connection.get(), expected_state, english, deadline, signal);
}

Callback wait_for_callback(const Listener& listener, std::string_view expected_state, bool english,
                           const std::string& denial, std::stop_token stop, runtime::Deadline deadline,
                           std::chrono::milliseconds per_request) {
    const StopSignal signal(std::move(stop));
    for (;;) {
        await(listener.fd(), POLLIN, signal, deadline);
        os::UniqueFd connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection) {
            // Nothing waiting after all, or a browser that gave up before its turn.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            throw_errno();
        }
        const runtime::Deadline limit = runtime::Deadline::earliest(runtime::Deadline::after(per_request), deadline);
        std::optional<BrowserReply> reply;
        try {
            reply = serve(connection.get(), expected_state, english, limit, signal);
        } catch (const runtime::Cancelled&) {
            throw;
        } catch (const runtime::TimedOut&) {
            if (deadline.expired()) throw;
            continue;  // a silent or slow connection: dropped, the wait goes on
        } catch (const Error&) {
            continue;  // a read failure or bytes that are not UTF-8
        }
        if (!reply) continue;
        if (std::holds_alternative<Denied>(*reply)) throw Error(denial);
        return std::get<Callback>(std::move(*reply));
    }
}

}  // namespace pellumbrax::app::oauth_loopback
