// The one error type of the system and the rendering of cause chains.
// Failures are exceptions; a cause is attached with std::throw_with_nested.
#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellumbrax {

// A failure the user may see. Carries one message; causes are nested exceptions.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A violation of the program's own invariants (a missing prompt section, a schema that does not
// compile, state never registered). It ends the operation and is never shown as a user error.
class Bug : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Throws Error(context) with the exception currently being handled attached as its cause.
// Call only inside a catch block.
[[noreturn]] void rethrow_with(const std::string& context);

// A value as an error text quotes it: whole when it is at most max_echoed bytes, else its first
// max_echoed bytes, cut back to a character boundary, and "\u2026". Whatever was sent, the text of
// a refusal stays small.
inline constexpr size_t max_echoed = 64;
std::string echoed(std::string_view value);

// "outer: cause: cause" for an exception and its nested causes.
std::string error_chain(std::exception_ptr error);
std::string error_chain(const std::exception& error);

}  // namespace pellumbrax
