// What a session speaks through: whole JSON-RPC messages out and in, whatever carries them
// (an in-memory pipe, a child's standard streams, streamable HTTP).
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/deadline.hpp"

namespace pellumbrax::mcp {

// send and receive may run at once on different threads, and close may be called from any
// thread while they wait.
class Transport {
public:
    virtual ~Transport() = default;

    // Delivers one message. Throws Error when the connection is broken or closed, Cancelled or
    // TimedOut when the stop or the deadline comes before the message went out. Stream
    // transports never stop inside a line, since half a line would spoil the framing.
    virtual void send(const nlohmann::json& message, std::stop_token stop,
                      runtime::Deadline deadline) = 0;
    // The next message; nullopt once the peer has ended the connection. A text that is not JSON
    // throws UnreadableMessage (jsonrpc.hpp), and the next call goes on with the message after
    // it. Throws Cancelled on a stop request, Error when the connection breaks.
    virtual std::optional<nlohmann::json> receive(std::stop_token stop) = 0;
    // Told once the initialization has agreed on a protocol version.
    virtual void set_protocol_version(const std::string& /*version*/) {}
    // Ends the connection: waiting calls return, later ones fail. Idempotent.
    virtual void close() = 0;
};

}  // namespace pellumbrax::mcp
