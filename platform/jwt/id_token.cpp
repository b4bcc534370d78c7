// Verification of a ChatGPT sign-in ID token, header first, then key set, signature and claims,
// each refusal with its own message.
#include "platform/jwt/id_token.hpp"

#include "platform/error/error.hpp"
#include "platform/jwt/jwt.hpp"

namespace pellumbrax::jwt {

using nlohmann::json;

namespace {

// The claim types the kept identity reads; a mismatch is a reason for the signature-or-expiry
// refusal like any other claim fault.
void check_identity_types(const json& claims) {
    if (!claims["sub"].is_string()) throw Error("claim `sub` is not a string");
    if (!claims["iat"].is_number_unsigned() && !(claims["iat"].is_number_integer() && claims["iat"].get<std::int64_t>() >= 0))
        throw Error("claim `iat` is not an unsigned integer");
    for (const char* name : {"nonce", "email", "name", "azp"}) {
        auto it = claims.find(name);
        if (it != claims.end() && !it->is_null() && !it->is_string())
            throw Error(std::string("claim `") + name + "` is not a string");
    }
}

const std::string* optional_string(const json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

json verify_id_token(std::string_view token, const FetchKeySet& fetch_key_set, const IdTokenCheck& check) {
    Header header;
    try {
        header = decode_header(token);
    } catch (const Error&) {
        rethrow_with("Некорректный ID-токен ChatGPT");
    }
    if (!supported_algorithm(header.alg)) throw Error("Неподдерживаемая подпись ID-токена ChatGPT");
    if (!header.kid) throw Error("В ID-токене нет идентификатора ключа");

    std::string text = fetch_key_set();
    KeySet keys;
    try {
        keys = KeySet::parse(text);
    } catch (const Error&) {
        rethrow_with("Не удалось получить ключи OpenAI");
    }
    const json* jwk = keys.find(*header.kid, header.alg);
    if (!jwk) throw Error("OpenAI не предоставил ключ подписи ID-токена");
    VerifyingKey key = VerifyingKey::from_jwk(*jwk, header.alg);

    json claims;
    try {
        claims = verify(token, key, Validation{check.issuer, check.client_id, check.now});
        check_identity_types(claims);
    } catch (const Error&) {
        rethrow_with("Подпись или срок ID-токена ChatGPT не прошли проверку");
    }

    if (claims["sub"].get<std::string>().empty()) throw Error("В ID-токене нет субъекта");
    std::uint64_t issued = claims["iat"].is_number_unsigned() ? claims["iat"].get<std::uint64_t>()
                                                               : static_cast<std::uint64_t>(claims["iat"].get<std::int64_t>());
    std::uint64_t latest = check.now > UINT64_MAX - 5 ? UINT64_MAX : check.now + 5;
    if (issued > latest) throw Error("ID-токен ChatGPT выпущен в будущем");
    if (check.nonce) {
        const std::string* nonce = optional_string(claims, "nonce");
        if (!nonce || *nonce != *check.nonce) throw Error("Проверка одноразового кода входа не прошла");
    }
    const std::string* azp = optional_string(claims, "azp");
    if (azp && *azp != check.client_id) throw Error("ID-токен выпущен для другого клиента");
    const json& aud = claims["aud"];
    if (aud.is_array() && aud.size() > 1 && !azp) throw Error("Не удалось подтвердить получателя ID-токена");
    return claims;
}

}  // namespace pellumbrax::jwt
