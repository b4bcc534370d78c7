// Small text rules of the connections: printable ASCII secrets and trimmed environment values.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/environment.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::ai_connections {

// Every byte in 0x21-0x7E: no blank, no control character, nothing outside ASCII.
inline bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// The text without surrounding Unicode white space, none when nothing is left.
inline std::optional<std::string> nonblank(std::string_view text) {
    std::string trimmed(unicode::trim(text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A variable counts when it is set, valid UTF-8 and not blank; its value is trimmed.
inline std::optional<std::string> environment_text(const std::string& name) {
    const std::optional<std::string> value = os::env(name);
    if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
    return nonblank(*value);
}

// The text with every occurrence of the secret replaced by "***".
inline std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

}  // namespace pellumbrax::app::ai_connections
