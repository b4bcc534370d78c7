// Deadlines and cancellation: the one bounded wait every blocking call of the back end uses,
// ended by its condition, its stop_token or its deadline.
#include "platform/runtime/deadline.hpp"

namespace pellumbrax::runtime {

Deadline Deadline::after(std::chrono::milliseconds span) {
    auto now = Clock::now();
    if (span <= std::chrono::milliseconds::zero()) return Deadline(now);
    // A span too long for the clock counts as never rather than overflowing.
    if (span >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
        return never();
    }
    return Deadline(now + span);
}

std::chrono::milliseconds Deadline::remaining() const {
    if (is_never()) return std::chrono::milliseconds::max();
    auto now = Clock::now();
    if (now >= when_) return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(when_ - now);
}

void sleep_for(std::chrono::milliseconds span, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    auto deadline = Deadline::after(span);
    try {
        wait(cv, lock, stop, deadline, [] { return false; });
    } catch (const TimedOut&) {
        return;  // the sleep ran its full length
    }
}

}  // namespace pellumbrax::runtime
