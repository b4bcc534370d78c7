// Body keys: NH (the sum over pairs of 32-bit words of (m + k) * (m' + k') modulo 2^64) over each
// 1 KiB chunk, the last one padded with zeros to 32 bytes, under two independent secret keys;
// then for each key the chunks' values, as two 32-bit halves each, are the coefficients of a
// polynomial evaluated at a secret point modulo 2^61 - 1.
#include "core/model/body_key.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/crypto/crypto.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pellumbrax::model {

namespace {

constexpr size_t chunk_bytes = 1024;
constexpr size_t chunk_words = chunk_bytes / 4;
constexpr uint64_t prime = (uint64_t(1) << 61) - 1;

struct Secret {
    alignas(32) uint32_t nh[2][chunk_words];
    uint64_t point[2];
};

// Drawn on first use, under the one-time guard of a local static.
const Secret& secret() {
    static const Secret drawn = [] {
        Secret s;
        const std::string bytes = crypto::random_bytes(sizeof s.nh);
        std::memcpy(s.nh, bytes.data(), sizeof s.nh);
        for (uint64_t& p : s.point) p = crypto::random_below(prime);
        return s;
    }();
    return drawn;
}

__extension__ using Wide = unsigned __int128;

uint64_t mul_mod(uint64_t a, uint64_t b) {
    const Wide product = static_cast<Wide>(a) * b;
    uint64_t r = (static_cast<uint64_t>(product) & prime) + static_cast<uint64_t>(product >> 61);
    if (r >= prime) r -= prime;
    return r;
}

// h * point + coefficient, for h < prime and a coefficient below 2^32.
uint64_t horner(uint64_t h, uint64_t point, uint64_t coefficient) {
    uint64_t r = mul_mod(h, point) + coefficient;
    if (r >= prime) r -= prime;
    return r;
}

uint64_t polynomial_step(uint64_t h, uint64_t point, uint64_t nh) {
    return horner(horner(h, point, nh >> 32), point, nh & 0xFFFFFFFFu);
}

uint32_t word_at(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t nh_portable(const unsigned char* m, size_t n, const uint32_t* key) {
    uint64_t sum = 0;
    unsigned char block[32];
    for (size_t i = 0; i < n; i += 32) {
        const unsigned char* words = m + i;
        if (n - i < 32) {
            std::memset(block, 0, sizeof block);
            std::memcpy(block, m + i, n - i);
            words = block;
        }
        const uint32_t* k = key + i / 4;
        for (size_t w = 0; w < 8; w += 2)
            sum += uint64_t(uint32_t(word_at(words + 4 * w) + k[w])) * uint32_t(word_at(words + 4 * w + 4) + k[w + 1]);
    }
    return sum;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline void nh_block(__m256i words, const uint32_t* k0, const uint32_t* k1,
                                                     __m256i& sum0, __m256i& sum1) {
    const __m256i a = _mm256_add_epi32(words, _mm256_load_si256(reinterpret_cast<const __m256i*>(k0)));
    const __m256i b = _mm256_add_epi32(words, _mm256_load_si256(reinterpret_cast<const __m256i*>(k1)));
    sum0 = _mm256_add_epi64(sum0, _mm256_mul_epu32(a, _mm256_srli_epi64(a, 32)));
    sum1 = _mm256_add_epi64(sum1, _mm256_mul_epu32(b, _mm256_srli_epi64(b, 32)));
}

__attribute__((target("avx2"))) inline uint64_t lanes_sum(__m256i v) {
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) + static_cast<uint64_t>(_mm_extract_epi64(half, 1));
}

__attribute__((target("avx2"))) void nh_avx2(const unsigned char* m, size_t n, const Secret& s, uint64_t& nh0,
                                             uint64_t& nh1) {
    __m256i sum0 = _mm256_setzero_si256(), sum1 = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        nh_block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + i)), s.nh[0] + i / 4, s.nh[1] + i / 4, sum0,
                 sum1);
    if (i < n) {
        alignas(32) unsigned char block[32] = {};
        std::memcpy(block, m + i, n - i);
        nh_block(_mm256_load_si256(reinterpret_cast<const __m256i*>(block)), s.nh[0] + i / 4, s.nh[1] + i / 4, sum0,
                 sum1);
    }
    nh0 = lanes_sum(sum0);
    nh1 = lanes_sum(sum1);
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace

namespace detail {

BodyKey body_key_portable(std::string_view body) {
    const Secret& s = secret();
    const auto* m = reinterpret_cast<const unsigned char*>(body.data());
    BodyKey key{body.size(), 0, 0};
    for (size_t at = 0; at < body.size(); at += chunk_bytes) {
        const size_t n = std::min(chunk_bytes, body.size() - at);
        key.first = polynomial_step(key.first, s.point[0], nh_portable(m + at, n, s.nh[0]));
        key.second = polynomial_step(key.second, s.point[1], nh_portable(m + at, n, s.nh[1]));
    }
    return key;
}

bool body_key_avx2(std::string_view body, BodyKey& out) {
#if defined(__x86_64__)
    if (!has_avx2()) return false;
    const Secret& s = secret();
    const auto* m = reinterpret_cast<const unsigned char*>(body.data());
    BodyKey key{body.size(), 0, 0};
    for (size_t at = 0; at < body.size(); at += chunk_bytes) {
        uint64_t nh0 = 0, nh1 = 0;
        nh_avx2(m + at, std::min(chunk_bytes, body.size() - at), s, nh0, nh1);
        key.first = polynomial_step(key.first, s.point[0], nh0);
        key.second = polynomial_step(key.second, s.point[1], nh1);
    }
    out = key;
    return true;
#else
    (void)body;
    (void)out;
    return false;
#endif
}

}  // namespace detail

BodyKey body_key(std::string_view body) {
    BodyKey key;
    if (detail::body_key_avx2(body, key)) return key;
    return detail::body_key_portable(body);
}

}  // namespace pellumbrax::model
