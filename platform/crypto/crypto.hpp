// SHA-256, Base64 (standard and URL-safe without padding), random bytes and UUIDs (v4, reading
// the text forms), on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellumbrax::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

// Incremental SHA-256 for data fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& update(std::string_view bytes);
    Sha256Digest finish();
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal, 64 characters.
std::string sha256_hex(std::string_view bytes);
std::string hex(std::string_view bytes);

std::string base64(std::string_view bytes);
std::string base64url_nopad(std::string_view bytes);
// Strict decoders: nullopt on any character outside the alphabet or a malformed length.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_nopad_decode(std::string_view text);

// Cryptographically strong random bytes; throws Error when the generator fails.
std::string random_bytes(size_t count);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string uuid_v4();
// A UUID in any of its standard text forms (32 bare hexadecimal digits, hyphenated 8-4-4-4-12, in
// braces, or "urn:uuid:" and the hyphenated form; either letter case) as its hyphenated lower-case
// form. Throws Error with the reason for any other text.
std::string uuid_canonical(std::string_view text);
// Uniform in [0, bound), bound > 0.
uint64_t random_below(uint64_t bound);

}  // namespace pellumbrax::crypto
