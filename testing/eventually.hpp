// Bounded waits for tests: a condition polled until it holds or a time limit passes, so a test
// whose awaited event never comes fails with its own message instead of hanging the run.
//
//   ASSERT_TRUE(testing::eventually([&] { return lock.waiting() == 1; })) << "the writer to queue";
//   testing::Watchdog watchdog;  pipe.read(buffer, size, watchdog.token());  // Cancelled when late
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pellumbrax::testing {

// Long enough for a loaded machine running the whole suite in parallel, far below ctest's limit.
inline constexpr std::chrono::milliseconds wait_limit{10000};

// True as soon as the condition holds; false when it still does not after `within`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = wait_limit) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A stop token that fires once `within` has passed: for blocking calls that take a stop token but
// no deadline, so a wait that is never answered ends as cancelled.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds within = wait_limit)
        : timer_([this, within](std::stop_token done) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              if (!cv.wait_for(lock, done, within, [] { return false; }) && !done.stop_requested())
                  fire_.request_stop();
          }) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    std::stop_token token() const { return fire_.get_token(); }
    bool fired() const { return fire_.stop_requested(); }

private:
    std::stop_source fire_;
    std::jthread timer_;  // last: it goes (stopped and joined) before fire_
};

}  // namespace pellumbrax::testing
