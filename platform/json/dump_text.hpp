// Text exactly as dump writes a generic value: telling it from other JSON text that reads as the
// same value, and laying it out as dump_pretty would, without building the value in between.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace pellumbrax::json {

// True exactly when the strict reader reads the text and dump(parse(text)) == text. That is: no
// white space between tokens, keys in strictly increasing byte-wise order (as decoded), strings
// escaped only where dump escapes and as it does, numbers as the writer writes what is read.
// TextSource::read_dump_text makes the same check in the middle of a text.
bool is_dump_text(std::string_view text);

// For text is_dump_text holds for: dump_pretty(parse(text), indent), or a beginning of it that
// ends between two tokens once at least `enough` bytes are written.
std::string pretty_dump_text(std::string_view text, int indent = 2,
                             std::size_t enough = std::numeric_limits<std::size_t>::max());

}  // namespace pellumbrax::json
