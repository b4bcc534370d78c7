// The one strict JSON reader and writer of the system: typed records declared once, read from text
// (with positions, duplicate detection, a depth limit, UTF-8 checks) or from a generic value, and
// written compact, pretty or into a generic value with declared key order and skip rules.
//
// Declaring a record. Next to the struct, in its namespace, define (found by argument lookup):
//
//     struct Point { int32_t x = 0; int32_t y = 0; bool pinned = false; std::optional<std::string> note; };
//     constexpr auto json_describe(json::Tag<Point>) {
//         return json::record<Point>("struct Point",
//             json::field("x", &Point::x),                          // required, always written
//             json::field("y", &Point::y),
//             json::field("pinned", &Point::pinned, json::skip_false),  // missing -> false, written when true
//             json::field("note", &Point::note));                   // optional: null/missing -> absent,
//     }                                                             // written when present
//
// Field flags (combine with |):
//   defaulted      missing key keeps the member's default (its initializer in T{}); otherwise a
//                  non-optional member is required ("missing field `k`")
//   skip_empty     defaulted, and not written when empty() (lists, maps, strings)
//   skip_false     defaulted, and not written when false (bool)
//   skip_null      defaulted, and not written when null (nlohmann::json members)
//   null_default   null reads as the default instead of a type error (non-optional members)
//   write_null     std::optional member written as null when absent (instead of left out)
// A skip predicate can be given too: json::field("n", &T::n, json::defaulted, +[](const int& v) { return v == 0; }).
// std::optional<X> members are optional: missing or null reads as absent, absent is not written.
//
// Keys and variant names are written as declared, so they may hold no '"', '\\' or control
// characters (a constant-evaluation error otherwise).
// Record options: .deny_unknown() refuses unknown keys ("unknown field `k`, expected one of ...");
// by default they are skipped (their value is still checked). .rest(&T::extra) collects unknown
// members into an nlohmann::json object and writes them back after the declared fields.
// Enumerations:  constexpr auto json_describe(json::Tag<Color>) {
//                    return json::enumeration<Color>("enum Color", {{"red", Color::red}, {"blue", Color::blue}}); }
// Supported member types: std::string, bool, uint8_t, uint32_t, uint64_t, int32_t, int64_t, double,
// std::optional, std::vector, std::map<std::string, V> (written in byte order), std::pair/tuple
// (as arrays), nlohmann::json (passed through), described records and enumerations; other types
// specialise json::Codec<T> with `expecting` and read(Source&, T&) / write(Writer&, const T&)
// templates. read fills a default-constructed T from a TextSource or a ValueSource (peek_kind,
// try_null, read_string, read_bool, read_number, read_object, read_array, read_json, skip,
// fail, fail_type); write uses the Writer calls (object_begin, member, string, ...).
//
// Reading rules: a record is a JSON object, or (tolerated) an array of its fields in declared order.
// Keys compare byte for byte. From text a repeated key fails ("duplicate field `k`"); from a
// generic value (keys byte-ordered, last duplicate kept) it cannot occur. Required members are
// checked after the object, in declared order. Integers are read by width and sign; a fraction or
// 1.0 is refused. From text every message ends " at line L column C" (byte columns from 1).
// Arrays and objects nested 128 or more levels are refused. Trailing text fails ("trailing characters").
//
// Entry points (text and bytes are read alike; strings must be UTF-8):
//                from_text<T>(text)   from_value<T>(value)   to_text(v)   to_pretty_text(v)
//                to_value(v)          write_text(out, v)     parse(text) -> nlohmann::json
//                dump(value)          dump_pretty(value)
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace pellumbrax::json {

// ---------------------------------------------------------------------------------------------
// Errors and message texts

// A read failure. From text the message carries the position; reason() is the message without it.
class ReadError : public Error {
public:
    ReadError(std::string reason, size_t line, size_t column);  // from text
    explicit ReadError(std::string reason);                     // from a generic value
    const std::string& reason() const { return reason_; }
    size_t line() const { return line_; }      // 0 when read from a value
    size_t column() const { return column_; }

private:
    std::string reason_;
    size_t line_ = 0, column_ = 0;
};

// "invalid type: integer `5`, expected a string"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: integer `300`, expected u8"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length 2, expected struct Card with 15 elements"
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `k`, expected one of `a`, `b`, `c`" / "expected `a` or `b`" / "there are no fields"
std::string unknown_field(std::string_view key, const std::string_view* names, size_t count);
std::string unknown_variant(std::string_view name, const std::string_view* names, size_t count);

// ---------------------------------------------------------------------------------------------
// Sources: where a reader takes its values from. Codecs are templates over both.

enum class Kind { null, boolean, number, string, array, object };

struct Number {
    enum Type { unsigned_integer, negative_integer, floating } type = unsigned_integer;
    uint64_t u = 0;  // unsigned_integer
    int64_t i = 0;   // negative_integer
    double f = 0;    // floating
};
// "integer `5`", "integer `-5`", "floating point `1.5`"
std::string describe(const Number& n);
// "string \"x\"" with quotes and control characters escaped
std::string describe_string(std::string_view s);

namespace detail {
// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), 0 when ill-formed.
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const size_t left = static_cast<size_t>(end - p);
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// First byte at or after p that is '"', '\\', below 0x20 or at least 0x80 (or end).
inline const char* find_special_read(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // The signed comparison catches both control characters and bytes of 0x80 and above.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
        const int mask = _mm_movemask_epi8(hit);
        if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        ++p;
    }
    return end;
}

// First byte at or after p that must be escaped when written: '"', '\\' or below 0x20.
inline const char* find_special_write(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i low = _mm_set1_epi8(0x1F);
    auto special = [&](__m128i v) {
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, low), v);
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    };
    // Two blocks a round: long clean runs (card bodies) are the common case.
    while (end - p >= 32) {
        // Ahead of the scan: the text's consumer (a hash, a copy) leaves the memory bus idle.
        _mm_prefetch(p + 1024, _MM_HINT_T0);
        const __m128i a = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const __m128i b = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(a)) |
                              (static_cast<unsigned>(_mm_movemask_epi8(b)) << 16);
        if (mask) return p + __builtin_ctz(mask);
        p += 32;
    }
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, low), v);
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
        const int mask = _mm_movemask_epi8(hit);
        if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        ++p;
    }
    return end;
}
}  // namespace detail

// Reads from JSON text or bytes. Every value read from it is fully checked, skipped ones included.
class TextSource {
public:
    static constexpr bool from_text = true;
    static constexpr int max_depth = 128;  // this many nested arrays/objects are refused

    explicit TextSource(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // The kind of the next value (after white space); fails at the end of input or on a stray byte.
    Kind peek_kind();
    // Consumes a null when one comes next.
    bool try_null() {
        skip_ws();
        if (p_ < end_ && *p_ == 'n') {
            literal("null");
            return true;
        }
        return false;
    }
    void read_string(std::string& out, std::string_view expecting) {
        skip_ws();
        if (p_ >= end_ || *p_ != '"') fail_type(expecting);
        ++p_;
        out.clear();
        scan_string(&out);
    }
    bool read_bool(std::string_view expecting);
    Number read_number(std::string_view expecting);
    nlohmann::json read_json();
    void skip();

    // f(std::string_view key, TextSource&) must consume the member's value; the key stays valid
    // until the value is read.
    template <class F>
    void read_object(std::string_view expecting, F&& f) {
        skip_ws();
        if (p_ >= end_ || *p_ != '{') fail_type(expecting);
        enter();
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return;
        }
        for (;;) {
            if (p_ >= end_) fail("EOF while parsing an object");
            if (*p_ != '"') fail_peek("key must be a string");
            ++p_;
            const std::string_view key = scan_key();
            key_end_ = p_;
            skip_ws();
            if (p_ >= end_) fail("EOF while parsing an object");
            if (*p_ != ':') fail_peek("expected `:`");
            ++p_;
            f(key, *this);
            skip_ws();
            if (p_ >= end_) fail("EOF while parsing an object");
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == '}') fail_peek("trailing comma");
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                --depth_;
                return;
            }
            fail_peek("expected `,` or `}`");
        }
    }

    // f(size_t index, TextSource&) must consume the element.
    template <class F>
    void read_array(std::string_view expecting, F&& f) {
        skip_ws();
        if (p_ >= end_ || *p_ != '[') fail_type(expecting);
        enter();
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return;
        }
        for (size_t i = 0;; ++i) {
            f(i, *this);
            skip_ws();
            if (p_ >= end_) fail("EOF while parsing a list");
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == ']') fail_peek("trailing comma");
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                --depth_;
                return;
            }
            fail_peek("expected `,` or `]`");
        }
    }

    // Fails unless only white space is left.
    void finish();

    [[noreturn]] void fail(std::string reason) const { fail_at(p_, std::move(reason)); }
    // At the end of the last key read (for duplicate and unknown fields).
    [[noreturn]] void fail_key(std::string reason) const { fail_at(key_end_, std::move(reason)); }
    // "invalid type: <what comes next>, expected <expecting>"; consumes a scalar first.
    [[noreturn]] void fail_type(std::string_view expecting);

private:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    void enter() {
        if (++depth_ >= max_depth) fail_peek("recursion limit exceeded");
    }
    void literal(std::string_view word);
    // After the opening quote; appends the decoded text to out (when given), stops after the quote.
    void scan_string(std::string* out) {
        const char* run = p_;
        for (;;) {
            p_ = detail::find_special_read(p_, end_);
            if (p_ >= end_) fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                if (out) out->append(run, static_cast<size_t>(p_ - run));
                ++p_;
                return;
            }
            if (c == '\\') {
                if (out) out->append(run, static_cast<size_t>(p_ - run));
                escape(out);
                run = p_;
                continue;
            }
            if (c < 0x20) fail_at(p_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
            const size_t n = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                   reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) fail_at(p_ + 1, "invalid unicode code point");
            p_ += n;
        }
    }
    std::string_view scan_key();
    void escape(std::string* out);
    uint32_t hex4();
    Number number();
    [[noreturn]] void fail_peek(std::string reason) const { fail_at(p_ < end_ ? p_ + 1 : p_, std::move(reason)); }
    [[noreturn]] void fail_at(const char* at, std::string reason) const;

    const char* begin_;
    const char* p_;
    const char* end_;
    const char* key_end_ = nullptr;
    int depth_ = 0;
    std::string scratch_;
};

// Reads from a generic value. Messages carry no position.
class ValueSource {
public:
    static constexpr bool from_text = false;
    explicit ValueSource(const nlohmann::json& value) : v_(&value) {}

    Kind peek_kind() const;
    bool try_null() const { return v_->is_null(); }
    void read_string(std::string& out, std::string_view expecting) const {
        if (!v_->is_string()) fail_type(expecting);
        out = v_->get_ref<const std::string&>();
    }
    bool read_bool(std::string_view expecting) const;
    Number read_number(std::string_view expecting) const;
    nlohmann::json read_json() const { return *v_; }
    void skip() const {}

    template <class F>
    void read_object(std::string_view expecting, F&& f) const {
        if (!v_->is_object()) fail_type(expecting);
        for (const auto& [key, value] : v_->get_ref<const nlohmann::json::object_t&>()) {
            ValueSource sub(value);
            f(std::string_view(key), sub);
        }
    }
    template <class F>
    void read_array(std::string_view expecting, F&& f) const {
        if (!v_->is_array()) fail_type(expecting);
        const auto& items = v_->get_ref<const nlohmann::json::array_t&>();
        for (size_t i = 0; i < items.size(); ++i) {
            ValueSource sub(items[i]);
            f(i, sub);
        }
    }
    void finish() const {}

    [[noreturn]] void fail(std::string reason) const { throw ReadError(std::move(reason)); }
    [[noreturn]] void fail_key(std::string reason) const { throw ReadError(std::move(reason)); }
    [[noreturn]] void fail_type(std::string_view expecting) const;

private:
    const nlohmann::json* v_;
};

// ---------------------------------------------------------------------------------------------
// Writers

namespace detail {
// The escaped form of every byte that needs one, read from constant memory.
struct Escape {
    char text[7];
    unsigned char size;
};
static_assert(sizeof(Escape) == 8);
inline constexpr std::array<Escape, 93> escapes = [] {
    std::array<Escape, 93> t{};
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c)
        t[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0}, 6};
    t['\b'] = {"\\b", 2};
    t['\t'] = {"\\t", 2};
    t['\n'] = {"\\n", 2};
    t['\f'] = {"\\f", 2};
    t['\r'] = {"\\r", 2};
    t['"'] = {"\\\"", 2};
    t['\\'] = {"\\\\", 2};
    return t;
}();
}  // namespace detail

namespace detail {
#if defined(__SSE2__)
inline void copy16(char* d, const char* p) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Of 16 bytes: those to escape, and among them the control characters.
inline uint64_t special_mask(__m128i v, uint64_t& controls) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    controls = static_cast<unsigned>(_mm_movemask_epi8(control));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// Whether one of the marked control characters has an escape other than two bytes long, or is
// rare enough (b, f) to take the exact path.
inline bool rare_controls(const char* p, uint64_t controls) {
    while (controls) {
        const char c = p[__builtin_ctzll(controls)];
        controls &= controls - 1;
        if (c != '\n' && c != '\t' && c != '\r') return true;
    }
    return false;
}

// Escapes whole 64-byte rounds of [p, end) into room claimed from out; returns where it stopped
// (fewer than 128 bytes before end). A round copies the block, then for each byte in it that
// needs escaping writes the escape and copies the rest of the block again, shifted. In the
// common case every escape is two bytes long, so the output position follows from the count
// alone and the next round need not wait for the table lookups.
#define PB_JSON_ESCAPE_ROUNDS(LOAD_MASKS, COPY_REST)                                          \
    constexpr ptrdiff_t block = 64;                                                           \
    constexpr ptrdiff_t chunk = 1024;                                                         \
    constexpr size_t slack = block * 7 + 64; /* a round writes below d + 6 * 64 + 64 */        \
    while (end - p >= 2 * block) {                                                            \
        /* A round reads below p + 2 * block. */                                              \
        const char* stop = std::min(p + chunk, end - 2 * block + 1);                          \
        char* d = out.claim(static_cast<size_t>(stop - p) * 6 + slack);                       \
        while (p < stop) {                                                                    \
            /* Long texts come from memory; the hash that takes the output leaves it idle. */ \
            _mm_prefetch(p + 4096, _MM_HINT_T0);                                              \
            uint64_t mask = 0, controls = 0;                                                  \
            LOAD_MASKS                                                                        \
            char* o = d;                                                                      \
            if (controls && rare_controls(p, controls)) {                                     \
                while (mask) {                                                                \
                    const auto k = static_cast<unsigned>(__builtin_ctzll(mask));              \
                    mask &= mask - 1;                                                         \
                    const auto& e = escapes[static_cast<unsigned char>(p[k])];                \
                    std::memcpy(o + k, e.text, 8); /* the size byte lands in the slack */     \
                    COPY_REST(o + k + e.size, p + k + 1)                                      \
                    o += e.size - 1;                                                          \
                }                                                                             \
            } else {                                                                          \
                while (mask) {                                                                \
                    const auto k = static_cast<unsigned>(__builtin_ctzll(mask));              \
                    mask &= mask - 1;                                                         \
                    std::memcpy(o + k, escapes[static_cast<unsigned char>(p[k])].text, 2);    \
                    COPY_REST(o + k + 2, p + k + 1)                                           \
                    ++o;                                                                      \
                }                                                                             \
            }                                                                                 \
            d = o + block;                                                                    \
            p += block;                                                                       \
        }                                                                                     \
        out.release(d);                                                                       \
    }                                                                                         \
    return p;

#define PB_JSON_SSE2_MASKS                                                    \
    for (int i = 0; i < block; i += 16) {                                     \
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); \
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);               \
        uint64_t c;                                                           \
        mask |= special_mask(v, c) << i;                                      \
        controls |= c << i;                                                   \
    }
#define PB_JSON_SSE2_COPY(to, from) \
    for (int i = 0; i < block; i += 16) copy16((to) + i, (from) + i);

template <class Out>
const char* escape_rounds_sse2(Out& out, const char* p, const char* end) {
    PB_JSON_ESCAPE_ROUNDS(PB_JSON_SSE2_MASKS, PB_JSON_SSE2_COPY)
}

#if defined(__GNUC__) && defined(__x86_64__)
#define PB_JSON_AVX2_MASKS                                                                    \
    for (int i = 0; i < block; i += 32) {                                                     \
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));        \
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), v);                            \
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v); \
        const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), \
                                                            _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))), \
                                            control);                                         \
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hit))) << i; \
        controls |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(control))) << i; \
    }
#define PB_JSON_AVX2_COPY(to, from)                                                                 \
    for (int i = 0; i < block; i += 32)                                                             \
        _mm256_storeu_si256(reinterpret_cast<__m256i*>((to) + i),                                   \
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>((from) + i)));

// The same rounds with 32-byte registers, chosen at run time where the processor has them.
template <class Out>
__attribute__((target("avx2"))) const char* escape_rounds_avx2(Out& out, const char* p, const char* end) {
    PB_JSON_ESCAPE_ROUNDS(PB_JSON_AVX2_MASKS, PB_JSON_AVX2_COPY)
}

inline bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// Escapes [p, end) into room claimed from out; returns end.
template <class Out>
const char* escape_direct(Out& out, const char* p, const char* end) {
    if (end - p >= 128) {
#if defined(__GNUC__) && defined(__x86_64__)
        p = has_avx2() ? escape_rounds_avx2(out, p, end) : escape_rounds_sse2(out, p, end);
#else
        p = escape_rounds_sse2(out, p, end);
#endif
    }
    char* d = out.claim(static_cast<size_t>(end - p) * 6 + 8);
    // Short texts (ids, titles) and the tail: eight bytes at a time while none needs escaping.
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        if (((q - ones) & ~q & highs) | ((b - ones) & ~b & highs) | ((w - ones * 0x20) & ~w & highs)) break;
        std::memcpy(d, &w, 8);
        p += 8, d += 8;
    }
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p++);
        if (c == '"' || c == '\\' || c < 0x20) {
            std::memcpy(d, escapes[c].text, 8);
            d += escapes[c].size;
        } else {
            *d++ = static_cast<char>(c);
        }
    }
    out.release(d);
    return end;
}
#undef PB_JSON_ESCAPE_ROUNDS
#undef PB_JSON_SSE2_MASKS
#undef PB_JSON_SSE2_COPY
#undef PB_JSON_AVX2_MASKS
#undef PB_JSON_AVX2_COPY
#endif
}  // namespace detail

// An output may offer room to write into directly: claim(n) gives space for n bytes (n is at most
// 8 KiB), release(end) keeps what was written up to end. Strings are then escaped without a call
// per piece.
template <class Out>
concept DirectOutput = requires(Out& o, char* p, size_t n) {
    { o.claim(n) } -> std::same_as<char*>;
    o.release(p);
};

// Appends `s` as a JSON string: only '"', '\\' and U+0000..U+001F are escaped (\b \t \n \f \r,
// else \u00xx in lower case); "/", U+007F and non-ASCII bytes are copied as they are.
// Out needs append(const char*, size_t) and push_back(char).
template <class Out>
void write_escaped(Out& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
#if defined(__SSE2__)
    if constexpr (DirectOutput<Out>) {
        p = detail::escape_direct(out, p, end);
        out.push_back('"');
        return;
    }
#endif
    while (p < end) {
        const char* q = detail::find_special_write(p, end);
        if (q > p) out.append(p, static_cast<size_t>(q - p));
        if (q >= end) break;
        const auto& e = detail::escapes[static_cast<unsigned char>(*q)];
        out.append(e.text, e.size);
        p = q + 1;
    }
    out.push_back('"');
}

// Appends to a std::string through direct writes; the string holds exactly the text once the
// StringOutput is gone.
class StringOutput {
public:
    explicit StringOutput(std::string& s) : s_(s), used_(s.size()) {}
    ~StringOutput() { s_.resize(used_); }
    StringOutput(const StringOutput&) = delete;
    StringOutput& operator=(const StringOutput&) = delete;

    void push_back(char c) {
        if (used_ == s_.size()) grow(1);
        s_[used_++] = c;
    }
    void append(const char* p, size_t n) {
        if (s_.size() - used_ < n) grow(n);
        std::memcpy(s_.data() + used_, p, n);
        used_ += n;
    }
    char* claim(size_t n) {
        if (s_.size() - used_ < n) grow(n);
        return s_.data() + used_;
    }
    void release(char* end) { used_ = static_cast<size_t>(end - s_.data()); }

private:
    void grow(size_t n) { s_.resize(std::max(s_.size() * 2, used_ + n + 256)); }
    std::string& s_;
    size_t used_;
};

// Writes JSON text into Out: compact when indent is 0, else laid out with that many spaces per level.
template <class Out = std::string>
class Writer {
public:
    explicit Writer(Out& out, int indent = 0) : out_(out), indent_(indent) {}

    void null() { out_.append("null", 4); }
    void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
    void unsigned_integer(uint64_t v) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, static_cast<size_t>(r.ptr - buf));
    }
    void signed_integer(int64_t v) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, static_cast<size_t>(r.ptr - buf));
    }
    // Shortest text that reads back the same; whole values keep a ".0"; NaN and infinities as null.
    void floating(double v);
    void string(std::string_view s) { write_escaped(out_, s); }

    void object_begin() { open('{'); }
    void member(std::string_view key) {
        separate();
        write_escaped(out_, key);
        if (indent_) out_.append(": ", 2);
        else out_.push_back(':');
    }
    // A key declared in the program: plain text, written without the escaping scan.
    void declared_member(std::string_view key) {
        separate();
        out_.push_back('"');
        out_.append(key.data(), key.size());
        if (indent_) out_.append("\": ", 3);
        else out_.append("\":", 2);
    }
    // A string declared in the program (an enumeration's name), written as it is.
    void declared_string(std::string_view s) {
        out_.push_back('"');
        out_.append(s.data(), s.size());
        out_.push_back('"');
    }
    void object_end() { close('}'); }
    void array_begin() { open('['); }
    void element() { separate(); }
    void array_end() { close(']'); }

    void json(const nlohmann::json& v);

private:
    void open(char c) {
        out_.push_back(c);
        first_.push_back(1);
    }
    void separate() {
        if (first_.back()) first_.back() = 0;
        else out_.push_back(',');
        if (indent_) newline(first_.size());
    }
    void close(char c) {
        const bool empty = first_.back();
        first_.pop_back();
        if (indent_ && !empty) newline(first_.size());
        out_.push_back(c);
    }
    void newline(size_t level) {
        out_.push_back('\n');
        for (size_t i = 0, n = level * static_cast<size_t>(indent_); i < n; ++i) out_.push_back(' ');
    }

    Out& out_;
    int indent_;
    std::vector<char> first_;  // per open bracket: nothing written inside yet
};

// Builds a generic value with the Writer's calls; objects end up in byte-wise key order.
class ValueWriter {
public:
    void null() { slot() = nullptr; }
    void boolean(bool b) { slot() = b; }
    void unsigned_integer(uint64_t v) { slot() = v; }
    void signed_integer(int64_t v) { slot() = v; }
    void floating(double v) { slot() = v; }
    void string(std::string_view s) { slot() = std::string(s); }
    void object_begin() { open(nlohmann::json::object()); }
    void member(std::string_view key) { key_.assign(key); }
    void declared_member(std::string_view key) { key_.assign(key); }
    void declared_string(std::string_view s) { string(s); }
    void object_end() { stack_.pop_back(); }
    void array_begin() { open(nlohmann::json::array()); }
    void element() {}
    void array_end() { stack_.pop_back(); }
    void json(const nlohmann::json& v) { slot() = v; }

    nlohmann::json take() { return std::move(root_); }

private:
    nlohmann::json& slot();
    void open(nlohmann::json v) {
        auto& s = slot();
        s = std::move(v);
        stack_.push_back(&s);
    }
    nlohmann::json root_;
    std::vector<nlohmann::json*> stack_;
    std::string key_;
};

// ---------------------------------------------------------------------------------------------
// Declarations

template <class T>
struct Tag {};

enum Flags : uint32_t {
    none = 0,
    defaulted = 1,
    skip_empty = 2 | defaulted,
    skip_false = 4 | defaulted,
    skip_null = 8 | defaulted,
    null_default = 16,
    write_null = 32,
};
constexpr Flags operator|(Flags a, Flags b) { return static_cast<Flags>(static_cast<uint32_t>(a) | b); }

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Flags flags = none;
    bool (*skip_if)(const M&) = nullptr;

    constexpr bool required() const { return !is_optional<M>::value && !(flags & defaulted); }
};

namespace detail {
// Declared keys and variant names are written without escaping, so they must need none.
constexpr std::string_view plain(std::string_view name) {
    for (const char c : name)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw Bug("declared JSON name needs escaping");
    return name;
}
}  // namespace detail

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Flags flags = none) {
    return {detail::plain(key), member, flags, nullptr};
}

// A member left out when skip_if(value) holds; a missing key keeps its default.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Flags flags, bool (*skip_if)(const M&)) {
    return {detail::plain(key), member, flags | defaulted, skip_if};
}

template <class T, class... F>
struct Record {
    std::string_view expecting;  // "struct Card"
    std::tuple<F...> fields;
    bool deny = false;
    nlohmann::json T::*rest_member = nullptr;

    static constexpr size_t size = sizeof...(F);
    constexpr Record deny_unknown() const {
        Record r = *this;
        r.deny = true;
        return r;
    }
    constexpr Record rest(nlohmann::json T::*m) const {
        Record r = *this;
        r.rest_member = m;
        return r;
    }
    constexpr std::array<std::string_view, sizeof...(F)> keys() const {
        return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.key...}; },
                          fields);
    }
};

template <class T, class... F>
constexpr Record<T, F...> record(std::string_view expecting, F... fields) {
    return {expecting, std::tuple<F...>{fields...}};
}

template <class E, size_t N>
struct Enumeration {
    std::string_view expecting;
    std::array<std::string_view, N> names;
    std::array<E, N> values;
};

template <class E, size_t N>
constexpr Enumeration<E, N> enumeration(std::string_view expecting, const std::pair<std::string_view, E> (&v)[N]) {
    Enumeration<E, N> e{expecting, {}, {}};
    for (size_t i = 0; i < N; ++i) e.names[i] = detail::plain(v[i].first), e.values[i] = v[i].second;
    return e;
}

template <class T>
concept Described = requires { json_describe(Tag<T>{}); };

// ---------------------------------------------------------------------------------------------
// Codecs: read(Source&, T& out) reads into a default-constructed out; write(W&, const T&).

template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
    static constexpr std::string_view expecting = "a string";
    template <class S>
    static void read(S& s, std::string& out) { s.read_string(out, expecting); }
    template <class W>
    static void write(W& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<std::string_view> {  // write only
    template <class W>
    static void write(W& w, std::string_view v) { w.string(v); }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view expecting = "a boolean";
    template <class S>
    static void read(S& s, bool& out) { out = s.read_bool(expecting); }
    template <class W>
    static void write(W& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
    static constexpr std::string_view expecting = detail::integer_name<I>();
    template <class S>
    static void read(S& s, I& out) {
        const Number n = s.read_number(expecting);
        if (n.type == Number::floating) s.fail(invalid_type(describe(n), expecting));
        using L = std::numeric_limits<I>;
        if (n.type == Number::unsigned_integer) {
            if (n.u > static_cast<uint64_t>(L::max())) s.fail(invalid_value(describe(n), expecting));
            out = static_cast<I>(n.u);
        } else {
            if constexpr (std::is_unsigned_v<I>) {
                if (n.i != 0) s.fail(invalid_value(describe(n), expecting));
                out = 0;
            } else {
                if (n.i < static_cast<int64_t>(L::min())) s.fail(invalid_value(describe(n), expecting));
                out = static_cast<I>(n.i);
            }
        }
    }
    template <class W>
    static void write(W& w, I v) {
        if constexpr (std::is_unsigned_v<I>) w.unsigned_integer(v);
        else w.signed_integer(v);
    }
};

template <>
struct Codec<double> {
    static constexpr std::string_view expecting = "f64";
    template <class S>
    static void read(S& s, double& out) {
        const Number n = s.read_number(expecting);
        out = n.type == Number::floating ? n.f
              : n.type == Number::unsigned_integer ? static_cast<double>(n.u)
                                                   : static_cast<double>(n.i);
    }
    template <class W>
    static void write(W& w, double v) { w.floating(v); }
};

template <>
struct Codec<nlohmann::json> {
    static constexpr std::string_view expecting = "any valid JSON value";
    template <class S>
    static void read(S& s, nlohmann::json& out) { out = s.read_json(); }
    template <class W>
    static void write(W& w, const nlohmann::json& v) { w.json(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static constexpr std::string_view expecting = Codec<T>::expecting;
    template <class S>
    static void read(S& s, std::optional<T>& out) {
        if (s.try_null()) return out.reset();
        Codec<T>::read(s, out.emplace());
    }
    template <class W>
    static void write(W& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expecting = "a sequence";
    template <class S>
    static void read(S& s, std::vector<T>& out) {
        s.read_array(expecting, [&](size_t, auto& sub) { Codec<T>::read(sub, out.emplace_back()); });
    }
    template <class W>
    static void write(W& w, const std::vector<T>& v) {
        w.array_begin();
        for (const auto& e : v) {
            w.element();
            Codec<T>::write(w, e);
        }
        w.array_end();
    }
};

// Keys in byte-wise order; a repeated key keeps its last value.
template <class V>
struct Codec<std::map<std::string, V>> {
    static constexpr std::string_view expecting = "a map";
    template <class S>
    static void read(S& s, std::map<std::string, V>& out) {
        s.read_object(expecting, [&](std::string_view key, auto& sub) {
            V value{};
            std::string k(key);  // the key view does not outlive the value's reading
            Codec<V>::read(sub, value);
            out.insert_or_assign(std::move(k), std::move(value));
        });
    }
    template <class W>
    static void write(W& w, const std::map<std::string, V>& m) {
        w.object_begin();
        for (const auto& [k, v] : m) {
            w.member(k);
            Codec<V>::write(w, v);
        }
        w.object_end();
    }
};

// Tuples and pairs are arrays of their elements.
template <class... E>
struct Codec<std::tuple<E...>> {
    static constexpr std::string_view expecting = "a tuple";
    template <class S>
    static void read(S& s, std::tuple<E...>& out) {
        size_t count = 0;
        s.read_array(expecting, [&](size_t i, auto& sub) {
            count = i + 1;
            if (i >= sizeof...(E)) return sub.skip();
            read_at(sub, out, i, std::index_sequence_for<E...>{});
        });
        if (count != sizeof...(E))
            s.fail(invalid_length(count, "a tuple of size " + std::to_string(sizeof...(E))));
    }
    template <class W>
    static void write(W& w, const std::tuple<E...>& t) {
        w.array_begin();
        std::apply([&](const auto&... e) { ((w.element(), Codec<std::decay_t<decltype(e)>>::write(w, e)), ...); }, t);
        w.array_end();
    }

private:
    template <class S, size_t... I>
    static void read_at(S& s, std::tuple<E...>& out, size_t i, std::index_sequence<I...>) {
        ((i == I ? (Codec<E>::read(s, std::get<I>(out)), 0) : 0), ...);
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    static constexpr std::string_view expecting = "a tuple";
    template <class S>
    static void read(S& s, std::pair<A, B>& out) {
        std::tuple<A, B> t;
        Codec<std::tuple<A, B>>::read(s, t);
        out = {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
    }
    template <class W>
    static void write(W& w, const std::pair<A, B>& p) {
        w.array_begin();
        w.element();
        Codec<A>::write(w, p.first);
        w.element();
        Codec<B>::write(w, p.second);
        w.array_end();
    }
};

// Enumerations: a string naming the variant, or a one-key object {"name": null}.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && Described<E>>> {
    static constexpr auto desc = json_describe(Tag<E>{});
    static constexpr std::string_view expecting = desc.expecting;

    template <class S>
    static void read(S& s, E& out) {
        const Kind k = s.peek_kind();
        std::string name;
        if (k == Kind::string) {
            s.read_string(name, expecting);
            out = lookup(s, name);
        } else if (k == Kind::object) {
            size_t count = 0;
            s.read_object(expecting, [&](std::string_view key, auto& sub) {
                if (++count > 1) sub.fail("invalid value: map, expected map with a single key");
                name.assign(key);
                out = lookup(sub, name);
                if (!sub.try_null()) sub.fail_type("unit");
            });
            if (count != 1) s.fail("invalid value: map, expected map with a single key");
        } else {
            s.fail_type(expecting);
        }
    }
    template <class W>
    static void write(W& w, E v) { w.declared_string(name_of(v)); }

    static std::string_view name_of(E v) {
        for (size_t i = 0; i < desc.values.size(); ++i)
            if (desc.values[i] == v) return desc.names[i];
        throw Bug("serializable Pellumbrax data");
    }

private:
    template <class S>
    static E lookup(S& s, std::string_view name) {
        for (size_t i = 0; i < desc.names.size(); ++i)
            if (desc.names[i] == name) return desc.values[i];
        s.fail(unknown_variant(name, desc.names.data(), desc.names.size()));
    }
};

namespace detail {
template <class S, class T, class M>
void read_field(S& s, T& out, const Field<T, M>& f) {
    M& m = out.*f.member;
    if constexpr (is_optional<M>::value) {
        if (s.try_null()) return m.reset();
        Codec<typename M::value_type>::read(s, m.emplace());
    } else {
        if ((f.flags & null_default) && s.try_null()) {
            m = M{};
            return;
        }
        Codec<M>::read(s, m);
    }
}

template <class W, class T, class M>
void write_field(W& w, const T& in, const Field<T, M>& f) {
    const M& m = in.*f.member;
    if constexpr (is_optional<M>::value) {
        if (!m) {
            if (f.flags & write_null) {
                w.declared_member(f.key);
                w.null();
            }
            return;
        }
        w.declared_member(f.key);
        Codec<typename M::value_type>::write(w, *m);
    } else {
        if constexpr (std::is_same_v<M, bool>) {
            if ((f.flags & skip_false & ~defaulted) && !m) return;
        }
        if constexpr (std::is_same_v<M, nlohmann::json>) {
            if ((f.flags & skip_null & ~defaulted) && m.is_null()) return;
            if ((f.flags & skip_empty & ~defaulted) && m.empty()) return;
        } else if constexpr (requires { m.empty(); }) {
            if ((f.flags & skip_empty & ~defaulted) && m.empty()) return;
        }
        if (f.skip_if && f.skip_if(m)) return;
        w.declared_member(f.key);
        Codec<M>::write(w, m);
    }
}
}  // namespace detail

// Described records.
template <class T>
struct Codec<T, std::enable_if_t<std::is_class_v<T> && Described<T>>> {
    static constexpr auto desc = json_describe(Tag<T>{});
    static constexpr size_t N = decltype(desc)::size;
    static constexpr auto keys = desc.keys();
    static constexpr std::string_view expecting = desc.expecting;

    template <class S>
    static void read(S& s, T& out) {
        const Kind k = s.peek_kind();
        if (k == Kind::object) read_members(s, out);
        else if (k == Kind::array) read_positional(s, out);
        else s.fail_type(expecting);
    }

    template <class W>
    static void write(W& w, const T& in) {
        w.object_begin();
        std::apply([&](const auto&... f) { (detail::write_field(w, in, f), ...); }, desc.fields);
        if constexpr (desc.rest_member != nullptr) {
            const nlohmann::json& rest = in.*desc.rest_member;
            if (rest.is_object())
                for (const auto& [k, v] : rest.items()) {
                    w.member(k);
                    w.json(v);
                }
        }
        w.object_end();
    }

private:
    template <class S, size_t I>
    static void read_one(S& s, T& out) {
        detail::read_field(s, out, std::get<I>(desc.fields));
    }
    template <class S>
    static void read_index(S& s, T& out, size_t i) {
        static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
            return std::array<void (*)(S&, T&), N>{&read_one<S, I>...};
        }(std::make_index_sequence<N>{});
        table[i](s, out);
    }
    static constexpr size_t find(std::string_view key) {
        for (size_t i = 0; i < N; ++i)
            if (keys[i] == key) return i;
        return N;
    }
    static constexpr std::array<bool, N> required = [] {
        std::array<bool, N> r{};
        size_t i = 0;
        std::apply([&](const auto&... f) { ((r[i++] = f.required()), ...); }, desc.fields);
        return r;
    }();

    template <class S>
    static void read_members(S& s, T& out) {
        std::bitset<N> seen;
        s.read_object(expecting, [&](std::string_view key, auto& sub) {
            const size_t i = find(key);
            if (i == N) {
                if constexpr (desc.rest_member != nullptr) {
                    std::string k(key);
                    (out.*desc.rest_member)[k] = sub.read_json();
                    return;
                }
                if (desc.deny) sub.fail_key(unknown_field(key, keys.data(), N));
                return sub.skip();
            }
            if constexpr (S::from_text) {
                if (seen[i]) sub.fail_key(duplicate_field(key));
            }
            seen[i] = true;
            read_index(sub, out, i);
        });
        for (size_t i = 0; i < N; ++i)
            if (required[i] && !seen[i]) s.fail(missing_field(keys[i]));
    }

    template <class S>
    static void read_positional(S& s, T& out) {
        size_t count = 0;
        s.read_array(expecting, [&](size_t i, auto& sub) {
            count = i + 1;
            if (i < N) read_index(sub, out, i);
            else sub.skip();
        });
        if (count > N) s.fail(invalid_length(count, "fewer elements in array"));
        for (size_t i = count; i < N; ++i)
            if (required[i])
                s.fail(invalid_length(i, std::string(expecting) + " with " + std::to_string(N) + " elements"));
    }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads a T from JSON text or bytes (the two are checked alike: UTF-8, depth, trailing text).
template <class T>
T from_text(std::string_view text) {
    TextSource s(text);
    T out{};
    Codec<T>::read(s, out);
    s.finish();
    return out;
}

// Reads a T from a generic value.
template <class T>
T from_value(const nlohmann::json& value) {
    ValueSource s(value);
    T out{};
    Codec<T>::read(s, out);
    return out;
}

// Appends the JSON text of v to out (compact when indent is 0).
template <class T, class Out>
void write_text(Out& out, const T& v, int indent = 0) {
    if constexpr (std::is_same_v<Out, std::string>) {
        StringOutput direct(out);
        Writer<StringOutput> w(direct, indent);
        Codec<T>::write(w, v);
    } else {
        Writer<Out> w(out, indent);
        Codec<T>::write(w, v);
    }
}

template <class T>
std::string to_text(const T& v) {
    std::string out;
    write_text(out, v);
    return out;
}

// Two-space layout; nothing follows the outermost closing bracket.
template <class T>
std::string to_pretty_text(const T& v, int indent = 2) {
    std::string out;
    write_text(out, v, indent);
    return out;
}

template <class T>
nlohmann::json to_value(const T& v) {
    ValueWriter w;
    Codec<T>::write(w, v);
    return w.take();
}

// Strict parse into a generic value: same checks as the record readers; a repeated key keeps
// its last value. Numbers: non-negative integers unsigned, negative ones signed, others floating.
nlohmann::json parse(std::string_view text);
// Generic values written with the same escaping, keys in the value's (byte-wise) order.
std::string dump(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::json& value, int indent = 2);

// ---------------------------------------------------------------------------------------------

template <class Out>
void Writer<Out>::floating(double v) {
    if (!(v == v) || v == std::numeric_limits<double>::infinity() || v == -std::numeric_limits<double>::infinity())
        return null();
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    bool whole = true;
    for (char* c = buf; c < r.ptr; ++c)
        if (*c == '.' || *c == 'e' || *c == 'E') whole = false;
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
    if (whole) out_.append(".0", 2);
}

template <class Out>
void Writer<Out>::json(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: return null();
        case T::boolean: return boolean(v.get<bool>());
        case T::number_unsigned: return unsigned_integer(v.get<uint64_t>());
        case T::number_integer: return signed_integer(v.get<int64_t>());
        case T::number_float: return floating(v.get<double>());
        case T::string: return string(v.get_ref<const std::string&>());
        case T::array:
            array_begin();
            for (const auto& e : v) {
                element();
                json(e);
            }
            return array_end();
        case T::object:
            object_begin();
            for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
                member(k);
                json(e);
            }
            return object_end();
        case T::binary:
            array_begin();
            for (auto b : v.get_binary()) {
                element();
                unsigned_integer(b);
            }
            return array_end();
    }
}

}  // namespace pellumbrax::json
