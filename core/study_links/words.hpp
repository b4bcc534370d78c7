// Words of a text and their comparable forms: the word spans used to find whole-word phrases, and
// the lower-case form and Russian stem under which two forms of one word compare equal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellumbrax::study_links {

// A half-open byte range [start, end) of a UTF-8 text, on character boundaries.
struct Range {
    size_t start = 0;
    size_t end = 0;

    bool operator==(const Range&) const = default;
};

// Alphabetic, a number (Nd, Nl, No) or the low line.
bool is_word_character(char32_t c);

// The byte ranges of the maximal runs of word characters, in order.
std::vector<Range> word_spans(std::string_view text);

// The comparable form of one word: its full lower case, and for a word written only in the
// Russian alphabet its Snowball stem when that differs from it and has at least 3 characters.
struct WordKey {
    std::string lower;
    std::optional<std::string> stem;

    bool operator==(const WordKey&) const = default;
    // The stem when present, else the lower-case form.
    std::string_view key() const { return stem ? std::string_view(*stem) : std::string_view(lower); }
};

WordKey comparable_word(std::string_view word);

// The ranges of the runs of consecutive words of `text` that match the words of `phrase` by form
// or by stem, with matching separators; in order of position, possibly overlapping.
std::vector<Range> inflected_spans(std::string_view text, std::string_view phrase);

}  // namespace pellumbrax::study_links
