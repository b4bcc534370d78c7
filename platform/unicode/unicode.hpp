// Unicode text rules shared by the whole system: White_Space trimming, scalar-value counts and
// cuts, full lower case and case folding, character properties, and UTF-8 coding, on ICU.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellumbrax::unicode {

inline constexpr char32_t replacement_character = U'\uFFFD';

// Character properties (false for surrogates and values above U+10FFFF).
bool is_white_space(char32_t c);   // the White_Space property
bool is_alphabetic(char32_t c);    // the Alphabetic property
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // Alphabetic or numeric
bool is_lowercase(char32_t c);     // the Lowercase property
bool is_uppercase(char32_t c);     // the Uppercase property

// One code point read from UTF-8. An ill-formed sequence reads as U+FFFD with `valid` false and
// `length` covering its maximal subpart (at least one byte), so a scan always advances.
struct Decoded {
    char32_t code_point = 0;
    size_t length = 0;
    bool valid = false;
};
// Decodes the code point starting at byte `pos`; pos must be below text.size().
Decoded decode(std::string_view text, size_t pos = 0);

// Appends the UTF-8 form of a scalar value; surrogates and values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(char32_t c);

bool is_valid_utf8(std::string_view bytes);
// Where decoding first fails, in the decoder's words ("invalid UTF-8 sequence of 1 bytes from
// index 3"); none for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);
// Well-formed UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Trimming by the White_Space property; the result is a view into `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of Unicode scalar values. An ill-formed subpart counts as one, as it would after
// lossy conversion.
size_t scalar_count(std::string_view text);
// The longest prefix of `text` holding at most `count` scalar values; never splits a character.
std::string_view take_scalars(std::string_view text, size_t count);

// Full lower-case mapping with the root locale ("İ" -> "i̇", "ẞ" -> "ß"). Ill-formed input is
// converted lossily first.
std::string to_lower(std::string_view text);
// Full default case folding ("ß" -> "ss", "ﬁ" -> "fi"). Ill-formed input is converted lossily first.
std::string fold_case(std::string_view text);

}  // namespace pellumbrax::unicode
