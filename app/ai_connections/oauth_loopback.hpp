// The loopback side of every browser sign-in: a listener on 127.0.0.1 with a port the system
// chooses, the wait for the browser's redirect to it, the short page the browser gets back, and
// the random tokens (state, PKCE verifier, nonce) the flows draw.
//
//   Listener listener = Listener::bind();                   // 127.0.0.1, port 0
//   open(authorization_url_with(listener.redirect_uri(), state));
//   Callback cb = wait_for_callback(listener, state, english, "denied text", stop,
//                                   runtime::Deadline::after(Limits{}.sign_in));
//
// Connections are served one at a time, each within `Limits::request` of its accept; anything
// that is not this sign-in's redirect is answered with the 400 page or dropped, and the wait goes
// on. Only the callback, a denial or an accept failure ends it (besides the stop and the deadline).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/os/fd.hpp"
#include "platform/runtime/deadline.hpp"

namespace pellumbrax::app::oauth_loopback {

// The one path every redirect URI of the program names.
inline constexpr std::string_view callback_path = "/auth/callback";

// How long the listener gives one connection, counted from its accept, and a whole sign-in,
// counted from the moment the browser was asked to open the page. Tests shorten them.
struct Limits {
    std::chrono::milliseconds request{3'000};
    std::chrono::milliseconds sign_in{180'000};
};

// The browser's accepted redirect.
struct Callback {
    std::string code;                      // never empty
    std::optional<std::string> client_id;  // when the query carried one (which may be empty)

    bool operator==(const Callback&) const = default;
};

// The redirect of this sign-in carried "error": the user declined or the server refused.
struct Denied {
    bool operator==(const Denied&) const = default;
};

using BrowserReply = std::variant<Callback, Denied>;

// A TCP listener bound to 127.0.0.1 with a system-chosen port; closed when it goes away, after
// which the port refuses connections.
class Listener {
public:
    // Throws Error with the operating system's message.
    static Listener bind();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/auth/callback": no trailing slash, no query.
    std::string redirect_uri() const;
    int fd() const { return fd_.get(); }

private:
    Listener(os::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
    os::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// 64 lower-case hexadecimal digits: the simple forms of two independent random UUIDs v4.
std::string random();

// The PKCE S256 challenge: the verifier's SHA-256 in URL-safe Base64 without padding.
std::string code_challenge(std::string_view verifier);

// Examines a request line: the reply when it is this sign-in's redirect (a GET of the callback
// path whose query holds each key once and the expected state), none otherwise.
std::optional<BrowserReply> parse_callback(std::string_view request_line, std::string_view expected_state);

// The whole reply the browser gets for an outcome (none: not this sign-in), English or Russian.
std::string page(const std::optional<BrowserReply>& outcome, bool english);

// Serves one accepted connection until `deadline` (or `stop`): reads up to its first CR LF in
// 1,024-byte reads, at most 8,192 bytes, answers the page and closes it. None when nothing of
// this sign-in arrived; Error for a read failure or invalid UTF-8; runtime::TimedOut or Cancelled
// when the deadline or the stop came first (then nothing was written).
std::optional<BrowserReply> browser_request(os::UniqueFd connection, std::string_view expected_state, bool english,
                                            runtime::Deadline deadline, std::stop_token stop = {});

// Waits for this sign-in's redirect on the borrowed listener. A denial throws Error(denial); an
// accept failure throws the operating system's error; the stop throws runtime::Cancelled and the
// deadline runtime::TimedOut. Whatever else arrives is answered or dropped, and the wait goes on.
Callback wait_for_callback(const Listener& listener, std::string_view expected_state, bool english,
                           const std::string& denial, std::stop_token stop, runtime::Deadline deadline,
                           std::chrono::milliseconds per_request = Limits{}.request);

}  // namespace pellumbrax::app::oauth_loopback
