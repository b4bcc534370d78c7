// A short look for a change without sleeping, before a wait that would sleep. Two threads that
// take turns (one end of a session answering the other) usually find the other's turn done within
// microseconds, while a sleep and a wake-up cost tens of microseconds on a busy machine. Past
// the bound the caller sleeps as before, so an idle waiter burns no core.
//
//   if (!spin_until([&] { return flag.load(std::memory_order_acquire); }, stop)) cv.wait(...);
#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>

#include "platform/runtime/deadline.hpp"

namespace pellumbrax::runtime {

// How long spin_until spins with a pause instruction, and how long in all it looks, giving the
// core away between looks after the spinning.
inline constexpr std::chrono::microseconds spin_bound{150};
inline constexpr std::chrono::microseconds look_bound{300};

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Looks at `ready` until it is true (then true), or a stop request, the deadline or the bound
// comes (then false). `ready` must be cheap and safe without any lock: an atomic load.
template <class Ready>
bool spin_until(Ready ready, const std::stop_token& stop = {}, Deadline deadline = Deadline::never()) {
    if (ready()) return true;
    const auto start = Clock::now();
    const auto spin_until = std::min(start + spin_bound, deadline.when());
    const auto look_until = std::min(start + look_bound, deadline.when());
    bool yielding = false;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        if (yielding || i % 64 == 0) {
            if (stop.stop_requested()) return false;
            const auto now = Clock::now();
            if (now >= look_until) return false;
            yielding = now >= spin_until;
        }
        if (yielding) {
            std::this_thread::yield();
        } else {
            spin_pause();
        }
    }
}

// Takes a lock held only for moments at a time, looking for its release for a short while
// before sleeping on it: a thread that finds the lock taken would otherwise sleep at once and
// be woken only after tens of microseconds. `lock` is a mutex or a std::unique_lock over one.
template <class Lockable>
void lock_spinning(Lockable& lock) {
    if (!spin_until([&] { return lock.try_lock(); })) lock.lock();
}

}  // namespace pellumbrax::runtime
