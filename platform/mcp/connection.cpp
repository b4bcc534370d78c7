// The message loop both sides of an MCP session share: requests paired with their answers by id,
// incoming requests each on a thread of its own, notifications to their handler.
#include "platform/mcp/connection.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/runtime/one_shot.hpp"
#include "platform/runtime/spin.hpp"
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
    // The mutex, held only for moments by threads that take turns in quick succession (the
    // caller giving the reading back, the loop taking it): a short look for its release saves
    // sleeping on it and the wake-up call.
    std::unique_lock<std::mutex> hold() const {
        std::unique_lock lock(mutex, std::defer_lock);
        runtime::lock_spinning(lock);
        return lock;
    }
    mutable std::condition_variable_any ended_changed;
    bool ended = false;
    bool closing = false;
    std::exception_ptr end_error;                          // what waiting and later requests fail with
    std::int64_t next_id = 0;
    std::map<std::int64_t, Slot> pending;                    // our requests awaiting an answer
    std::map<std::string, std::stop_source> serving;         // peer requests being handled, by id text

    // Who reads: the loop (on its thread or a task) or, with a transport whose receive can be
    // given up and resumed, the caller of a request waiting for its answer, which saves the
    // loop waking it. `reading` is held while receiving and dispatching.
    std::mutex reading;
    // A caller holds or is taking the reading; set with `mutex`, looked at without it by the
    // loop, on a cache line of its own.
    alignas(64) std::atomic<bool> caller_reads{false};
    std::stop_source* loop_receive = nullptr;  // stops the loop's receive under way, to give way
    std::condition_variable_any caller_done;   // with `mutex`: the loop may read again
    unsigned loop_asleep = 0;                  // with `mutex`: loops waiting on caller_done

    std::mutex close_mutex;
    runtime::TaskPool handlers;
    std::jthread loop;

    // Reads and dispatches messages until the connection ends. A request it reads this thread
    // answers itself; the reading goes on in a fresh task once a message may be waiting (at
    // once with a transport that cannot tell), else here after the answer.
    void read(std::stop_token stop);
    // Starts a fresh reader for a request being answered on the reading thread, once.
    void hand_reading_over(bool& handed);
    // The caller's reading: messages until the slot is settled, the connection ends, the stop
    // or the deadline.
    void read_for(const runtime::OneShot<std::shared_ptr<json>>& slot, std::stop_token stop,
                  runtime::Deadline deadline);
    // What a received text that is not JSON does.
    void unreadable(const UnreadableMessage& e, std::exception_ptr error);
    // A request that the reading thread answers itself.
    struct Served {
        json id;
        std::string method;
        json params;
        std::stop_token stop;
    };
    // `serve_here`: a request may be returned for the reading thread to answer.
    std::optional<Served> dispatch(json message, bool serve_here);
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

void Connection::State::unreadable(const UnreadableMessage& e, std::exception_ptr error) {
    if (on_unreadable == OnUnreadable::fail_waiting) {
        fail_waiting(e.answer_id(), std::move(error));
    } else {
        auto lock = hold();
        if (closing) return;
        handlers.spawn([this](std::stop_token stop) {
            send_quietly(make_error(nullptr, rpc_code::parse_error, "Parse error"), stop);
        });
    }
}

void Connection::State::read(std::stop_token stop) {
    const bool resumable = transport->resumable_receive();
    std::exception_ptr cause;
    try {
        for (;;) {
            std::optional<json> message;
            std::optional<Served> request;
            std::stop_source arrival;
            bool watched = false;
            {
                // A caller reading for its answer is usually done within microseconds, and the
                // next one takes the reading over as quickly again: looking for its end without
                // sleeping saves the caller a wake-up call.
                runtime::spin_until([&] { return !caller_reads.load(std::memory_order_acquire); }, stop);
                std::unique_lock lock = hold();
                if (caller_reads && !ended) {
                    ++loop_asleep;
                    struct Awake {
                        unsigned& n;
                        ~Awake() { --n; }
                    } awake{loop_asleep};
                    runtime::wait(caller_done, lock, stop, runtime::Deadline::never(),
                                  [&] { return !caller_reads || ended; });
                }
                if (ended) return;
            }
            {
                std::unique_lock read_lock(reading, std::defer_lock);
                runtime::lock_spinning(read_lock);
                std::stop_source give_way;
                {
                    auto lock = hold();
                    if (caller_reads) continue;  // it came first after all
                    if (resumable) loop_receive = &give_way;
                }
                std::stop_callback forward(stop, [&] { give_way.request_stop(); });
                try {
                    struct Unregister {
                        State& s;
                        ~Unregister() {
                            auto lock = s.hold();
                            s.loop_receive = nullptr;
                        }
                    } unregister{*this};
                    if (resumable && !transport->wait_readable(give_way.get_token())) {
                        if (stop.stop_requested()) throw runtime::Cancelled();
                        continue;  // a caller takes the reading
                    }
                    message = transport->receive(give_way.get_token());
                } catch (const UnreadableMessage& e) {
                    unreadable(e, std::current_exception());
                    continue;
                } catch (const runtime::Cancelled&) {
                    if (stop.stop_requested()) throw;
                    continue;  // a caller takes the reading
                }
                if (!message) break;
                request = dispatch(std::move(*message), true);
                if (request) watched = transport->watch(arrival);
            }
            if (request) {
                bool handed = false;
                {
                    std::stop_callback hand_over(arrival.get_token(), [&] { hand_reading_over(handed); });
                    if (!watched) hand_reading_over(handed);
                    serve(std::move(request->id), std::move(request->method), std::move(request->params),
                          request->stop);
                }  // a hand-over under way has ended here
                transport->unwatch(arrival);
                auto lock = hold();
                if (handed) return;
            }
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

void Connection::State::hand_reading_over(bool& handed) {
    // Under the lock, closing waits: the tasks are not shut down before this one is queued.
    auto lock = hold();
    if (handed || closing) return;
    handed = true;
    handlers.spawn([this](std::stop_token stop) { read(stop); });
}

void Connection::State::read_for(const Slot& slot, std::stop_token stop, runtime::Deadline deadline) {
    struct GiveBack {
        State& s;
        ~GiveBack() {
            auto lock = s.hold();
            s.caller_reads = false;
            if (s.loop_asleep > 0) s.caller_done.notify_all();
        }
    } give_back{*this};
    // The loop gives way at once, usually within microseconds: a short look saves sleeping on
    // the mutex and being woken by its release.
    std::unique_lock read_lock(reading, std::defer_lock);
    runtime::lock_spinning(read_lock);
    std::exception_ptr cause;
    try {
        while (!slot.ready()) {
            std::optional<json> message;
            try {
                message = transport->receive_until(stop, deadline);
            } catch (const UnreadableMessage& e) {
                unreadable(e, std::current_exception());
                continue;
            }
            if (!message) break;
            dispatch(std::move(*message), false);
        }
        if (slot.ready()) return;
    } catch (const runtime::Cancelled&) {
        throw;
    } catch (const runtime::TimedOut&) {
        throw;
    } catch (...) {
        cause = std::current_exception();
    }
    // The connection has ended, as the loop would have found.
    finish(cause);
    transport->close();
}

void Connection::State::finish(std::exception_ptr cause) {
    std::map<std::int64_t, Slot> waiting;
    {
        auto lock = hold();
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
        auto lock = hold();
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
    auto lock = hold();
    if (closing || ended) return;
    handlers.spawn([this, message = std::move(message)](std::stop_token stop) { send_quietly(message, stop); });
}

std::optional<Connection::State::Served> Connection::State::dispatch(json message, bool serve_here) {
    switch (classify(message)) {
        case Kind::result:
        case Kind::error: {
            const json& id = message["id"];
            if (!id.is_number_integer()) return std::nullopt;
            Slot slot;
            {
                auto lock = hold();
                auto it = pending.find(id.get<std::int64_t>());
                if (it == pending.end()) return std::nullopt;  // cancelled or never ours
                slot = it->second;
                pending.erase(it);
            }
            if (message.contains("result")) {
                slot.set(std::make_shared<json>(std::move(message["result"])));
            } else {
                slot.fail(std::make_exception_ptr(error_of(message)));
            }
            return std::nullopt;
        }
        case Kind::notification: {
            std::string method = message["method"].get<std::string>();
            json params = message.contains("params") ? message["params"] : json(nullptr);
            if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
                auto lock = hold();
                auto it = serving.find(params["requestId"].dump());
                if (it != serving.end()) it->second.request_stop();
            }
            if (on_notification) {
                try {
                    on_notification(method, params);
                } catch (...) {
                }
            }
            return std::nullopt;
        }
        case Kind::request: {
            json id = message["id"];
            std::string method = message["method"].get<std::string>();
            json params = message.contains("params") ? std::move(message["params"]) : json(nullptr);
            std::stop_source source;
            std::stop_token token = source.get_token();
            auto lock = hold();
            if (ended) return std::nullopt;
            serving[id.dump()] = source;
            // The thread that read the request answers it, which saves waking another one for
            // it; pings and cancellations that come meanwhile are read by a fresh task (see
            // read). While the tasks are all taken the request waits for one as a task of its
            // own instead, and the reading goes on here. Under the lock, closing waits: the
            // tasks are not shut down before this one is queued.
            if (closing) return std::nullopt;
            if (serve_here && serving.size() < runtime::TaskPool::default_limit)
                return Served{std::move(id), std::move(method), std::move(params), token};
            handlers.spawn([this, id = std::move(id), method = std::move(method), params = std::move(params),
                            token](std::stop_token) mutable { serve(std::move(id), std::move(method), std::move(params), token); });
            return std::nullopt;
        }
        case Kind::invalid: {
            auto id = message.is_object() ? message.find("id") : message.end();
            if (id != message.end() && (id->is_string() || id->is_number_integer()) && on_request) {
                auto lock = hold();
                if (closing) return std::nullopt;
                handlers.spawn([this, id = *id](std::stop_token stop) {
                    send_quietly(make_error(id, rpc_code::invalid_request, "Invalid Request"), stop);
                });
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void Connection::State::serve(json id, std::string method, json params, std::stop_token stop) {
    AnswerSource source;  // declared first: let go after the answer has gone out
    json answer;
    try {
        if (!on_request) throw RpcError(rpc_code::method_not_found, "Method not found");
        answer = make_result(id, on_request(method, params, stop, source));
    } catch (const RpcError& e) {
        answer = make_error(id, e.code(), e.message(), e.data());
    } catch (const std::exception& e) {
        answer = make_error(id, rpc_code::internal_error, error_chain(e));
    } catch (...) {
        answer = make_error(id, rpc_code::internal_error, "Internal error");
    }
    bool cancelled = stop.stop_requested();
    {
        auto lock = hold();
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
    state_->loop = std::jthread([state](std::stop_token stop) { state->read(stop); });
}

Connection::~Connection() { close(); }

void Connection::close() {
    State& s = *state_;
    std::lock_guard close_lock(s.close_mutex);
    {
        auto lock = s.hold();
        s.closing = true;
    }
    s.loop.request_stop();
    s.transport->close();
    {
        // The loop's thread may be answering a request (none starts there once closing is set):
        // its handler is stopped before the join waits for it.
        auto lock = s.hold();
        for (auto& [id, source] : s.serving) source.request_stop();
    }
    if (s.loop.joinable()) s.loop.join();
    s.finish(nullptr);
    s.handlers.shutdown();
}

bool Connection::running() const {
    auto lock = state_->hold();
    return !state_->ended && !state_->closing;
}

void Connection::wait_ended(std::stop_token stop) const {
    std::unique_lock lock = state_->hold();
    runtime::wait(state_->ended_changed, lock, stop, runtime::Deadline::never(), [&] { return state_->ended; });
}

void Connection::set_protocol_version(const std::string& version) { state_->transport->set_protocol_version(version); }

json Connection::request(const std::string& method, const json& params, std::stop_token stop,
                         runtime::Deadline deadline) {
    State& s = *state_;
    Slot slot;
    std::int64_t id;
    {
        auto lock = s.hold();
        if (s.ended) std::rethrow_exception(s.end_error);
        id = s.next_id++;
        s.pending[id] = slot;
    }
    auto forget = [&] {
        auto lock = s.hold();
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
        bool read_here = false;
        if (s.transport->resumable_receive()) {
            auto lock = s.hold();
            // With another caller reading, it hands this answer over as the loop would.
            if (!s.caller_reads && !s.ended && !s.closing) {
                s.caller_reads = read_here = true;
                if (s.loop_receive) s.loop_receive->request_stop();
            }
        }
        if (read_here) s.read_for(slot, stop, deadline);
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
        auto lock = state_->hold();
        if (state_->ended) std::rethrow_exception(state_->end_error);
    }
    state_->transport->send(make_notification(method, params), stop, deadline);
}

}  // namespace pellumbrax::mcp
