// The threads that run tasks: every command that is not answered on the main thread runs as one
// task here, and blocking work runs inline on the task's thread. At most `limit` tasks run at
// once; later ones wait in arrival order, holding no thread (and so no connection or descriptor)
// until one is free. A task spawned with AtLock::requeue does not wait for a FifoLock on its
// thread either: it leaves the thread and runs again from its start once the lock is its own, on
// one thread kept beyond the limit for that, so a burst of writers neither holds a thread each
// nor keeps readers from running.
//
//   TaskPool pool;  pool.spawn([](std::stop_token stop) { ... });
//   auto result = submit(pool, [](std::stop_token) { return 42; });  result.wait();
//   pool.shutdown();   // stops every token, waits for the tasks to end, joins the threads
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/runtime/fifo_lock.hpp"
#include "platform/runtime/one_shot.hpp"

namespace pellumbrax::runtime {

class TaskPool {
public:
    using Task = std::function<void(std::stop_token)>;

    // How a task meets a FifoLock another holder has.
    enum class AtLock {
        wait,     // it waits on its thread
        requeue,  // it leaves its thread and runs again when granted the lock: for tasks whose
                  // work before their first lock() may run twice (reading arguments, say)
    };

    // Enough for the reads of a window and a few long waits (sign-ins, model calls) beside them.
    static constexpr std::size_t default_limit = 32;

    explicit TaskPool(std::size_t limit = default_limit) : limit_(limit == 0 ? 1 : limit) {}
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool() { shutdown(); }

    // Queues the task; it starts when a thread is free. The task is detached: it answers through
    // its own means (a slot, a channel) and an exception escaping it is dropped. A Bug after
    // shutdown.
    void spawn(Task task, AtLock at_lock = AtLock::wait);

    // Requests stop on every task's token, lets the running and queued tasks end (a requeued one
    // when its lock is granted) and joins the threads.
    void shutdown();

    std::size_t thread_count() const;
    std::size_t idle_count() const;     // threads waiting for work
    std::size_t queued_count() const;   // tasks waiting for a thread
    std::size_t running_count() const;  // tasks on a thread now

private:
    struct Entry {
        Task task;
        AtLock at_lock = AtLock::wait;
        FifoLock::Guard grant;  // the lock this run starts holding
    };
    struct Parked;
    class Handoff;

    void work();
    void run(Entry& entry);
    void granted(const std::shared_ptr<Parked>& parked, FifoLock::Guard grant);
    bool can_take() const;
    bool finished() const;
    void wake();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<Entry> queue_;          // new tasks, in arrival order
    std::deque<Entry> granted_;        // requeued tasks now holding their lock: first, beyond the limit
    std::size_t running_ = 0;          // tasks from queue_ on a thread
    std::size_t running_granted_ = 0;  // tasks from granted_ on a thread
    std::size_t parked_ = 0;           // tickets queued on a lock for a task off its thread
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::stop_source stop_;
    std::vector<std::thread> threads_;
};

// The result type of a submitted callable: its return type, with void as std::monostate.
template <class F>
using SubmitResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&, std::stop_token>>,
                                        std::monostate, std::invoke_result_t<F&, std::stop_token>>;

// Runs f as a task and gives its outcome in a slot: the value, or the exception it threw.
template <class F>
OneShot<SubmitResult<F>> submit(TaskPool& pool, F f) {
    OneShot<SubmitResult<F>> slot;
    pool.spawn([slot, f = std::move(f)](std::stop_token stop) mutable {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&, std::stop_token>>) {
                f(stop);
                slot.set(std::monostate{});
            } else {
                slot.set(f(stop));
            }
        } catch (...) {
            slot.fail(std::current_exception());
        }
    });
    return slot;
}

}  // namespace pellumbrax::runtime
