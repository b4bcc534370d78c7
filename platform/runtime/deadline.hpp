// Deadlines, cancellation and the one way every blocking wait of the back end is written.
// A wait ends when its condition holds, when its stop_token is stopped (Cancelled) or when its
// deadline passes (TimedOut, "deadline has elapsed").
//
//   Deadline::after(ms) / at(tp) / never();  d.remaining(); d.expired(); Deadline::earliest(a, b)
//   wait(cv, lock, stop, deadline, ready)    the condition-variable wait with both exits
//   wait_end(...) / throw_unless_ready(end)  the same in two steps, to unlock in between
//   sleep_for(ms, stop)                      a sleep that a stop request ends early
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "platform/error/error.hpp"

namespace pellumbrax::runtime {

using Clock = std::chrono::steady_clock;

// The runtime's time-out error; callers wrap it with their own message as the cause.
class TimedOut : public Error {
public:
    TimedOut() : Error("deadline has elapsed") {}
};

// A wait ended because its stop_token was stopped.
class Cancelled : public Error {
public:
    Cancelled() : Error("operation was cancelled") {}
};

// A try-only acquisition found the lock taken.
class WouldBlock : public Error {
public:
    WouldBlock() : Error("operation would block") {}
};

// A point on the steady clock after which waits give up, or never.
class Deadline {
public:
    static Deadline never() { return Deadline(Clock::time_point::max()); }
    static Deadline at(Clock::time_point when) { return Deadline(when); }
    static Deadline after(std::chrono::milliseconds span);
    // The one that comes first.
    static Deadline earliest(Deadline a, Deadline b) { return a.when_ <= b.when_ ? a : b; }

    bool is_never() const { return when_ == Clock::time_point::max(); }
    bool expired() const { return !is_never() && Clock::now() >= when_; }
    // Zero once expired; milliseconds::max() for never.
    std::chrono::milliseconds remaining() const;
    Clock::time_point when() const { return when_; }

private:
    explicit Deadline(Clock::time_point when) : when_(when) {}
    Clock::time_point when_;
};

// How a wait ended.
enum class WaitEnd { ready, stopped, timed_out };

// As wait below, but tells how the wait ended rather than throwing, for a caller that must let
// its lock go before the error travels up (a throw takes microseconds, which a peer waiting for
// the lock would spend asleep).
template <class Ready>
WaitEnd wait_end(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                 Deadline deadline, Ready ready) {
    if (deadline.is_never()) {
        cv.wait(lock, stop, ready);
    } else {
        cv.wait_until(lock, stop, deadline.when(), ready);
    }
    if (ready()) return WaitEnd::ready;
    return stop.stop_requested() ? WaitEnd::stopped : WaitEnd::timed_out;
}

// Throws what a wait that did not end ready stands for.
inline void throw_unless_ready(WaitEnd end) {
    if (end == WaitEnd::stopped) throw Cancelled();
    if (end == WaitEnd::timed_out) throw TimedOut();
}

// Waits with `lock` held until `ready()` is true. The condition is looked at last, so a value that
// arrives together with a stop request or at the deadline still counts. Throws Cancelled when the
// stop came first, TimedOut when the deadline passed.
template <class Ready>
void wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
          Deadline deadline, Ready ready) {
    throw_unless_ready(wait_end(cv, lock, stop, deadline, ready));
}

// Sleeps for `span` unless `stop` is requested first, which throws Cancelled.
void sleep_for(std::chrono::milliseconds span, std::stop_token stop);

}  // namespace pellumbrax::runtime
