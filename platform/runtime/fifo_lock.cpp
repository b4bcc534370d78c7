// The lock granted strictly in arrival order (the application's write lock): tickets served
// one at a time, waits that honour a stop_token and a deadline.
#include "platform/runtime/fifo_lock.hpp"

#include <algorithm>

namespace pellumbrax::runtime {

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
    std::unique_lock lock(mutex_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return Guard(this);
    }
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    try {
        wait(turn_, lock, stop, deadline, [&] { return granted_ == ticket; });
    } catch (...) {
        // Not granted (the condition is checked last), so the ticket is still queued.
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        throw;
    }
    return Guard(this);
}

FifoLock::Guard FifoLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (held_ || !queue_.empty()) throw WouldBlock();
    held_ = true;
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
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        held_ = false;
        return;
    }
    // The lock passes straight to the oldest ticket; it never becomes free in between, so a
    // newcomer cannot overtake the queue.
    granted_ = queue_.front();
    queue_.pop_front();
    turn_.notify_all();
}

}  // namespace pellumbrax::runtime
