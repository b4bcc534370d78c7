// MCP's streamable-HTTP transport, client side: every message is POSTed to the endpoint, the
// answer comes back as one JSON body or as a stream of server-sent events. The session id the
// server gives at initialization is sent with every later request and the session is ended with
// a DELETE when the transport closes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/client.hpp"
#include "platform/mcp/transport.hpp"

namespace pellumbrax::mcp {

struct HttpOptions {
    std::string url;
    // Sent as "Authorization: Bearer <token>" on every request of the connection.
    std::optional<std::string> bearer_token;
    std::size_t max_body = 4 * 1024 * 1024;   // one JSON response body
    std::size_t max_event = 4 * 1024 * 1024;  // one server-sent event
};

class HttpTransport : public Transport {
public:
    // The client must outlive the transport.
    HttpTransport(const http::Client& client, HttpOptions options);
    ~HttpTransport() override;

    // POSTs the message and reads the whole answer to it before returning; the messages it
    // carries are then waiting for receive. A status outside 2xx, a body or event over its limit
    // or an answer that is not JSON throws Error.
    void send(const nlohmann::json& message, std::stop_token stop, runtime::Deadline deadline) override;
    std::optional<nlohmann::json> receive(std::stop_token stop) override;
    void set_protocol_version(const std::string& version) override;
    // Ends the HTTP session (DELETE with the session id) and wakes receive.
    void close() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pellumbrax::mcp
