// Reading JSON values: the strict scanner over text or bytes (positions, duplicate keys, depth limit,
// UTF-8 checks) and the generic-value source, both read by the typed records of record.hpp.
//
// TextSource and ValueSource offer the same calls (peek_kind, try_null, read_string, read_bool,
// read_number, read_object, read_array, read_json, skip, fail, fail_key, fail_type); codecs are
// templates over both. From text every message ends " at line L column C" (byte columns from 1);
// arrays and objects nested 128 or more levels are refused; trailing text fails ("trailing characters").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"
#include "platform/json/buffer.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace pellumbrax::json {

// ---------------------------------------------------------------------------------------------
// Errors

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

// Like find_special_read, but runs of valid UTF-8 are passed over 16 bytes at a time: stops at
// '"', '\\', a control character, or a byte of 0x80 and above that the caller must check with
// utf8_sequence (one near the end, or in a block holding ill-formed UTF-8). p is at the start of
// a character.
const char* find_special_utf8(const char* p, const char* end);

// True when the whole text is well-formed UTF-8, checked at once where the processor has AVX2;
// false when it is not, and where the check is not made.
bool known_utf8(std::string_view text);
// The first byte at or after p that is '"', '\\' or a control character (or end): the string
// scan of a text known_utf8 answered true for, and only there.
const char* find_stop(const char* p, const char* end);
// From just after a string's opening quote in a text known_utf8 answered true for: just past its
// closing quote when it holds no control character and every escape in it is one letter, found
// 64 bytes at a time; else null, and *resume where the byte-wise scan goes on (the start of the
// bytes it could not pass, never inside an escape).
const char* skip_plain(const char* p, const char* end, const char** resume);
}  // namespace detail

// Reads from JSON text or bytes. Every value read from it is fully checked, skipped ones included.
class TextSource {
public:
    static constexpr bool from_text = true;
    static constexpr int max_depth = 128;  // this many nested arrays/objects are refused

    explicit TextSource(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), utf8_(detail::known_utf8(text)) {}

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
    // When the next value reads as skip checks it and is written exactly as dump writes what is
    // read from it (is_dump_text, dump_text.hpp), consumes it and gives its text, in one pass
    // over it; else consumes nothing (but white space), for the checking reads to go on.
    std::optional<std::string_view> read_dump_text();
    // Skips the next value, checked as skip checks it, and gives its text as it stands.
    std::string_view read_raw() {
        skip_ws();
        const char* start = p_;
        skip();
        return std::string_view(start, static_cast<size_t>(p_ - start));
    }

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
        if (utf8_ && out && out != &decoded_) return scan_known(out);
        const char* run = p_;
        // Where the text goes: out, or once an escape comes, decoded_ (kept warm and grown once
        // for all strings), so that out is given its size at once.
        std::string* into = out;
        for (;;) {
            // A text known to be well formed needs no look at the bytes of its characters.
            p_ = utf8_ ? detail::find_stop(p_, end_) : detail::find_special_utf8(p_, end_);
            if (p_ >= end_) fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                if (into) {
                    into->append(run, static_cast<size_t>(p_ - run));
                    if (into != out) out->append(*into);
                }
                ++p_;
                return;
            }
            if (c == '\\') {
                if (into == out && out && out != &decoded_) {
                    decoded_.clear();
                    into = &decoded_;
                }
                if (into) into->append(run, static_cast<size_t>(p_ - run));
                // The one-letter escapes, the usual ones, without the call.
                if (end_ - p_ >= 2) {
                    char decoded = 0;
                    switch (p_[1]) {
                        case 'n': decoded = '\n'; break;
                        case '"': decoded = '"'; break;
                        case '\\': decoded = '\\'; break;
                        case 't': decoded = '\t'; break;
                        case 'r': decoded = '\r'; break;
                        case '/': decoded = '/'; break;
                        default: break;
                    }
                    if (decoded) {
                        if (into) into->push_back(decoded);
                        p_ += 2;
                        run = p_;
                        continue;
                    }
                }
                escape(into);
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
    // scan_string for a text known to be well-formed UTF-8 (where the processor has AVX2).
    void scan_known(std::string* out);
    // scan_string(nullptr), the strings of a known text passed over in blocks as far as they go.
    void skip_string() {
        if (utf8_) {
            const char* resume = p_;
            if (const char* past = detail::skip_plain(p_, end_, &resume)) {
                p_ = past;
                return;
            }
            p_ = resume;
        }
        scan_string(nullptr);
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
    bool utf8_;  // the whole text is known to be well-formed UTF-8
    std::string scratch_;
    std::string decoded_;
    Buffer room_;  // scan_known's decoded text
    std::vector<nlohmann::json> elements_;  // read_json: the elements of the arrays being read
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
// Strict parse into a generic value: same checks as the record readers; a repeated key keeps
// its last value. Numbers: non-negative integers unsigned, negative ones signed, others floating.
nlohmann::json parse(std::string_view text);

// For text already known to be valid JSON (read by `parse` before): the text of the last member
// `key` of its top-level object as written, or none; and the text without the white space
// between tokens. Both keep what a generic value would lose, such as the order of keys.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key);
std::string compact_text(std::string_view text);

}  // namespace pellumbrax::json
