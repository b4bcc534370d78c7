// The HTTP client on libcurl: TLS, per-request time-outs, streamed bodies, cancellation.
// Redirects are never followed and no header is sent that the request does not set.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/http/request.hpp"

namespace pellumbrax::http {

enum class Certificates {
    bundled,  // the public root authorities compiled into the program
    system,   // the operating system's store
};

struct Options {
    std::chrono::milliseconds connect_timeout{12'000};
    // The whole-exchange time-out of a request that sets none; none means no limit.
    std::optional<std::chrono::milliseconds> timeout{115'000};
    Certificates certificates = Certificates::bundled;
    // One more trusted authority in PEM form, beside the chosen store (for tests).
    std::string extra_ca_pem;
    // Sees every request as it is handed over, before it is sent: what the callers ask of the
    // client (its time-outs among them) can be checked without waiting for them (for tests).
    std::function<void(const Request&)> on_request;
};

// The body passed the request's limit; callers that word this failure themselves catch it.
class BodyTooLarge : public Error {
public:
    using Error::Error;
};

// Largest body `send` collects when the request sets no limit of its own.
inline constexpr std::size_t default_max_body = 16 * 1024 * 1024;

// Called once with the final status and headers, before any body byte. Throwing ends the request
// and the exception reaches the caller unchanged.
using OnHead = std::function<void(const Head&)>;
// Called with each body chunk as it arrives. Returning false stops reading without an error;
// throwing ends the request and the exception reaches the caller unchanged.
using OnChunk = std::function<bool(std::string_view)>;

// Thread-safe: any number of requests may run at once from different threads.
// Transport failures throw pellumbrax::Error; a non-success status is not a failure.
class Client {
public:
    explicit Client(Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The whole response, its body held in memory (at most the request's max_body, else
    // default_max_body).
    Response send(const Request& request, std::stop_token stop = {}) const;

    // The response streamed: on_head, then on_chunk per chunk. The body is limited only by the
    // request's max_body. Returns the head once the body has ended or on_chunk stopped it.
    Head stream(const Request& request, const OnHead& on_head, const OnChunk& on_chunk,
                std::stop_token stop = {}) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pellumbrax::http
