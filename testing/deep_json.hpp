// JSON texts nested deeper than the reader takes, for the tests of every place that reads JSON
// from outside the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellumbrax::testing {

// `levels` nested arrays: "[[[…]]]".
inline std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The levels of the hostile texts: one over the limit of 128, and far over it (2 MB of text).
inline constexpr std::size_t too_deep_levels[] = {129, 1'000'000};

// `before` + nested arrays + `after`: a deep value in the middle of a message.
inline std::string with_nested(std::string_view before, std::size_t levels, std::string_view after) {
    return std::string(before) + nested_arrays(levels) + std::string(after);
}

}  // namespace pellumbrax::testing
