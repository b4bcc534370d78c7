// The message loop shared by both sides of a session: sends requests and pairs them with their
// answers by id, hands incoming requests to a handler (each on a thread of its own, the reading
// going on elsewhere, so a slow tool call never holds up pings or cancellations) and incoming
// notifications to another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/mcp/jsonrpc.hpp"
#include "platform/mcp/transport.hpp"
#include "platform/runtime/deadline.hpp"

namespace pellumbrax::mcp {

// What an answer was made from, let go only once the answer is sent: large values are slow to
// free, and the peer need not wait for that.
using AnswerSource = std::shared_ptr<const void>;
// Answers one incoming request: its result, or a thrown RpcError for an error answer (any other
// exception becomes an internal error). The token stops when the peer cancels the request or
// the connection ends.
using RequestHandler = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params,
                                                    std::stop_token, AnswerSource& source)>;
using NotificationHandler = std::function<void(const std::string& method, const nlohmann::json& params)>;
// Called once when the connection has ended, on whichever thread noticed it.
using EndHandler = std::function<void()>;

// What a received text that is not JSON does: a server answers it with the parse error (-32700,
// id null); a client fails the request it answers at once with the reader's error, or every
// waiting request when the text shows no id. Either way the connection goes on.
enum class OnUnreadable { fail_waiting, answer_parse_error };

class Connection {
public:
    // Starts the message loop at once.
    Connection(std::unique_ptr<Transport> transport, RequestHandler on_request, NotificationHandler on_notification,
               EndHandler on_end = nullptr, OnUnreadable on_unreadable = OnUnreadable::fail_waiting);
    // Ends the connection: the loop stops, waiting requests fail, the transport is closed and
    // running handlers are stopped and waited for. The loop also closes the transport when it
    // ends by itself, so that a peer blocked on either direction is released.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends a request and waits for its answer. An error answer throws RpcError; a stop request
    // or the deadline throws Cancelled or TimedOut after telling the peer the request is
    // cancelled; the end of the connection throws Error.
    nlohmann::json request(const std::string& method, const nlohmann::json& params,
                           std::stop_token stop = {}, runtime::Deadline deadline = runtime::Deadline::never());
    void notify(const std::string& method, const nlohmann::json& params, std::stop_token stop = {},
                runtime::Deadline deadline = runtime::Deadline::never());

    // Tells the transport the protocol version agreed on.
    void set_protocol_version(const std::string& version);

    // Ends the connection as the destructor does, leaving the object to be destroyed later.
    void close();
    // True while the loop runs and nobody asked it to end.
    bool running() const;
    // Waits until the connection has ended (by either side).
    void wait_ended(std::stop_token stop = {}) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pellumbrax::mcp
