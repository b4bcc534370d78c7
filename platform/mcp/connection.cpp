// The message loop both sides of an MCP session share: requests paired with their answers by id,
// incoming requests each on a task of its own, notifications to their handler.
#include "platform/mcp/connection.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/runtime/one_shot.hpp"
#include "platform/runtime/task_pool.hpp"

namespace pellumbrax::mcp {

using nlohmann::json;

// Where an answer waits for its request; the value is moved out by the one caller waiting.
using Slot = runtime::OneShot<std::shared_ptr<json>>;

struct Connection::State {
    std::unique_ptr<Transport> transport;
    RequestHandler on_request;
    NotificationHandler on_notification;
    EndHandler on_end;
    OnUnreadable on_unreadable = OnUnreadable::fail_waiting;

    mutable std::mutex mutex;
    mutable std::condition_variable_any ended_changed;
    bool ended = false;
    bool closing = false;
    std::exception_ptr end_error;                          // what waiting and later requests fail with
    std::int64_t next_id = 0;
    std::map<std::int64_t, Slot> pending;                    // our requests awaiting an answer
    std::map<std::string, std::stop_source> serving;         // peer requests being handled, by id text

    std::mutex close_mutex;
    runtime::TaskPool handlers;
    std::jthread loop;

    void run(std::stop_token stop);
    void dispatch(json message);
    void serve(json id, std::string method, json params, std::stop_token stop);
    void finish(std::exception_ptr cause);
    // Fails the waiting request with this id, or every waiting one when the text showed none.
    void fail_waiting(const std::optional<json>& id, std::exception_ptr error);
    void send_quietly(const json& message, std::stop_token stop);
    // Sends on a task of the connection, so that the caller's own limit is not stretched by a
    // peer slow to take the message.
    void send_later(json message);
};

namespace {

std::exception_ptr closed_error(std::exception_ptr cause) {
    try {
        if (!cause) throw Error("MCP connection closed");
        try {
            std::rethrow_exception(cause);
        } catch (...) {
            std::throw_with_nested(Error("MCP connection closed"));
        }
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

void Connection::State::run(std::stop_token stop) {
    std::exception_ptr cause;
    try {
        for (;;) {
            std::optional<json> message;
            try {
                message = transport->receive(stop);
            } catch (const UnreadableMessage& e) {
                if (on_unreadable == OnUnreadable::fail_waiting) {
                    fail_waiting(e.answer_id(), std::current_exception());
                } else {
                    handlers.spawn([this](std::stop_token stop) {
                        send_quietly(make_error(nullptr, rpc_code::parse_error, "Parse error"), stop);
                    });
                }
                continue;
            }
            if (!message) break;
            dispatch(std::move(*message));
        }
    } catch (const runtime::Cancelled&) {
    } catch (...) {
        cause = std::current_exception();
    }
    finish(cause);
    // Whatever ended the loop, nothing more is read: closing both directions of our end frees a
    // peer that waits to write to us (an oversized line stops the reading in the middle) and
    // lets it see the end.
    transport->close();
}

void Connection::State::finish(std::exception_ptr cause) {
    std::map<std::int64_t, Slot> waiting;
    {
        std::lock_guard lock(mutex);
        if (ended) return;
        ended = true;
        end_error = closed_error(cause);
        waiting.swap(pending);
        for (auto& [id, source] : serving) source.request_stop();
        ended_changed.notify_all();
    }
    for (auto& [id, slot] : waiting) slot.fail(end_error);
    if (on_end) on_end();
}

void Connection::State::fail_waiting(const std::optional<json>& id, std::exception_ptr error) {
    std::map<std::int64_t, Slot> failed;
    {
        std::lock_guard lock(mutex);
        if (!id) {
            failed.swap(pending);
        } else if (auto it = id->is_number_integer() ? pending.find(id->get<std::int64_t>()) : pending.end();
                   it != pending.end()) {
            failed.insert(pending.extract(it));
        }  // else an answer to a request no longer waited for, or never ours
    }
    for (auto& [key, slot] : failed) slot.fail(error);
}

void Connection::State::send_quietly(const json& message, std::stop_token stop) {
    try {
        transport->send(message, stop, runtime::Deadline::after(std::chrono::seconds(10)));
    } catch (...) {
        // The peer is gone or stuck; the loop notices the end by itself.
    }
}

void Connection::State::send_later(json message) {
    // Under the lock, closing waits: the tasks are not shut down before this one is queued.
    std::lock_guard lock(mutex);
    if (closing || ended) return;
    handlers.spawn([this, message = std::move(message)](std::stop_token stop) { send_quietly(message, stop); });
}

void Connection::State::dispatch(json message) {
    switch (classify(message)) {
        case Kind::result:
        case Kind::error: {
            const json& id = message["id"];
            if (!id.is_number_integer()) return;
            Slot slot;
            {
                std::lock_guard lock(mutex);
                auto it = pending.find(id.get<std::int64_t>());
                if (it == pending.end()) return;  // cancelled or never ours
                slot = it->second;
                pending.erase(it);
            }
            if (message.contains("result")) {
                slot.set(std::make_shared<json>(std::move(message["result"])));
            } else {
                slot.fail(std::make_exception_ptr(error_of(message)));
            }
            return;
        }
        case Kind::notification: {
            std::string method = message["method"].get<std::string>();
            json params = message.contains("params") ? message["params"] : json(nullptr);
            if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
                std::lock_guard lock(mutex);
                auto it = serving.find(params["requestId"].dump());
                if (it != serving.end()) it->second.request_stop();
            }
            if (on_notification) {
                try {
                    on_notification(method, params);
                } catch (...) {
                }
            }
            return;
        }
        case Kind::request: {
            json id = message["id"];
            std::string method = message["method"].get<std::string>();
            json params = message.contains("params") ? std::move(message["params"]) : json(nullptr);
            std::stop_source source;
            {
                std::lock_guard lock(mutex);
                if (ended) return;
                serving[id.dump()] = source;
            }
            std::stop_token token = source.get_token();
            handlers.spawn([this, id = std::move(id), method = std::move(method), params = std::move(params),
                            token](std::stop_token) mutable { serve(std::move(id), std::move(method), std::move(params), token); });
            return;
        }
        case Kind::invalid: {
            auto id = message.is_object() ? message.find("id") : message.end();
            if (id != message.end() && (id->is_string() || id->is_number_integer()) && on_request) {
                handlers.spawn([this, id = *id](std::stop_token stop) {
                    send_quietly(make_error(id, rpc_code::invalid_request, "Invalid Request"), stop);
                });
            }
            return;
        }
    }
}

void Connection::State::serve(json id, std::string method, json params, std::stop_token stop) {
    json answer;
    try {
        if (!on_request) throw RpcError(rpc_code::method_not_found, "Method not found");
        answer = make_result(id, on_request(method, params, stop));
    } catch (const RpcError& e) {
        answer = make_error(id, e.code(), e.message(), e.data());
    } catch (const std::exception& e) {
        answer = make_error(id, rpc_code::internal_error, error_chain(e));
    } catch (...) {
        answer = make_error(id, rpc_code::internal_error, "Internal error");
    }
    bool cancelled = stop.stop_requested();
    {
        std::lock_guard lock(mutex);
        serving.erase(id.dump());
    }
    // A cancelled request gets no answer: the peer has stopped waiting for it.
    if (!cancelled) send_quietly(answer, {});
}

Connection::Connection(std::unique_ptr<Transport> transport, RequestHandler on_request,
                       NotificationHandler on_notification, EndHandler on_end, OnUnreadable on_unreadable)
    : state_(std::make_shared<State>()) {
    state_->on_end = std::move(on_end);
    state_->on_unreadable = on_unreadable;
    state_->transport = std::move(transport);
    state_->on_request = std::move(on_request);
    state_->on_notification = std::move(on_notification);
    State* state = state_.get();
    state_->loop = std::jthread([state](std::stop_token stop) { state->run(stop); });
}

Connection::~Connection() { close(); }

void Connection::close() {
    State& s = *state_;
    std::lock_guard close_lock(s.close_mutex);
    {
        std::lock_guard lock(s.mutex);
        s.closing = true;
    }
    s.loop.request_stop();
    s.transport->close();
    if (s.loop.joinable()) s.loop.join();
    s.finish(nullptr);
    s.handlers.shutdown();
}

bool Connection::running() const {
    std::lock_guard lock(state_->mutex);
    return !state_->ended && !state_->closing;
}

void Connection::wait_ended(std::stop_token stop) const {
    std::unique_lock lock(state_->mutex);
    runtime::wait(state_->ended_changed, lock, stop, runtime::Deadline::never(), [&] { return state_->ended; });
}

void Connection::set_protocol_version(const std::string& version) { state_->transport->set_protocol_version(version); }

json Connection::request(const std::string& method, const json& params, std::stop_token stop,
                         runtime::Deadline deadline) {
    State& s = *state_;
    Slot slot;
    std::int64_t id;
    {
        std::lock_guard lock(s.mutex);
        if (s.ended) std::rethrow_exception(s.end_error);
        id = s.next_id++;
        s.pending[id] = slot;
    }
    auto forget = [&] {
        std::lock_guard lock(s.mutex);
        s.pending.erase(id);
    };
    try {
        s.transport->send(make_request(id, method, params), stop, deadline);
    } catch (const runtime::Cancelled&) {
        forget();
        throw;
    } catch (const runtime::TimedOut&) {
        forget();
        throw;
    } catch (...) {
        forget();
        if (stop.stop_requested()) throw runtime::Cancelled();
        if (deadline.expired()) throw runtime::TimedOut();
        throw;
    }
    try {
        return std::move(*slot.wait(stop, deadline));
    } catch (const runtime::Cancelled&) {
        forget();
        s.send_later(make_notification("notifications/cancelled", {{"requestId", id}, {"reason", "cancelled"}}));
        throw;
    } catch (const runtime::TimedOut&) {
        forget();
        s.send_later(make_notification("notifications/cancelled", {{"requestId", id}, {"reason", "timed out"}}));
        throw;
    }
}

void Connection::notify(const std::string& method, const json& params, std::stop_token stop,
                        runtime::Deadline deadline) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) std::rethrow_exception(state_->end_error);
    }
    state_->transport->send(make_notification(method, params), stop, deadline);
}

}  // namespace pellumbrax::mcp
