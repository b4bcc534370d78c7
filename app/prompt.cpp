// User text.
#include "app/prompt.hpp"

#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app {

std::optional<std::string> user_text(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    if (text->size() > 262'144)
        throw Error("Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.");
    if (unicode::trim(*text).empty()) return std::nullopt;
    return text;
}

}  // namespace pellumbrax::app
