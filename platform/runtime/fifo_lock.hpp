// A lock granted strictly in arrival order, held by its owner across every wait of its work.
// The application's write lock is one FifoLock: writing commands queue on it and run one at a
// time, in the order they asked; waiting honours a stop_token and a deadline.
//
//   FifoLock::Guard g = lock.lock(stop, deadline);   // throws Cancelled or TimedOut
//   FifoLock::Guard g = lock.try_lock();             // throws WouldBlock ("operation would block")
//   g.release();                                     // or let the guard go out of scope
//
// A task of the TaskPool spawned to be run again (TaskPool::AtLock::requeue) does not wait on its
// thread: lock() leaves its ticket in the queue and throws Requeued, the pool lets the thread go,
// and once the lock passes to that ticket the task runs again from its start, its first lock()
// of this lock returning the grant at once. Once such a task holds any FifoLock (by lock() or
// try_lock()), it no longer leaves its thread: running again would drop what it holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

#include "platform/runtime/deadline.hpp"

namespace pellumbrax::runtime {

// Not an Error: it only carries a task off its thread and is never a message.
struct Requeued {};

class LockHandoff;

class FifoLock {
public:
    // Ownership of the lock; releasing hands it to the longest waiter. Move-only.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool owns() const { return lock_ != nullptr; }
        bool owns(const FifoLock& lock) const { return lock_ == &lock; }
        void release() noexcept;

    private:
        friend class FifoLock;
        explicit Guard(FifoLock* lock) : lock_(lock) {}
        FifoLock* lock_ = nullptr;
    };

    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Takes a ticket and waits for its turn. A waiter that is stopped or times out leaves the
    // queue without disturbing the order of the others. In a task that may run again, a wait
    // without stop token and deadline throws Requeued instead (see above).
    Guard lock(std::stop_token stop = {}, Deadline deadline = Deadline::never());
    // Takes the lock only when it is free and nobody is queued. A task that may run again runs on
    // from here: its later waits for other locks happen on its thread.
    Guard try_lock();

    // How many callers are queued (not counting the holder).
    std::size_t waiting() const;
    bool held() const;

private:
    // A queued ticket; `granted` is set for a task that left its thread, and is called with the
    // lock when its turn comes, on the releasing thread, outside the mutex.
    struct Waiter {
        std::uint64_t ticket = 0;
        std::function<void(Guard)> granted;
    };

    void unlock() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable_any turn_;
    bool held_ = false;
    std::uint64_t next_ticket_ = 1;
    std::uint64_t granted_ = 0;  // the ticket the lock was last handed to
    std::deque<Waiter> queue_;   // waiting tickets, oldest first; non-empty only while held
};

// What lock() may do on this thread instead of blocking; the task pool sets one around each task.
class LockHandoff {
public:
    virtual ~LockHandoff() = default;
    // The handoff of the task running on this thread; null outside the pool's tasks.
    static LockHandoff*& current();

    bool requeue = false;     // the task may leave its thread and run again
    FifoLock::Guard adopted;  // granted to this task while it was queued; taken by its lock()

    // The call to make when the lock passes to the ticket queued for this task (at most once
    // per run; the run must then end by Requeued).
    virtual std::function<void(FifoLock::Guard)> park() = 0;
};

}  // namespace pellumbrax::runtime
