// ASCII case rules for protocol text (header names, schemes, tags, keywords), where only A-Z and
// a-z pair up and every other byte, UTF-8 included, stands for itself. Header only, needs no library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellumbrax::ascii {

inline constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// Whether a and b are the same bytes once A-Z are taken as a-z.
inline constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace pellumbrax::ascii
