// SHA-256, Base64 (standard and URL-safe without padding), random bytes and UUID v4, each a thin
// call into OpenSSL.
#include "platform/crypto/crypto.hpp"

#include <cctype>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/error/error.hpp"

namespace pellumbrax::crypto {

namespace {

// Fetched once: OpenSSL 3 looks the algorithm up again on every call when given EVP_sha256(),
// which costs more than hashing a short line.
const EVP_MD* sha256_method() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw Bug("SHA-256 is unavailable");
    return md;
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256_method(), nullptr) != 1)
        throw Bug("SHA-256 is unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

Sha256& Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
    return *this;
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
    EVP_DigestInit_ex(state_->ctx, sha256_method(), nullptr);
    return out;
}

std::string Sha256::finish_hex() {
    const auto d = finish();
    return hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

Sha256Digest sha256(std::string_view bytes) {
    // One context per thread, reused: creating a context per digest dominates short inputs.
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
    Sha256Digest out{};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_method(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
        throw Bug("SHA-256 is unavailable");
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    const auto d = sha256(bytes);
    return hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    return out;
}

namespace {

constexpr char standard_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                           uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet, bool padded) {
    int8_t value[256];
    for (auto& v : value) v = -1;
    for (int i = 0; i < 64; ++i) value[uint8_t(alphabet[i])] = int8_t(i);
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        size_t pads = 0;
        while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
        text.remove_suffix(pads);
    }
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int8_t v = value[uint8_t(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, otherwise two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64(std::string_view bytes) { return encode(bytes, standard_alphabet, true); }
std::string base64url_nopad(std::string_view bytes) { return encode(bytes, url_alphabet, false); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, standard_alphabet, true); }
std::optional<std::string> base64url_nopad_decode(std::string_view text) {
    return decode(text, url_alphabet, false);
}

std::string random_bytes(size_t count) {
    std::string out(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1)
        throw Error("the random number generator failed");
    return out;
}

std::string uuid_v4() {
    std::string b = random_bytes(16);
    b[6] = char((uint8_t(b[6]) & 0x0F) | 0x40);
    b[8] = char((uint8_t(b[8]) & 0x3F) | 0x80);
    const std::string h = hex(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

std::string uuid_canonical(std::string_view text) {
    std::string_view digits = text;
    bool hyphens = true;
    const auto starts_urn = [&] {
        constexpr std::string_view urn = "urn:uuid:";
        if (text.size() < urn.size()) return false;
        for (size_t i = 0; i < urn.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != urn[i]) return false;
        return true;
    };
    if (text.size() == 32) {
        hyphens = false;
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        digits = text.substr(1, 36);
    } else if (text.size() == 45 && starts_urn()) {
        digits = text.substr(9);
    } else if (text.size() != 36) {
        throw Error("invalid length: expected 32 hexadecimal digits, or 36 characters with hyphens, 38 in braces or "
                    "45 as a URN, found " + std::to_string(text.size()));
    }
    const size_t offset = static_cast<size_t>(digits.data() - text.data());
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        const bool hyphen_place = hyphens && (i == 8 || i == 13 || i == 18 || i == 23);
        if (hyphen_place) {
            if (c != '-') throw Error("invalid group: expected `-` at character " + std::to_string(offset + i + 1) +
                                      ", groups of 8-4-4-4-12 hexadecimal digits");
            out += '-';
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            throw Error("invalid character: expected a hexadecimal digit at character " + std::to_string(offset + i + 1));
        }
    }
    if (!hyphens) out = out.substr(0, 8) + "-" + out.substr(8, 4) + "-" + out.substr(12, 4) + "-" +
                        out.substr(16, 4) + "-" + out.substr(20);
    return out;
}

uint64_t random_below(uint64_t bound) {
    if (bound == 0) throw Bug("random_below(0)");
    // Rejection sampling keeps the result uniform.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        const std::string b = random_bytes(8);
        uint64_t v = 0;
        for (const char c : b) v = (v << 8) | uint8_t(c);
        if (v < limit) return v % bound;
    }
}

}  // namespace pellumbrax::crypto
