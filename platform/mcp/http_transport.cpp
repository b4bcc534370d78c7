// MCP's streamable-HTTP transport, client side: messages POSTed to the endpoint, answers read as
// one JSON body or as server-sent events, the session id kept and ended with a DELETE.
#include "platform/mcp/http_transport.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/http/sse/sse.hpp"
#include "platform/http/status.hpp"
#include "platform/mcp/jsonrpc.hpp"
#include "platform/unicode/ascii.hpp"

namespace pellumbrax::mcp {

using nlohmann::json;

struct HttpTransport::State {
    const http::Client& client;
    HttpOptions options;

    std::mutex mutex;
    std::condition_variable_any arrived;
    std::deque<json> inbox;
    bool closed = false;
    std::optional<std::string> session_id;
    std::optional<std::string> protocol_version;
    std::stop_source closing;
    std::jthread listener;  // the server's own event stream, once the session is initialized

    State(const http::Client& c, HttpOptions o) : client(c), options(std::move(o)) {}

    http::Request request(http::Method method);
    // Queues a received text; a JSON array is a batch of messages. True when it answered `id`.
    bool deliver(std::string_view text, const json& id);
    // Reads the stream the server opens for requests and notifications of its own, until it
    // ends or the transport closes. A server that offers none answers 405; that is no failure.
    void listen();
};

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

http::Request HttpTransport::State::request(http::Method method) {
    http::Request r(method, options.url);
    if (options.bearer_token) r.bearer(*options.bearer_token);
    std::lock_guard lock(mutex);
    if (session_id) r.header("Mcp-Session-Id", *session_id);
    if (protocol_version) r.header("MCP-Protocol-Version", *protocol_version);
    return r;
}

bool HttpTransport::State::deliver(std::string_view text, const json& id) {
    json value = decode_line(text, StructuredText::read);
    std::vector<json> messages;
    if (value.is_array()) {
        for (auto& m : value) messages.push_back(std::move(m));
    } else {
        messages.push_back(std::move(value));
    }
    bool answered = false;
    std::lock_guard lock(mutex);
    for (auto& m : messages) {
        if (!id.is_null() && m.is_object() && !m.contains("method") && m.value("id", json()) == id) answered = true;
        inbox.push_back(std::move(m));
    }
    arrived.notify_all();
    return answered;
}

void HttpTransport::State::listen() {
    try {
        http::Request r = request(http::Method::get);
        r.header("Accept", "text/event-stream");
        http::sse::Cutter cutter(http::sse::Limits{options.max_event, options.max_event});
        bool events = false;
        client.stream(
            r,
            [&](const http::Head& head) {
                std::string type = ascii::lower(head.headers.get("content-type").value_or(""));
                events = head.success() && starts_with(type, "text/event-stream");
            },
            [&](std::string_view chunk) {
                if (!events) return false;
                for (const auto& data : cutter.feed(chunk)) deliver(data, nullptr);
                return true;
            },
            closing.get_token());
    } catch (...) {
        // The stream is optional: without it the session still works through the posts.
    }
}

HttpTransport::HttpTransport(const http::Client& client, HttpOptions options)
    : state_(std::make_unique<State>(client, std::move(options))) {}

HttpTransport::~HttpTransport() { close(); }

void HttpTransport::send(const json& message, std::stop_token stop, runtime::Deadline deadline) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) throw Error("the MCP connection is closed");
    }
    const json id = message.contains("method") && message.contains("id") ? message["id"] : json(nullptr);
    http::Request r = s.request(http::Method::post);
    r.header("Accept", "application/json, text/event-stream");
    r.body(message.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    if (!deadline.is_never()) r.timeout(std::max(deadline.remaining(), std::chrono::milliseconds(1)));

    // Either our caller or the closing of the transport ends the exchange.
    std::stop_source either;
    std::stop_callback by_caller(stop, [&] { either.request_stop(); });
    std::stop_callback by_close(s.closing.get_token(), [&] { either.request_stop(); });

    enum class Mode { none, json, events } mode = Mode::none;
    std::uint16_t status = 0;
    bool answered = false;  // the answer to our request has come
    std::string body;
    http::sse::Cutter cutter(http::sse::Limits{s.options.max_event, s.options.max_event});
    auto on_head = [&](const http::Head& head) {
        status = head.status;
        if (auto sid = head.headers.get("mcp-session-id"); sid && head.success()) {
            std::lock_guard lock(s.mutex);
            s.session_id = std::string(*sid);
        }
        std::string type = ascii::lower(head.headers.get("content-type").value_or(""));
        if (!head.success()) return;
        if (starts_with(type, "text/event-stream")) {
            mode = Mode::events;
        } else if (starts_with(type, "application/json")) {
            mode = Mode::json;
        }
    };
    auto on_chunk = [&](std::string_view chunk) {
        if (mode == Mode::events) {
            std::vector<std::string> events;
            try {
                events = cutter.feed(chunk);
            } catch (const http::sse::TooLarge&) {
                throw Error("an MCP server-sent event is larger than " + std::to_string(s.options.max_event) + " bytes");
            }
            for (const auto& data : events) answered = s.deliver(data, id) || answered;
            return !answered;  // the answer is in: the rest of the stream is not ours to wait for
        }
        if (body.size() + chunk.size() > s.options.max_body)
            throw Error("the MCP response body is larger than " + std::to_string(s.options.max_body) + " bytes");
        body.append(chunk);
        return true;
    };
    s.client.stream(r, on_head, on_chunk, either.get_token());
    if (status < 200 || status > 299) {
        if (status == 404) {
            // The server no longer knows our session: the connection is over, and a later one
            // starts a new session instead of failing on this one forever.
            bool forgotten = false;
            {
                std::lock_guard lock(s.mutex);
                if (s.session_id && !s.closed) {
                    s.session_id.reset();
                    s.closed = true;
                    s.arrived.notify_all();
                    forgotten = true;
                }
            }
            if (forgotten) s.closing.request_stop();
        }
        throw Error("the MCP server answered " + http::status_text(status));
    }
    if (message.value("method", "") == "notifications/initialized") {
        std::lock_guard lock(s.mutex);
        if (s.session_id && !s.listener.joinable() && !s.closed)
            s.listener = std::jthread([&s] { s.listen(); });
    }
    if (mode == Mode::json && !body.empty()) answered = s.deliver(body, id);
    // A request whose reply did not carry its answer would otherwise wait for it until its
    // deadline: nothing else brings it (202 says the answer comes on the server's own stream).
    if (!id.is_null() && !answered && status != 202) throw Error("the MCP server answered without a message");
}

std::optional<json> HttpTransport::receive(std::stop_token stop) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    runtime::wait(s.arrived, lock, stop, runtime::Deadline::never(), [&] { return !s.inbox.empty() || s.closed; });
    if (s.inbox.empty()) return std::nullopt;
    json message = std::move(s.inbox.front());
    s.inbox.pop_front();
    return message;
}

void HttpTransport::set_protocol_version(const std::string& version) {
    std::lock_guard lock(state_->mutex);
    state_->protocol_version = version;
}

void HttpTransport::close() {
    State& s = *state_;
    bool had_session;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) return;
        s.closed = true;
        had_session = s.session_id.has_value();
        s.arrived.notify_all();
    }
    s.closing.request_stop();
    if (s.listener.joinable()) s.listener.join();
    if (!had_session) return;
    try {
        http::Request r = s.request(http::Method::delete_);
        r.timeout(std::chrono::seconds(5));
        r.max_body(64 * 1024);
        s.client.send(r);
    } catch (...) {
        // The server forgets idle sessions by itself; nothing more to do.
    }
}

}  // namespace pellumbrax::mcp
