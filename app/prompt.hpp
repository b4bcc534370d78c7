// The one check of free text a user types for a model.
#pragma once

#include <optional>
#include <string>

#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app {

// Absent stays absent; over 262,144 bytes fails; blank becomes absent; anything else is kept
// exactly, untrimmed. Inline, so that the libraries of the model-backed commands check it too.
inline std::optional<std::string> user_text(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    if (text->size() > 262'144)
        throw Error("Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.");
    if (unicode::trim(*text).empty()) return std::nullopt;
    return text;
}

}  // namespace pellumbrax::app
