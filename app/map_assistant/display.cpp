// The display excerpt of a text or a value shown for a tool call.
#include "app/map_assistant/display.hpp"

#include "platform/json/dump_text.hpp"
#include "platform/json/write.hpp"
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

std::string display_excerpt_pretty(const nlohmann::json& value) {
    if (!json::is_dump_written(value)) return display_excerpt(json::dump_pretty(value));
    const auto& bytes = value.get_binary();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A character takes at most four bytes: this many hold one more than the excerpt shows, so
    // the excerpt of the part is that of the whole layout, its "\u2026" included.
    return display_excerpt(json::pretty_dump_text(text, 2, 4 * (excerpt_characters + 1)));
}

}  // namespace pellumbrax::map_assistant
