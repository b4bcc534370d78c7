// The display excerpt of a text shown for a tool call.
#include "app/map_assistant/display.hpp"

#include "platform/unicode/unicode.hpp"

namespace pellumbrax::map_assistant {

namespace {
constexpr size_t excerpt_characters = 4000;
}

std::string display_excerpt(std::string_view text) {
    std::string_view head = unicode::take_scalars(text, excerpt_characters);
    std::string out(head);
    if (head.size() < text.size()) out += "\u2026";
    return out;
}

}  // namespace pellumbrax::map_assistant
