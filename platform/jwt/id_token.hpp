// Verification of a ChatGPT sign-in ID token, step by step in the order the sign-in relies on:
// the header first (so a token with a refused algorithm never costs a key-set download), then
// the key set, the signature and the registered claims, then subject, issue time, nonce and
// authorised party. Every refusal has its own message; the reason, where there is one, is the
// cause.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellumbrax::jwt {

struct IdTokenCheck {
    std::string issuer;                // the sign-in origin, the only accepted "iss"
    std::string client_id;             // the account the token was issued for
    std::optional<std::string> nonce;  // given at sign-in, absent at renewal
    std::uint64_t now = 0;             // seconds since the epoch
};

// Gives the key set's text; its errors (the HTTP client's) pass through unchanged.
using FetchKeySet = std::function<std::string()>;

// The verified claims. Claim types are checked as the kept identity reads them: "sub" a string,
// "iat" an unsigned integer, "nonce", "email", "name" and "azp" strings when present (null counts
// as absent), "aud" a string or a list of strings.
nlohmann::json verify_id_token(std::string_view token, const FetchKeySet& fetch_key_set, const IdTokenCheck& check);

}  // namespace pellumbrax::jwt
