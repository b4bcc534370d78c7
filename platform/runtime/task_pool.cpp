// The threads that run tasks: a pool that grows on demand, so a task never waits for a free
// thread and one blocked on the write lock cannot starve another.
#include "platform/runtime/task_pool.hpp"

#include "platform/error/error.hpp"

namespace pellumbrax::runtime {

void TaskPool::spawn(Task task) {
    std::lock_guard lock(mutex_);
    if (stopping_) throw Bug("task spawned after the runtime shut down");
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        work_ready_.notify_one();
        return;
    }
    try {
        threads_.emplace_back([this] { work(); });
    } catch (...) {
        queue_.pop_back();
        throw;
    }
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        work_ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (queue_.empty()) return;  // stopping, nothing left to run
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task(stop_.get_token());
        } catch (...) {
            // A task answers its caller itself; what escapes it has nowhere to go.
        }
        task = nullptr;  // captured state dies outside the pool's mutex
        lock.lock();
    }
}

void TaskPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        threads.swap(threads_);
    }
    stop_.request_stop();
    work_ready_.notify_all();
    for (auto& t : threads) t.join();
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t TaskPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

}  // namespace pellumbrax::runtime
