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
    // True when receive may be given up (a stop request, a deadline) and called again from
    // another thread without losing or spoiling a message; receive_until is then the receive
    // that also ends at the deadline, with TimedOut. A caller waiting for its answer may then
    // read it itself rather than be woken by the thread that read it.
    virtual bool resumable_receive() const { return false; }
    virtual std::optional<nlohmann::json> receive_until(std::stop_token stop, runtime::Deadline /*deadline*/) {
        return receive(stop);
    }
    // With a resumable receive: waits until a message may be waiting (bytes, or the connection
    // ending) without taking anything; false on a stop request. A reader that is often asked to
    // give way waits here first, which spares it the throw of a stopped receive.
    virtual bool wait_readable(std::stop_token /*stop*/) { return true; }
    // Asks to be told, by a stop request on `arrival` from whichever thread notices, when a
    // message may be waiting that nobody is receiving: bytes arriving, or the connection ending
    // (at once when some are there already). Called by the receiving thread, as receive is.
    // False when the transport cannot tell: then somebody must be receiving at all times.
    // unwatch withdraws the request, from any thread.
    virtual bool watch(std::stop_source /*arrival*/) { return false; }
    virtual void unwatch(const std::stop_source& /*arrival*/) {}
    // Told once the initialization has agreed on a protocol version.
    virtual void set_protocol_version(const std::string& /*version*/) {}
    // Ends the connection: waiting calls return, later ones fail. Idempotent.
    virtual void close() = 0;
};

}  // namespace pellumbrax::mcp
