// A short labelled mutex around a value, held only while the value is read or replaced.
// When the holder ends abnormally (any exception but a user-facing Error) the value may be half
// changed, so the mutex is poisoned: every later use throws Bug(label), a programming error that
// ends the operation.
//
//   Guarded<Map> runs("map runs");
//   runs.with([&](Map& m) { m.erase(id); });
//   auto n = runs.with([](const Map& m) { return m.size(); });
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "platform/error/error.hpp"

namespace pellumbrax::runtime {

template <class T>
class Guarded {
public:
    explicit Guarded(std::string label, T value = T()) : label_(std::move(label)), value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Calls f with the value under the mutex and returns what f returns. An Error from f passes
    // through and leaves the mutex usable; any other exception poisons it on its way out.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return call(value_, std::forward<F>(f));
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return call(static_cast<const T&>(value_), std::forward<F>(f));
    }

    // A copy of the value.
    T get() const {
        return with([](const T& v) { return v; });
    }
    // Replaces the value, returning the old one.
    T replace(T value) {
        return with([&](T& v) { return std::exchange(v, std::move(value)); });
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }
    const std::string& label() const { return label_; }

private:
    template <class V, class F>
    decltype(auto) call(V& value, F&& f) const {
        if (poisoned_) throw Bug(label_);
        try {
            return std::forward<F>(f)(value);
        } catch (const Error&) {
            throw;
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;
    const std::string label_;
    T value_;
};

}  // namespace pellumbrax::runtime
