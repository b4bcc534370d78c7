// Unicode text rules on ICU, with plain loops for ASCII, which is most of what passes through.
#include "platform/unicode/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "platform/error/error.hpp"

namespace pellumbrax::unicode {
namespace {

bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

bool is_ascii_white_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

bool all_ascii(std::string_view text) {
    for (unsigned char b : text)
        if (b >= 0x80) return false;
    return true;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool white_space_at(std::string_view text, size_t pos, size_t& length) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        length = 1;
        return is_ascii_white_space(b);
    }
    Decoded d = decode(text, pos);
    length = d.length;
    return d.valid && u_isUWhiteSpace(static_cast<UChar32>(d.code_point));
}

std::string well_formed(std::string_view text) {
    if (text.size() > 0x7FFFFFFF) throw Error("text too long for case mapping");
    return is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
}

}  // namespace

bool is_white_space(char32_t c) {
    if (c < 0x80) return is_ascii_white_space(static_cast<unsigned char>(c));
    return is_scalar(c) && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return is_scalar(c) && u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    if (!is_scalar(c)) return false;
    int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_lowercase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return is_scalar(c) && u_isULowercase(static_cast<UChar32>(c));
}

bool is_uppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return is_scalar(c) && u_isUUppercase(static_cast<UChar32>(c));
}

// The well-formed byte sequences: the lead byte fixes the length and the range of the second
// byte; later bytes are 80..BF. A sequence cut short or broken is one maximal subpart.
Decoded decode(std::string_view text, size_t pos) {
    if (pos >= text.size()) throw Bug("unicode::decode past the end of the text");
    auto at = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    unsigned char lead = at(0);
    if (lead < 0x80) return {lead, 1, true};
    size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {replacement_character, 1, false};
    }
    size_t available = text.size() - pos - 1;
    for (size_t i = 1; i <= need; ++i) {
        if (i > available) return {replacement_character, i, false};
        unsigned char b = at(i);
        unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return {replacement_character, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

void append_utf8(std::string& out, char32_t c) {
    if (!is_scalar(c)) c = replacement_character;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::nullopt;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded d = decode(bytes, pos);
        if (!d.valid) return "invalid UTF-8 sequence of " + std::to_string(d.length) + " bytes from index " + std::to_string(pos);
        pos += d.length;
    }
    return "invalid UTF-8";
}

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // Runs of ASCII, most of any text, are passed over 32 bytes at a time.
        constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
        for (std::uint64_t w[4]; pos + sizeof w <= bytes.size(); pos += sizeof w) {
            std::memcpy(w, bytes.data() + pos, sizeof w);
            if (((w[0] | w[1] | w[2] | w[3]) & high_bits) != 0) break;
        }
        if (pos == bytes.size()) break;
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        Decoded d = decode(bytes, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            out.push_back(bytes[pos++]);
            continue;
        }
        Decoded d = decode(bytes, pos);
        if (d.valid)
            out.append(bytes.substr(pos, d.length));
        else
            append_utf8(out, replacement_character);
        pos += d.length;
    }
    return out;
}

std::string_view trim_start(std::string_view text) {
    size_t pos = 0, length = 0;
    while (pos < text.size() && white_space_at(text, pos, length)) pos += length;
    return text.substr(pos);
}

// Walks back over continuation bytes to the lead byte; UTF-8 is self-synchronising, so a
// well-formed character ending at `end` starts at the first non-continuation byte found.
std::string_view trim_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        size_t length = 0;
        if (!white_space_at(text, start, length) || start + length != end) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

size_t scalar_count(std::string_view text) {
    size_t count = 0, pos = 0;
    while (pos < text.size()) {
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode(text, pos).length;
        ++count;
    }
    return count;
}

std::string_view take_scalars(std::string_view text, size_t count) {
    size_t pos = 0;
    for (size_t taken = 0; taken < count && pos < text.size(); ++taken)
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode(text, pos).length;
    return text.substr(0, pos);
}

std::string to_lower(std::string_view text) {
    if (all_ascii(text)) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    std::string input = well_formed(text), out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(input.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(input.data(), static_cast<int32_t>(input.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) throw Error(std::string("lower-case mapping failed: ") + u_errorName(status));
    return out;
}

std::string fold_case(std::string_view text) {
    if (all_ascii(text)) return to_lower(text);
    std::string input = well_formed(text), out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(input.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                           icu::StringPiece(input.data(), static_cast<int32_t>(input.size())), sink,
                           nullptr, status);
    if (U_FAILURE(status)) throw Error(std::string("case folding failed: ") + u_errorName(status));
    return out;
}

}  // namespace pellumbrax::unicode
