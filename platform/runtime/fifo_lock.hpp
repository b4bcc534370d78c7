// A lock granted strictly in arrival order, held by its owner across every wait of its work.
// The application's write lock is one FifoLock: writing commands queue on it and run one at a
// time, in the order they asked; waiting honours a stop_token and a deadline.
//
//   FifoLock::Guard g = lock.lock(stop, deadline);   // throws Cancelled or TimedOut
//   FifoLock::Guard g = lock.try_lock();             // throws WouldBlock ("operation would block")
//   g.release();                                     // or let the guard go out of scope
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

#include "platform/runtime/deadline.hpp"

namespace pellumbrax::runtime {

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
    // queue without disturbing the order of the others.
    Guard lock(std::stop_token stop = {}, Deadline deadline = Deadline::never());
    // Takes the lock only when it is free and nobody is queued.
    Guard try_lock();

    // How many callers are queued (not counting the holder).
    std::size_t waiting() const;
    bool held() const;

private:
    void unlock() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable_any turn_;
    bool held_ = false;
    std::uint64_t next_ticket_ = 1;
    std::uint64_t granted_ = 0;           // the ticket the lock was last handed to
    std::deque<std::uint64_t> queue_;     // waiting tickets, oldest first; non-empty only while held
};

}  // namespace pellumbrax::runtime
