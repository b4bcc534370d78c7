// Writing JSON text: the one escaping (only '"', '\\' and control characters), the text Writer
// (compact or pretty) and the ValueWriter that builds a generic value with the same calls.
//
// Generic values are written with dump / dump_pretty, keys in the value's (byte-wise) order;
// records are written through the codecs of record.hpp (to_text, to_pretty_text, to_value).
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/buffer.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace pellumbrax::json {

namespace detail {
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
namespace detail {
// The subtype that marks a binary value as JSON text already written.
inline constexpr std::uint64_t written_subtype = 0x4A534F4E;  // "JSON"
// The same for text that is also known to be exactly what dump writes for its value.
inline constexpr std::uint64_t dump_written_subtype = 0x4A534F44;  // "JSOD"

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
#define PB_JSON_ESCAPE_ROUNDS(LOAD_MASKS, COPY_REST, DENSE)                                   \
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
            const bool rare = controls && rare_controls(p, controls);                         \
            DENSE                                                                             \
            if (rare) {                                                                       \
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
    PB_JSON_ESCAPE_ROUNDS(PB_JSON_SSE2_MASKS, PB_JSON_SSE2_COPY, )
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

// For each pattern of escaped bytes among eight, where each output byte comes from: 0x80 (a
// zero, to become the backslash) before each escaped byte; beyond the output, zeros too.
inline constexpr std::array<std::array<unsigned char, 16>, 256> spread = [] {
    std::array<std::array<unsigned char, 16>, 256> t{};
    for (int m = 0; m < 256; ++m) {
        int j = 0;
        for (int i = 0; i < 8; ++i) {
            if (m >> i & 1) t[m][j++] = 0x80;
            t[m][j++] = static_cast<unsigned char>(i);
        }
        while (j < 16) t[m][j++] = 0x80;
    }
    return t;
}();

// A block where escapes come every few bytes (JSON text written as a string) and all are two
// bytes long: eight bytes at a time are spread out by a shuffle, the backslashes put into the
// gaps and \n \t \r given their letters, instead of copying the rest of the block per escape.
// The block holds no zero byte, so the gaps are the zeros the shuffle leaves. Writes below
// o + 128; returns the end of what it wrote.
__attribute__((target("avx2"))) inline char* escape_dense_block(char* o, const char* p, uint64_t mask) {
    const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 't', 'n', 0, 0, 'r', 0, 0);
    for (int g = 0; g < 64; g += 8) {
        const unsigned m = static_cast<unsigned>(mask >> g) & 0xFF;
        const __m128i in = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + g));
        __m128i v = _mm_shuffle_epi8(in, _mm_loadu_si128(reinterpret_cast<const __m128i*>(spread[m].data())));
        const __m128i gap = _mm_cmpeq_epi8(v, _mm_setzero_si128());
        const __m128i control = _mm_andnot_si128(gap, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
        v = _mm_blendv_epi8(v, _mm_shuffle_epi8(letters, v), control);
        v = _mm_blendv_epi8(v, _mm_set1_epi8('\\'), gap);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        o += 8 + __builtin_popcount(m);
    }
    return o;
}
#define PB_JSON_AVX2_DENSE                                      \
    if (!rare && __builtin_popcountll(mask) >= dense_escapes) { \
        d = escape_dense_block(d, p, mask);                     \
        p += block;                                             \
        continue;                                               \
    }

// Escapes in a 64-byte block from which the dense way is quicker.
inline constexpr int dense_escapes = 8;

// The same rounds with 32-byte registers, chosen at run time where the processor has them.
template <class Out>
__attribute__((target("avx2"))) const char* escape_rounds_avx2(Out& out, const char* p, const char* end) {
    PB_JSON_ESCAPE_ROUNDS(PB_JSON_AVX2_MASKS, PB_JSON_AVX2_COPY, PB_JSON_AVX2_DENSE)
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
#undef PB_JSON_AVX2_DENSE
#endif
}  // namespace detail

namespace detail {
// The room the thread keeps for StringOutput, emptied, or null while a text is being written
// into it; given back once the text is copied out.
Buffer* take_string_room();
void give_string_room(Buffer* room);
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
// StringOutput is gone. The text is written into room the thread keeps from one text to the next
// (growing it clears nothing) and copied over once, at its size.
class StringOutput {
public:
    explicit StringOutput(std::string& s) : s_(s), room_(detail::take_string_room()) {
        if (!room_) room_ = &own_;  // a text written while another is: room of its own
    }
    ~StringOutput() {
        s_.append(room_->data(), room_->size());
        if (room_ != &own_) detail::give_string_room(room_);
    }
    StringOutput(const StringOutput&) = delete;
    StringOutput& operator=(const StringOutput&) = delete;

    void push_back(char c) { room_->push_back(c); }
    void append(const char* p, size_t n) { room_->append(p, n); }
    char* claim(size_t n) { return room_->claim(n); }
    void release(char* end) { room_->release(end); }

private:
    std::string& s_;
    Buffer* room_;
    Buffer own_;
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
// A generic value standing for compact JSON text this writer wrote before: the Writer copies
// the text as it is, so that a value already written is not written again. Only for values on
// their way out; nothing but the Writer reads it.
nlohmann::json written(std::string_view compact_text);
// The same for text known to be exactly what dump writes for its value (is_dump_text).
nlohmann::json dump_written(std::string_view dump_text);
inline bool is_written(const nlohmann::json& v) {
    return v.is_binary() && v.get_binary().has_subtype() &&
           (v.get_binary().subtype() == detail::written_subtype || v.get_binary().subtype() == detail::dump_written_subtype);
}
inline bool is_dump_written(const nlohmann::json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == detail::dump_written_subtype;
}
// The value with every written text in it read back into a generic value (a copy).
nlohmann::json without_written(const nlohmann::json& value);

// Generic values written with the same escaping, keys in the value's (byte-wise) order.
std::string dump(const nlohmann::json& value);
// The same text appended to out, which may bring room from an earlier use.
void dump_to(std::string& out, const nlohmann::json& value);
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
            if (is_written(v)) {
                const auto& text = v.get_binary();
                out_.append(reinterpret_cast<const char*>(text.data()), text.size());
                return;
            }
            array_begin();
            for (auto b : v.get_binary()) {
                element();
                unsigned_integer(b);
            }
            return array_end();
    }
}

}  // namespace pellumbrax::json
