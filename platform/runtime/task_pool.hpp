// The threads that run tasks: every command that is not answered on the main thread runs as one
// task here, and blocking work runs inline on the task's thread. The pool grows on demand: a task
// never waits for a free thread, so one blocked on the write lock cannot starve another.
//
//   TaskPool pool;  pool.spawn([](std::stop_token stop) { ... });
//   auto result = submit(pool, [](std::stop_token) { return 42; });  result.wait();
//   pool.shutdown();   // stops every token, waits for the tasks to end, joins the threads
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/runtime/one_shot.hpp"

namespace pellumbrax::runtime {

class TaskPool {
public:
    using Task = std::function<void(std::stop_token)>;

    TaskPool() = default;
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool() { shutdown(); }

    // Starts the task at once on an idle thread or a new one. The task is detached: it answers
    // through its own means (a slot, a channel) and an exception escaping it is dropped.
    // A Bug after shutdown.
    void spawn(Task task);

    // Requests stop on every task's token, lets the running tasks end and joins the threads.
    void shutdown();

    std::size_t thread_count() const;
    std::size_t idle_count() const;  // threads waiting for work

private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<Task> queue_;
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
