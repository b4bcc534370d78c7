// The scanner behind TextSource, the generic-value source, strict parsing into a generic value and
// the texts that describe what was found ("integer `5`", "string \"x\"").
#include "platform/json/read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::json {

namespace {

std::string at_position(const std::string& reason, size_t line, size_t column) {
    return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

ReadError::ReadError(std::string reason, size_t line, size_t column)
    : Error(at_position(reason, line, column)), reason_(std::move(reason)), line_(line), column_(column) {}

ReadError::ReadError(std::string reason) : Error(reason), reason_(std::move(reason)) {}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string describe(const Number& n) {
    switch (n.type) {
        case Number::unsigned_integer: return "integer `" + std::to_string(n.u) + "`";
        case Number::negative_integer: return "integer `" + std::to_string(n.i) + "`";
        case Number::floating: break;
    }
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, n.f, std::chars_format::fixed);
    std::string text(buf, r.ptr);
    if (r.ec != std::errc()) text = std::to_string(n.f);
    if (text.find('.') == std::string::npos && text.find_first_of("0123456789") != std::string::npos)
        text += ".0";
    return "floating point `" + text + "`";
}

std::string describe_string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "string \"";
    const std::string shown = echoed(s);
    for (const char ch : shown) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >> 4) out += hex[c >> 4];
                    out += hex[c & 15];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------------------------
// String runs with UTF-8 checked a block at a time

namespace detail {
namespace {

#if defined(__x86_64__)
// The lookup-table check of well-formed UTF-8 (three nibble lookups per byte pair, plus the
// continuation bytes a three- or four-byte lead demands). A block is checked on its own: it starts
// at the start of a character and ends at the last complete one.
constexpr uint8_t too_short = 1 << 0, too_long = 1 << 1, overlong_3 = 1 << 2, too_large = 1 << 3,
                  surrogate = 1 << 4, overlong_2 = 1 << 5, too_large_1000 = 1 << 6, overlong_4 = 1 << 6,
                  two_conts = 1 << 7, carry = too_short | too_long | two_conts;

alignas(16) constexpr uint8_t byte_1_high[16] = {
    too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long,
    two_conts, two_conts, two_conts, two_conts,
    too_short | overlong_2, too_short, too_short | overlong_3 | surrogate,
    too_short | too_large | too_large_1000 | overlong_4};
alignas(16) constexpr uint8_t byte_1_low[16] = {
    carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry, carry,
    carry | too_large, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
    carry | too_large | too_large_1000, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
    carry | too_large | too_large_1000, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
    carry | too_large | too_large_1000 | surrogate, carry | too_large | too_large_1000,
    carry | too_large | too_large_1000};
alignas(16) constexpr uint8_t byte_2_high[16] = {
    too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
    too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4,
    too_long | overlong_2 | two_conts | overlong_3 | too_large,
    too_long | overlong_2 | two_conts | surrogate | too_large,
    too_long | overlong_2 | two_conts | surrogate | too_large,
    too_short, too_short, too_short, too_short};
// 16 bytes kept, then 16 cleared: loaded at 16 - k, keeps the first k bytes of a block.
alignas(16) constexpr uint8_t keep_first[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

__attribute__((target("ssse3"))) inline __m128i nibble_lookup(const uint8_t* table, __m128i nibbles) {
    return _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(table)), nibbles);
}

// Nonzero where the block (preceded by ASCII) holds ill-formed UTF-8; a sequence cut off by the
// block's end is not counted here.
__attribute__((target("ssse3"))) inline __m128i utf8_errors(__m128i v) {
    const __m128i zero = _mm_setzero_si128(), low_nibble = _mm_set1_epi8(0x0F);
    const __m128i prev1 = _mm_alignr_epi8(v, zero, 15);
    const __m128i prev2 = _mm_alignr_epi8(v, zero, 14);
    const __m128i prev3 = _mm_alignr_epi8(v, zero, 13);
    const __m128i special =
        _mm_and_si128(_mm_and_si128(nibble_lookup(byte_1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble)),
                                    nibble_lookup(byte_1_low, _mm_and_si128(prev1, low_nibble))),
                      nibble_lookup(byte_2_high, _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble)));
    // Only 111_____ and 1111____ leads leave the top bit set.
    const __m128i must_continue = _mm_and_si128(
        _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                     _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)))),
        _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(must_continue, special);
}

__attribute__((target("ssse3"))) const char* find_special_ssse3(const char* p, const char* end) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F), lead_min = _mm_set1_epi8(static_cast<char>(0xC0));
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                          _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
        const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (high == 0) {
            if (stops) return p + __builtin_ctz(stops);
            p += 16;
            continue;
        }
        const int k = stops ? __builtin_ctz(stops) : 16;
        // Bytes from the stop on are cleared: a sequence it cuts off shows as an error.
        const __m128i run = _mm_and_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep_first + 16 - k)));
        const __m128i errors = utf8_errors(run);
        if (!(_mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) == 0xFFFF)) break;
        if (stops) return p + k;
        // A sequence cut off by the block's end starts at its last lead byte; the next block starts there.
        const __m128i cut = _mm_subs_epu8(v, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                          static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                                          static_cast<char>(0xC0 - 1)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(cut, _mm_setzero_si128())) != 0xFFFF) {
            const unsigned leads =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, lead_min), v)));
            p += 31 - __builtin_clz(leads);
        } else {
            p += 16;
        }
    }
    // The tail, or a block with ill-formed UTF-8: byte by byte, the caller checking each sequence.
    return find_special_read(p, end);
}

__attribute__((target("avx2"))) inline __m256i table(const uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// The same over 32 bytes, after the block `before` (zeros: after ASCII): the tables serve both
// lanes, the previous bytes cross from the low lane and from the block before.
__attribute__((target("avx2"))) inline __m256i utf8_errors_avx2(__m256i v, __m256i before) {
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i low_into_high = _mm256_permute2x128_si256(before, v, 0x21);  // [before.high, v.low]
    const __m256i prev1 = _mm256_alignr_epi8(v, low_into_high, 15);
    const __m256i prev2 = _mm256_alignr_epi8(v, low_into_high, 14);
    const __m256i prev3 = _mm256_alignr_epi8(v, low_into_high, 13);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(table(byte_1_high), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble)),
            _mm256_shuffle_epi8(table(byte_1_low), _mm256_and_si256(prev1, low_nibble))),
        _mm256_shuffle_epi8(table(byte_2_high), _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble)));
    const __m256i must_continue = _mm256_and_si256(
        _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                        _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)))),
        _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must_continue, special);
}

// Bits of the bytes that end or interrupt a string run: '"', '\\' and control characters.
__attribute__((target("avx2"))) inline uint32_t run_stops_avx2(__m256i v) {
    const __m256i stop = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
        _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
    return static_cast<uint32_t>(_mm256_movemask_epi8(stop));
}

alignas(32) constexpr uint8_t keep_first_32[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

__attribute__((target("avx2"))) const char* find_special_avx2(const char* p, const char* end) {
    const __m256i lead_min = _mm256_set1_epi8(static_cast<char>(0xC0));
    const __m256i cut_min = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                             static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    while (end - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const uint32_t stops = run_stops_avx2(v);
        const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        if (high == 0) {
            if (stops) return p + __builtin_ctz(stops);
            p += 32;
            continue;
        }
        const int k = stops ? __builtin_ctz(stops) : 32;
        const __m256i run =
            _mm256_and_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep_first_32 + 32 - k)));
        if (!_mm256_testz_si256(utf8_errors_avx2(run, _mm256_setzero_si256()), _mm256_set1_epi8(-1))) break;
        if (stops) return p + k;
        if (!_mm256_testz_si256(_mm256_subs_epu8(v, cut_min), _mm256_set1_epi8(-1))) {
            const auto leads = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, lead_min), v)));
            p += 31 - __builtin_clz(leads);
        } else {
            p += 32;
        }
    }
    return find_special_ssse3(p, end);
}

// Nonzero where one of the last three bytes starts a sequence that the block does not finish.
__attribute__((target("avx2"))) inline __m256i unfinished_avx2(__m256i v) {
    const __m256i cut_min = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                             static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    return _mm256_subs_epu8(v, cut_min);
}

// The whole text at once, each block checked after the one before it.
__attribute__((target("avx2"))) bool well_formed_avx2(const char* p, const char* end) {
    __m256i before = _mm256_setzero_si256(), errors = _mm256_setzero_si256(), unfinished = _mm256_setzero_si256();
    while (end - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        if (_mm256_movemask_epi8(v) == 0) {
            errors = _mm256_or_si256(errors, unfinished);  // ASCII finishes nothing
            unfinished = _mm256_setzero_si256();
        } else {
            errors = _mm256_or_si256(errors, utf8_errors_avx2(v, before));
            unfinished = unfinished_avx2(v);
        }
        before = v;
        p += 32;
    }
    if (p < end) {
        // The tail padded with zeros, which finish no sequence either.
        alignas(32) char tail[32] = {};
        std::memcpy(tail, p, static_cast<size_t>(end - p));
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
        errors = _mm256_or_si256(errors, utf8_errors_avx2(v, before));
        unfinished = unfinished_avx2(v);
    }
    errors = _mm256_or_si256(errors, unfinished);
    return _mm256_testz_si256(errors, errors);
}

__attribute__((target("avx2"))) const char* find_stop_avx2(const char* p, const char* end) {
    while (end - p >= 32) {
        const uint32_t stops = run_stops_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        if (stops) return p + __builtin_ctz(stops);
        p += 32;
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
    }
    return end;
}

// Bits of the 64 bytes at p that are `c`.
__attribute__((target("avx2"))) inline uint64_t bytes_equal(__m256i a, __m256i b, char c) {
    const __m256i x = _mm256_set1_epi8(c);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, x))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, x)))) << 32;
}

__attribute__((target("avx2"))) const char* skip_plain_avx2(const char* p, const char* end, const char** resume) {
    constexpr uint64_t odd = 0xAAAAAAAAAAAAAAAAull;
    const __m256i low = _mm256_set1_epi8(0x1F);
    uint64_t carried = 0;  // the round's first byte is escaped by the backslash before it
    while (end - p >= 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const uint64_t backslashes = bytes_equal(a, b, '\\');
        const uint64_t quotes = bytes_equal(a, b, '"');
        const uint64_t controls =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(a, low), a))) |
            static_cast<uint64_t>(static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(b, low), b)))) << 32;
        // The escaped bytes: a run of backslashes escapes every second byte after its start,
        // so an odd run escapes the byte after it (the subtraction carries through each run).
        uint64_t escaped = carried, next = 0;
        if (backslashes) {
            const uint64_t starts = backslashes & ~carried;
            const uint64_t code = (((starts << 1) | odd) - starts) ^ odd;
            escaped = code ^ (backslashes | carried);
            next = (code & backslashes) >> 63;
        }
        const uint64_t ends = quotes & ~escaped;
        const uint64_t inside = ends ? (ends & (0 - ends)) - 1 : ~uint64_t{0};
        bool plain = (controls & inside) == 0;
        if (plain && (escaped & inside)) {
            const uint64_t letters = bytes_equal(a, b, '"') | bytes_equal(a, b, '\\') | bytes_equal(a, b, '/') |
                                     bytes_equal(a, b, 'b') | bytes_equal(a, b, 'f') | bytes_equal(a, b, 'n') |
                                     bytes_equal(a, b, 'r') | bytes_equal(a, b, 't');
            plain = (escaped & inside & ~letters) == 0;
        }
        if (!plain) break;
        if (ends) return p + __builtin_ctzll(ends) + 1;
        carried = next;
        p += 64;
    }
    *resume = carried ? p - 1 : p;  // at the backslash of an escape the round cut
    return nullptr;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

}  // namespace

const char* find_special_utf8(const char* p, const char* end) {
#if defined(__x86_64__)
    if (has_avx2()) return find_special_avx2(p, end);
    if (has_ssse3()) return find_special_ssse3(p, end);
#endif
    return find_special_read(p, end);
}

const char* skip_plain(const char* p, const char* end, const char** resume) {
#if defined(__x86_64__)
    return skip_plain_avx2(p, end, resume);
#else
    *resume = p;
    return nullptr;
#endif
}

bool known_utf8(std::string_view text) {
#if defined(__x86_64__)
    if (has_avx2()) return well_formed_avx2(text.data(), text.data() + text.size());
#endif
    (void)text;
    return false;
}

const char* find_stop(const char* p, const char* end) {
#if defined(__x86_64__)
    return find_stop_avx2(p, end);
#else
    return find_special_read(p, end);
#endif
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// TextSource

void TextSource::fail_at(const char* at, std::string reason) const {
    size_t line = 1;
    const char* line_start = begin_;
    for (const char* c = begin_; c < at; ++c)
        if (*c == '\n') ++line, line_start = c + 1;
    throw ReadError(std::move(reason), line, static_cast<size_t>(at - line_start));
}

Kind TextSource::peek_kind() {
    skip_ws();
    if (p_ >= end_) fail("EOF while parsing a value");
    switch (*p_) {
        case 'n': return Kind::null;
        case 't':
        case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '[': return Kind::array;
        case '{': return Kind::object;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return Kind::number;
        default: fail_peek("expected value");
    }
}

void TextSource::literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
        if (p_ + i >= end_) {
            p_ = end_;
            fail("EOF while parsing a value");
        }
        if (p_[i] != word[i]) fail_at(p_ + i + 1, "expected ident");
    }
    p_ += word.size();
}

bool TextSource::read_bool(std::string_view expecting) {
    skip_ws();
    if (p_ < end_ && *p_ == 't') {
        literal("true");
        return true;
    }
    if (p_ < end_ && *p_ == 'f') {
        literal("false");
        return false;
    }
    fail_type(expecting);
}

Number TextSource::read_number(std::string_view expecting) {
    skip_ws();
    if (p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return number();
    fail_type(expecting);
}

Number TextSource::number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ >= end_) fail("EOF while parsing a value");
    uint64_t value = 0;
    bool overflow = false;
    if (*p_ == '0') {
        ++p_;
        if (digit()) fail_peek("invalid number");
    } else if (digit()) {
        while (digit()) {
            const auto d = static_cast<uint64_t>(*p_ - '0');
            if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
            else value = value * 10 + d;
            ++p_;
        }
    } else {
        fail_peek("invalid number");
    }
    bool floating = overflow;
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ >= end_) fail("EOF while parsing a value");
        if (!digit()) fail_peek("invalid number");
        while (digit()) ++p_;
        floating = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ >= end_) fail("EOF while parsing a value");
        if (!digit()) fail_peek("invalid number");
        while (digit()) ++p_;
        floating = true;
    }
    Number n;
    if (!floating) {
        if (!negative) {
            n.type = Number::unsigned_integer;
            n.u = value;
            return n;
        }
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
            n.type = Number::negative_integer;
            n.i = value == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                      ? std::numeric_limits<int64_t>::min()
                      : -static_cast<int64_t>(value);
            return n;
        }
    }
    n.type = Number::floating;
    const auto r = std::from_chars(start, p_, n.f);
    if (r.ec != std::errc()) {
        // An exponent far below the smallest value reads as zero; only overflow is refused.
        bool tiny = false;
        for (const char* c = start; c < p_; ++c)
            if ((*c == 'e' || *c == 'E') && c + 1 < p_ && c[1] == '-') tiny = true;
        if (!tiny) fail("number out of range");
        n.f = negative ? -0.0 : 0.0;
    }
    return n;
}

namespace detail {
namespace {
// The byte a one-letter escape stands for, by the letter; 0 for any other.
constexpr std::array<char, 256> one_letter = [] {
    std::array<char, 256> t{};
    t['n'] = '\n', t['"'] = '"', t['\\'] = '\\', t['t'] = '\t', t['r'] = '\r', t['/'] = '/', t['b'] = '\b', t['f'] = '\f';
    return t;
}();
}  // namespace
}  // namespace detail

#if defined(__x86_64__)
// A string without escapes is copied once, from the text. Once an escape comes, the rest goes
// into room_ 32 bytes at a time, each block stored whole before its stops are known and its
// one-letter escapes decoded within it; room_ only grows, so that its room is there for every
// string of the text after the longest one.
__attribute__((target("avx2"))) void TextSource::scan_known(std::string* out) {
    // The position and the output are kept in locals: stores through char pointers may alias
    // any member, which would have every one of them read again after each byte written.
    const char* p = p_;
    const char* const end = end_;
    const char* run = p;
    p = detail::find_stop(p, end);
    if (p < end && *p == '"') {
        out->append(run, static_cast<size_t>(p - run));
        p_ = p + 1;
        return;
    }
    const size_t first = static_cast<size_t>(p - run);
    // The room the rest of the text may take at most, up to a limit: a long string is then
    // decoded without growing step by step.
    room_.clear();
    if (room_.capacity() < first + 64)
        room_.reserve(std::max(first + 64, std::min(static_cast<size_t>(end - p) + 64, size_t{1} << 20)));
    char* d = room_.data();
    char* limit = d + room_.capacity();
    std::memcpy(d, run, first);
    d += first;
    // Room for `more` bytes at d, the text so far kept.
    const auto room = [&](size_t more) {
        if (static_cast<size_t>(limit - d) >= more) return;
        const auto used = static_cast<size_t>(d - room_.data());
        room_.release(d);
        room_.reserve(used + more);
        d = room_.data() + used;
        limit = room_.data() + room_.capacity();
    };
    for (;;) {
        if (p >= end) {
            p_ = p;
            fail("EOF while parsing a string");
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            out->append(room_.data(), static_cast<size_t>(d - room_.data()));
            p_ = p + 1;
            return;
        }
        if (c < 0x20) fail_at(p + 1, "control character (\\u0000-\\u001F) found while parsing a string");
        // A backslash.
        char one = 0;
        if (end - p >= 2) switch (p[1]) {
                case 'n': one = '\n'; break;
                case '"': one = '"'; break;
                case '\\': one = '\\'; break;
                case 't': one = '\t'; break;
                case 'r': one = '\r'; break;
                case '/': one = '/'; break;
                default: break;
            }
        if (one) {
            // The block store below leaves room for this byte too.
            *d++ = one;
            p += 2;
        } else {
            std::string piece;
            p_ = p;
            escape(&piece);
            p = p_;
            room(piece.size() + 32);
            std::memcpy(d, piece.data(), piece.size());
            d += piece.size();
        }
        // Up to the next stop the blocks do not take: the closing quote, a control character, or
        // an escape that is not one letter or that the block's end cuts. A block is stored whole,
        // and after each escape in it the rest of it again, one byte further back.
        for (;;) {
            if (end - p < 64) {
                const char* stop = detail::find_stop(p, end);
                const auto n = static_cast<size_t>(stop - p);
                room(n + 32);
                std::memcpy(d, p, n);
                d += n;
                p = stop;
                break;
            }
            room(96);  // below d + 64 a block writes, and the decoded escape after it
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
            uint32_t stops = detail::run_stops_avx2(v);
            if (!stops) {
                p += 32;
                d += 32;
                continue;
            }
            char* o = d;  // where the byte at p + i goes: o + i
            bool stopped = false;
            unsigned k = 0;
            while (stops) {
                k = static_cast<unsigned>(__builtin_ctz(stops));
                const char e = p[k] == '\\' && k < 31 ? detail::one_letter[static_cast<unsigned char>(p[k + 1])] : 0;
                if (!e) {
                    stopped = true;
                    break;
                }
                o[k] = e;
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k + 1),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 2)));
                --o;
                stops &= ~((2u << (k + 1)) - 1);  // the escaped byte is no stop
            }
            if (stopped) {
                d = o + k;
                p += k;
                break;
            }
            d = o + 32;
            p += 32;
        }
    }
}
#else
void TextSource::scan_known(std::string*) { throw Bug("no known UTF-8 without AVX2"); }
#endif

uint32_t TextSource::hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (p_ >= end_) fail("EOF while parsing a string");
        const char c = *p_;
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else fail_peek("invalid escape");
        v = v * 16 + d;
        ++p_;
    }
    return v;
}

void TextSource::escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ >= end_) fail("EOF while parsing a string");
    char c;
    switch (*p_) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case '/': c = '/'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
            ++p_;
            uint32_t cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("lone leading surrogate in hex escape");
                p_ += 2;
                const uint32_t low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                fail("invalid unicode code point");
            }
            if (out) unicode::append_utf8(*out, cp);
            return;
        }
        default: fail_peek("invalid escape");
    }
    if (out) out->push_back(c);
    ++p_;
}

std::string_view TextSource::scan_key() {
    const char* start = p_;
    const char* q = detail::find_special_read(p_, end_);
    if (q < end_ && *q == '"') {
        p_ = q + 1;
        return {start, static_cast<size_t>(q - start)};
    }
    scratch_.clear();
    scan_string(&scratch_);
    return scratch_;
}

void TextSource::fail_type(std::string_view expecting) {
    std::string found;
    switch (peek_kind()) {
        case Kind::null:
            literal("null");
            found = "null";
            break;
        case Kind::boolean:
            found = read_bool(expecting) ? "boolean `true`" : "boolean `false`";
            break;
        case Kind::number: found = describe(number()); break;
        case Kind::string:
            ++p_;
            scratch_.clear();
            scan_string(&scratch_);
            found = describe_string(scratch_);
            break;
        case Kind::array: found = "sequence"; break;
        case Kind::object: found = "map"; break;
    }
    fail(invalid_type(found, expecting));
}

void TextSource::skip() {
    switch (peek_kind()) {
        case Kind::null: return literal("null");
        case Kind::boolean: return literal(*p_ == 't' ? "true" : "false");
        case Kind::number: number(); return;
        case Kind::string: ++p_; return skip_string();
        case Kind::array: return read_array({}, [](size_t, TextSource& s) { s.skip(); });
        case Kind::object: return read_object({}, [](std::string_view, TextSource& s) { s.skip(); });
    }
}

nlohmann::json TextSource::read_json() {
    switch (peek_kind()) {
        case Kind::null: literal("null"); return nullptr;
        case Kind::boolean: return read_bool({});
        case Kind::number: {
            const Number n = number();
            if (n.type == Number::unsigned_integer) return n.u;
            if (n.type == Number::negative_integer) return n.i;
            return n.f;
        }
        case Kind::string: {
            std::string s;
            ++p_;
            scan_string(&s);
            return s;
        }
        case Kind::array: {
            // The elements wait on a stack shared by every array of the text (nested ones above
            // them), so that each array is allocated once, at its size.
            const size_t base = elements_.size();
            read_array({}, [&](size_t, TextSource& s) { elements_.push_back(s.read_json()); });
            nlohmann::json out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(base);
            items.assign(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
            elements_.erase(first, elements_.end());
            return out;
        }
        case Kind::object: {
            nlohmann::json out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            read_object({}, [&](std::string_view key, TextSource& s) {
                // Keys mostly come in order (our writer sorts them): then each goes in at the end
                // without a search, and its value is read into its place.
                if (members.empty() || std::prev(members.end())->first < key) {
                    // The key is copied before the value is read: a key inside it may be
                    // decoded into the same room.
                    nlohmann::json& slot = members.emplace_hint(members.end(), std::string(key), nullptr)->second;
                    slot = s.read_json();
                    return;
                }
                std::string k(key);
                nlohmann::json v = s.read_json();
                members.insert_or_assign(std::move(k), std::move(v));
            });
            return out;
        }
    }
    return nullptr;
}

void TextSource::finish() {
    skip_ws();
    if (p_ < end_) fail_peek("trailing characters");
}

// ---------------------------------------------------------------------------------------------
// ValueSource

Kind ValueSource::peek_kind() const {
    using T = nlohmann::json::value_t;
    switch (v_->type()) {
        case T::null:
        case T::discarded: return Kind::null;
        case T::boolean: return Kind::boolean;
        case T::number_integer:
        case T::number_unsigned:
        case T::number_float: return Kind::number;
        case T::string: return Kind::string;
        case T::array:
        case T::binary: return Kind::array;
        case T::object: return Kind::object;
    }
    return Kind::null;
}

bool ValueSource::read_bool(std::string_view expecting) const {
    if (!v_->is_boolean()) fail_type(expecting);
    return v_->get<bool>();
}

Number ValueSource::read_number(std::string_view expecting) const {
    Number n;
    if (v_->is_number_unsigned()) {
        n.u = v_->get<uint64_t>();
    } else if (v_->is_number_integer()) {
        const auto i = v_->get<int64_t>();
        if (i >= 0) n.u = static_cast<uint64_t>(i);
        else n.type = Number::negative_integer, n.i = i;
    } else if (v_->is_number_float()) {
        n.type = Number::floating;
        n.f = v_->get<double>();
    } else {
        fail_type(expecting);
    }
    return n;
}

void ValueSource::fail_type(std::string_view expecting) const {
    std::string found;
    if (v_->is_null() || v_->is_discarded()) found = "null";
    else if (v_->is_boolean()) found = v_->get<bool>() ? "boolean `true`" : "boolean `false`";
    else if (v_->is_number()) found = describe(read_number(expecting));
    else if (v_->is_string()) found = describe_string(v_->get_ref<const std::string&>());
    else if (v_->is_binary()) found = "byte array";
    else if (v_->is_array()) found = "sequence";
    else found = "map";
    fail(invalid_type(found, expecting));
}

nlohmann::json parse(std::string_view text) {
    TextSource s(text);
    nlohmann::json v = s.read_json();
    s.finish();
    return v;
}

namespace {

size_t skip_space(std::string_view text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
}

// The end of the JSON value starting at `at` in text already known to be valid JSON.
size_t value_end(std::string_view text, size_t at) {
    size_t depth = 0;
    for (bool in_string = false; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            if (c == '\\') ++at;
            else if (c == '"') in_string = false;
            if (!in_string && depth == 0) return at + 1;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return at;  // the end of the enclosing object
            if (--depth == 0) return at + 1;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            return at;
        }
    }
    return at;
}

}  // namespace

std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
    std::optional<std::string_view> found;
    size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{') return found;
    at = skip_space(text, at + 1);
    while (at < text.size() && text[at] == '"') {
        const size_t key_end = value_end(text, at);
        const std::string_view key_text = text.substr(at, key_end - at);
        at = skip_space(text, key_end) + 1;  // past ':'
        at = skip_space(text, at);
        const size_t end = value_end(text, at);
        bool same = key_text.size() == key.size() + 2 && key_text.substr(1, key.size()) == key;
        if (!same && key_text.find('\\') != std::string_view::npos) same = parse(key_text) == key;
        if (same) found = text.substr(at, end - at);
        at = skip_space(text, end);
        if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
    }
    return found;
}

std::string compact_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            out += c;
            if (c == '\\' && at + 1 < text.size()) out += text[++at];
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace pellumbrax::json
