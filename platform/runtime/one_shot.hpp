// A slot filled once, from any thread, with a value or a failure; waiters block until then, a
// stop request or a deadline. Copies share the slot. The first set or fail wins.
//
//   OneShot<Code> slot;   worker: slot.set(code);   caller: const Code& c = slot.wait(stop, d);
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/runtime/deadline.hpp"

namespace pellumbrax::runtime {

template <class T>
class OneShot {
public:
    OneShot() : state_(std::make_shared<State>()) {}

    // False when the slot was already settled; the value is then discarded.
    bool set(T value) {
        return settle([&](State& s) { s.value.emplace(std::move(value)); });
    }
    bool fail(std::exception_ptr error) {
        return settle([&](State& s) { s.error = std::move(error); });
    }

    // The value, or the stored failure rethrown; Cancelled or TimedOut when the wait gives up.
    // The reference lives as long as any copy of the slot.
    const T& wait(std::stop_token stop = {}, Deadline deadline = Deadline::never()) const {
        std::unique_lock lock(state_->mutex);
        runtime::wait(state_->settled, lock, stop, deadline, [&] { return state_->done; });
        if (state_->error) std::rethrow_exception(state_->error);
        return *state_->value;
    }

    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any settled;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
    };

    template <class Fill>
    bool settle(Fill fill) {
        std::lock_guard lock(state_->mutex);
        if (state_->done) return false;
        fill(*state_);
        state_->done = true;
        state_->settled.notify_all();
        return true;
    }

    std::shared_ptr<State> state_;
};

}  // namespace pellumbrax::runtime
