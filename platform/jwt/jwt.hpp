// JSON Web Tokens in compact form, signed with RS256 or ES256, checked against keys taken from a
// JSON Web Key set. Nothing here fetches anything: the caller brings the key set's text.
//
//   Header h = decode_header(token);
//   KeySet keys = KeySet::parse(jwks_text);
//   VerifyingKey key = VerifyingKey::from_jwk(*keys.find(*h.kid, h.alg), h.alg);
//   nlohmann::json claims = verify(token, key, Validation{issuer, audience, now});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"

namespace pellumbrax::jwt {

// The algorithms we verify; "none", the HMAC family and everything else are refused.
bool supported_algorithm(std::string_view alg);

struct Header {
    std::string alg;
    std::optional<std::string> kid;
    nlohmann::json value;  // the whole header object
};

// The header of a compact token. Throws Error when the token has fewer than two dots or the
// header is not Base64url-encoded JSON object with a string "alg".
Header decode_header(std::string_view token);

class KeySet {
public:
    // Throws Error when the text is not JSON or not an object whose "keys" is a list of objects.
    static KeySet parse(std::string_view text);

    // The key for a token: the first key with that "kid" whose type (and "alg", when the key
    // names one) fits the algorithm; failing that the first key with that "kid"; else null.
    const nlohmann::json* find(std::string_view kid, std::string_view alg) const;
    const std::vector<nlohmann::json>& keys() const { return keys_; }

private:
    std::vector<nlohmann::json> keys_;
};

// A public key ready to check signatures of one algorithm.
class VerifyingKey {
public:
    // RS256 needs "kty" "RSA" with "n" and "e" (a modulus of at least 2,048 bits); ES256 needs
    // "kty" "EC", "crv" "P-256", "x" and "y". A key that names another "alg", or a "use" other
    // than "sig", is refused. Throws Error saying what is wrong.
    static VerifyingKey from_jwk(const nlohmann::json& jwk, std::string_view alg);

    VerifyingKey(VerifyingKey&&) noexcept;
    VerifyingKey& operator=(VerifyingKey&&) noexcept;
    ~VerifyingKey();

    const std::string& algorithm() const { return alg_; }
    // True when `signature` (as carried in the token, not Base64url) signs `message`.
    bool verify(std::string_view message, std::string_view signature) const;

private:
    VerifyingKey() = default;
    struct Key;
    std::unique_ptr<Key> key_;
    std::string alg_;
};

struct Validation {
    std::string issuer;    // the only accepted "iss"
    std::string audience;  // "aud" must equal it, or contain it when "aud" is a list
    std::uint64_t now = 0; // seconds since the epoch
    std::uint64_t exp_leeway = 60;  // an "exp" this many seconds in the past still passes
    std::vector<std::string> required = {"sub", "iss", "aud", "exp", "iat"};
};

// Checks the token's signature with the key (the header must name the key's algorithm, no
// other is accepted), then the required claims, "exp", "iss" and "aud"; "nbf" is not looked at.
// Returns the claims. Throws Error whose message is the reason.
nlohmann::json verify(std::string_view token, const VerifyingKey& key, const Validation& validation);

}  // namespace pellumbrax::jwt
