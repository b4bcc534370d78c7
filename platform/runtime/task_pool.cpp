// The threads that run tasks: a pool that grows on demand, so a task never waits for a free
// thread and one blocked on the write lock cannot starve another.
#include "platform/runtime/task_pool.hpp"

#include <algorithm>
#include <optional>

#include "platform/error/error.hpp"

namespace pellumbrax::runtime {

// A task off its thread, waiting for its lock. Whichever comes second of "the task is stored"
// and "the lock is granted" puts it in line again; a grant for a run that did not end by
// Requeued (the task swallowed it) is released at once.
struct TaskPool::Parked {
    std::optional<Entry> entry;
    FifoLock::Guard grant;
    bool granted = false;
    bool abandoned = false;
};

class TaskPool::Handoff : public LockHandoff {
public:
    explicit Handoff(TaskPool& pool) : pool_(pool) {}
    std::function<void(FifoLock::Guard)> park() override {
        parked = std::make_shared<Parked>();
        return [pool = &pool_, parked = parked](FifoLock::Guard grant) { pool->granted(parked, std::move(grant)); };
    }
    std::shared_ptr<Parked> parked;

private:
    TaskPool& pool_;
};

void TaskPool::spawn(Task task, AtLock at_lock) {
    std::lock_guard lock(mutex_);
    if (stopping_) throw Bug("task spawned after the runtime shut down");
    queue_.push_back(Entry{std::move(task), at_lock, {}});
    try {
        wake();
    } catch (...) {
        queue_.pop_back();
        throw;
    }
}

bool TaskPool::can_take() const { return !granted_.empty() || (!queue_.empty() && running_ < limit_); }

bool TaskPool::finished() const { return queue_.empty() && granted_.empty() && parked_ == 0; }

// Called with the mutex held after work was added: an idle thread takes it, else a new thread
// starts while the pool is below its limit (and one more for the holders of a lock).
void TaskPool::wake() {
    const std::size_t free_slots = running_ < limit_ ? limit_ - running_ : 0;
    const std::size_t runnable = granted_.size() + std::min(queue_.size(), free_slots);
    if (idle_ >= runnable || threads_.size() >= limit_ + 1) {
        work_ready_.notify_one();
        return;
    }
    try {
        threads_.emplace_back([this] { work(); });
    } catch (...) {
        // Out of threads: the ones there are will get to it, if there are any.
        if (threads_.empty()) throw;
        work_ready_.notify_one();
    }
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        work_ready_.wait(lock, [&] { return can_take() || (stopping_ && finished()); });
        --idle_;
        if (!can_take()) return;  // stopping, nothing left to run
        const bool holder = !granted_.empty();
        std::deque<Entry>& from = holder ? granted_ : queue_;
        Entry entry = std::move(from.front());
        from.pop_front();
        ++(holder ? running_granted_ : running_);
        lock.unlock();
        run(entry);
        entry = Entry{};  // captured state dies outside the pool's mutex
        lock.lock();
        --(holder ? running_granted_ : running_);
        if (stopping_ && finished()) work_ready_.notify_all();
    }
}

void TaskPool::run(Entry& entry) {
    Handoff handoff(*this);
    handoff.adopted = std::move(entry.grant);
    handoff.requeue = entry.at_lock == AtLock::requeue && !handoff.adopted.owns();
    LockHandoff* const outer = std::exchange(LockHandoff::current(), &handoff);
    bool requeued = false;
    try {
        entry.task(stop_.get_token());
    } catch (const Requeued&) {
        requeued = true;
    } catch (...) {
        // A task answers its caller itself; what escapes it has nowhere to go.
    }
    LockHandoff::current() = outer;
    handoff.adopted.release();  // granted but not taken by this run
    if (!handoff.parked) return;

    FifoLock::Guard stray;  // released after the pool's mutex
    std::lock_guard lock(mutex_);
    Parked& parked = *handoff.parked;
    if (!requeued) {
        if (parked.granted) stray = std::move(parked.grant);
        else {
            parked.abandoned = true;
            ++parked_;
        }
        return;
    }
    if (parked.granted) {
        entry.grant = std::move(parked.grant);
        granted_.push_back(std::move(entry));
        wake();
    } else {
        parked.entry = std::move(entry);
        ++parked_;
    }
}

void TaskPool::granted(const std::shared_ptr<Parked>& parked, FifoLock::Guard grant) {
    FifoLock::Guard stray;  // released after the pool's mutex
    std::lock_guard lock(mutex_);
    if (parked->abandoned) {
        --parked_;
        stray = std::move(grant);
    } else if (parked->entry) {
        --parked_;
        parked->entry->grant = std::move(grant);
        granted_.push_back(std::move(*parked->entry));
        parked->entry.reset();
        wake();
    } else {
        parked->grant = std::move(grant);
        parked->granted = true;
        return;
    }
    if (stopping_ && finished()) work_ready_.notify_all();
}

void TaskPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    stop_.request_stop();
    work_ready_.notify_all();
    // Threads may still start while queued work drains; join until none is left.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& t : threads) t.join();
        threads.clear();
    }
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t TaskPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

std::size_t TaskPool::queued_count() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t TaskPool::running_count() const {
    std::lock_guard lock(mutex_);
    return running_ + running_granted_;
}

}  // namespace pellumbrax::runtime
