// The lock granted strictly in arrival order (the application's write lock): tickets served
// one at a time, waits that honour a stop_token and a deadline.
#include "platform/runtime/fifo_lock.hpp"

#include <algorithm>

namespace pellumbrax::runtime {

LockHandoff*& LockHandoff::current() {
    thread_local LockHandoff* handoff = nullptr;
    return handoff;
}

FifoLock::Guard& FifoLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = other.lock_;
        other.lock_ = nullptr;
    }
    return *this;
}

void FifoLock::Guard::release() noexcept {
    if (lock_ != nullptr) {
        lock_->unlock();
        lock_ = nullptr;
    }
}

FifoLock::Guard FifoLock::lock(std::stop_token stop, Deadline deadline) {
    LockHandoff* handoff = LockHandoff::current();
    if (handoff && handoff->adopted.owns(*this)) {
        handoff->requeue = false;
        return std::move(handoff->adopted);
    }
    std::unique_lock lock(mutex_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        if (handoff) handoff->requeue = false;  // it holds a lock now: it must not leave it behind
        return Guard(this);
    }
    const std::uint64_t ticket = next_ticket_++;
    if (handoff && handoff->requeue && !stop.stop_possible() && deadline.is_never()) {
        queue_.push_back({ticket, handoff->park()});
        throw Requeued();
    }
    queue_.push_back({ticket, {}});
    try {
        wait(turn_, lock, stop, deadline, [&] { return granted_ == ticket; });
    } catch (...) {
        // Not granted (the condition is checked last), so the ticket is still queued.
        queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
        throw;
    }
    if (handoff) handoff->requeue = false;
    return Guard(this);
}

FifoLock::Guard FifoLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (held_ || !queue_.empty()) throw WouldBlock();
    held_ = true;
    // As for lock(): a task holding a lock must not leave it behind to run again.
    if (LockHandoff* handoff = LockHandoff::current()) handoff->requeue = false;
    return Guard(this);
}

std::size_t FifoLock::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool FifoLock::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void FifoLock::unlock() noexcept {
    std::function<void(Guard)> granted;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        // The lock passes straight to the oldest ticket; it never becomes free in between, so a
        // newcomer cannot overtake the queue.
        Waiter next = std::move(queue_.front());
        queue_.pop_front();
        if (!next.granted) {
            granted_ = next.ticket;
            turn_.notify_all();
            return;
        }
        granted = std::move(next.granted);
    }
    // Held on behalf of a task that left its thread: its pool puts it back in line.
    granted(Guard(this));
}

}  // namespace pellumbrax::runtime
