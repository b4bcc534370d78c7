// Runs a call that is expected to fail and returns what it threw, as text, so a test can compare
// the message with one EXPECT.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "platform/error/error.hpp"

namespace pellumbrax::testing {

// error_chain of what the call threw ("outer: cause: cause"), or "no error".
inline std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return error_chain(std::current_exception());
    }
    return "no error";
}

// what() of the exception the call threw, without its causes, or "no error".
inline std::string failure_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace pellumbrax::testing
