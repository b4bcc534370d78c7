#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/jwt/id_token.hpp"
#include "platform/jwt/jwt.hpp"
#include "testing/deep_json.hpp"

namespace pellumbrax::jwt {
namespace {

using nlohmann::json;

const std::string issuer = "https://auth.example.test";
const std::string client = "client-1";
constexpr std::uint64_t now = 1'700'000'000;

std::string b64(std::string_view bytes) { return crypto::base64url_nopad(bytes); }

std::string bn_bytes(EVP_PKEY* key, const char* name, int pad = 0) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    std::string out(pad ? pad : BN_num_bytes(bn), '\0');
    if (pad)
        BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), pad);
    else
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

// A signing key made for the test, with its public JWK.
struct TestKey {
    EVP_PKEY* pkey = nullptr;
    std::string alg;
    json jwk;

    TestKey(const std::string& a, const std::string& kid) : alg(a) {
        if (alg == "RS256") {
            pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
            jwk = {{"kty", "RSA"}, {"kid", kid}, {"alg", "RS256"}, {"use", "sig"},
                   {"n", b64(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_N))}, {"e", b64(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_E))}};
        } else {
            pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
            jwk = {{"kty", "EC"}, {"kid", kid}, {"crv", "P-256"},
                   {"x", b64(bn_bytes(pkey, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
                   {"y", b64(bn_bytes(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
        }
    }
    ~TestKey() { EVP_PKEY_free(pkey); }

    std::string sign(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
        size_t length = 0;
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        std::string sig(length, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        sig.resize(length);
        if (alg == "RS256") return sig;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
        ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        std::string raw(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), reinterpret_cast<unsigned char*>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
        ECDSA_SIG_free(ecdsa);
        return raw;
    }

    std::string token(const json& claims, json header = nullptr) const {
        if (header.is_null()) header = {{"alg", alg}, {"kid", jwk["kid"]}, {"typ", "JWT"}};
        std::string input = b64(header.dump()) + "." + b64(claims.dump());
        return input + "." + b64(sign(input));
    }
};

json good_claims() {
    return {{"sub", "user-1"}, {"iss", issuer}, {"aud", client}, {"exp", now + 3600}, {"iat", now - 10},
            {"nonce", "n-1"}, {"email", "a@example.test"}};
}

class IdToken : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rsa = new TestKey("RS256", "rsa-1");
        ec = new TestKey("ES256", "ec-1");
        other = new TestKey("RS256", "rsa-1");  // same kid, different key: a forged signature
    }
    static void TearDownTestSuite() {
        delete rsa;
        delete ec;
        delete other;
    }

    std::string key_set() const { return json{{"keys", {ec->jwk, rsa->jwk}}}.dump(); }

    // The error chain of verifying, or "ok"; counts the key-set downloads.
    std::string outcome(const std::string& token, std::optional<std::string> nonce = "n-1",
                        std::function<std::string()> fetch = nullptr) {
        if (!fetch) fetch = [this] { return key_set(); };
        try {
            verify_id_token(token, [&] { ++fetches; return fetch(); }, IdTokenCheck{issuer, client, nonce, now});
            return "ok";
        } catch (const std::exception& e) {
            return error_chain(e);
        }
    }

    int fetches = 0;
    static TestKey* rsa;
    static TestKey* ec;
    static TestKey* other;
};
TestKey* IdToken::rsa = nullptr;
TestKey* IdToken::ec = nullptr;
TestKey* IdToken::other = nullptr;

TEST_F(IdToken, AcceptsBothAlgorithmsAndReturnsTheClaims) {
    for (TestKey* key : {rsa, ec}) {
        json claims = verify_id_token(key->token(good_claims()), [this] { return key_set(); },
                                      IdTokenCheck{issuer, client, "n-1", now});
        EXPECT_EQ(claims, good_claims()) << key->alg;
    }
}

TEST_F(IdToken, ClaimChecks) {
    const std::string bad = "Подпись или срок ID-токена ChatGPT не прошли проверку";
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"expired 59 s ago", [](json& c) { c["exp"] = now - 59; }, "ok"},
        {"expired 60 s ago", [](json& c) { c["exp"] = now - 60; }, "ok"},
        {"expired 61 s ago", [](json& c) { c["exp"] = now - 61; }, bad + ": the token has expired"},
        {"no exp", [](json& c) { c.erase("exp"); }, bad + ": missing required claim `exp`"},
        {"no sub", [](json& c) { c.erase("sub"); }, bad + ": missing required claim `sub`"},
        {"no iat", [](json& c) { c.erase("iat"); }, bad + ": missing required claim `iat`"},
        {"no aud", [](json& c) { c.erase("aud"); }, bad + ": missing required claim `aud`"},
        {"other issuer", [](json& c) { c["iss"] = "https://evil.test"; }, bad + ": invalid issuer"},
        {"issuer with slash", [](json& c) { c["iss"] = issuer + "/"; }, bad + ": invalid issuer"},
        {"other audience", [](json& c) { c["aud"] = "client-2"; }, bad + ": invalid audience"},
        {"audience list without us", [](json& c) { c["aud"] = {"x", "y"}; }, bad + ": invalid audience"},
        {"audience of wrong type", [](json& c) { c["aud"] = 5; }, bad + ": claim `aud` is neither a string nor a list of strings"},
        {"sub not a string", [](json& c) { c["sub"] = 5; }, bad + ": claim `sub` is not a string"},
        {"iat fraction", [](json& c) { c["iat"] = 1.5; }, bad + ": claim `iat` is not an unsigned integer"},
        {"email not a string", [](json& c) { c["email"] = true; }, bad + ": claim `email` is not a string"},
        {"nbf in the future is not checked", [](json& c) { c["nbf"] = now + 1000; }, "ok"},
        {"empty sub", [](json& c) { c["sub"] = ""; }, "В ID-токене нет субъекта"},
        {"iat 5 s ahead", [](json& c) { c["iat"] = now + 5; }, "ok"},
        {"iat 6 s ahead", [](json& c) { c["iat"] = now + 6; }, "ID-токен ChatGPT выпущен в будущем"},
        {"no nonce", [](json& c) { c.erase("nonce"); }, "Проверка одноразового кода входа не прошла"},
        {"other nonce", [](json& c) { c["nonce"] = "n-2"; }, "Проверка одноразового кода входа не прошла"},
        {"null nonce", [](json& c) { c["nonce"] = nullptr; }, "Проверка одноразового кода входа не прошла"},
        {"azp of another client", [](json& c) { c["azp"] = "client-2"; }, "ID-токен выпущен для другого клиента"},
        {"two audiences with azp", [](json& c) { c["aud"] = {client, "z"}; c["azp"] = client; }, "ok"},
        {"two audiences without azp", [](json& c) { c["aud"] = {client, "z"}; }, "Не удалось подтвердить получателя ID-токена"},
        {"one audience in a list", [](json& c) { c["aud"] = {client}; }, "ok"},
    };
    for (const Case& c : cases) {
        json claims = good_claims();
        c.change(claims);
        EXPECT_EQ(outcome(rsa->token(claims)), c.expected) << c.what;
        EXPECT_EQ(outcome(ec->token(claims)), c.expected) << c.what;
    }
    // At renewal no nonce is expected, so tokens without one or with another pass.
    json without = good_claims();
    without.erase("nonce");
    EXPECT_EQ(outcome(rsa->token(without), std::nullopt), "ok");
    json other_nonce = good_claims();
    other_nonce["nonce"] = "n-2";
    EXPECT_EQ(outcome(rsa->token(other_nonce), std::nullopt), "ok");
}

TEST_F(IdToken, HeaderKeysAndSignatures) {
    const std::string bad = "Подпись или срок ID-токена ChatGPT не прошли проверку";
    const std::string good = rsa->token(good_claims());
    const std::string dot = good.substr(good.find('.'));
    // Malformed tokens and refused algorithms fail before any key set is fetched.
    struct Case {
        std::string token;
        std::string expected;
    };
    const Case early[] = {
        {"abc", "Некорректный ID-токен ChatGPT: the token is not in compact form"},
        {"abc.def", "Некорректный ID-токен ChatGPT: the token is not in compact form"},
        {"!!!.e30.", "Некорректный ID-токен ChatGPT: the token's header is not Base64url"},
        {b64("not json") + ".e30.", "Некорректный ID-токен ChatGPT: the token's header is not JSON"},
        {b64("[1]") + ".e30.", "Некорректный ID-токен ChatGPT: the token's header is not a JSON object"},
        {b64(testing::nested_arrays(129)) + ".e30.", "Некорректный ID-токен ChatGPT: the token's header is not JSON"},
        {b64(testing::nested_arrays(1'000'000)) + ".e30.",
         "Некорректный ID-токен ChatGPT: the token's header is not JSON"},
        {b64(R"({"kid":"rsa-1"})") + ".e30.", "Некорректный ID-токен ChatGPT: the token's header has no \"alg\""},
        {b64(R"({"alg":"none","kid":"rsa-1"})") + "." + b64(good_claims().dump()) + ".",
         "Неподдерживаемая подпись ID-токена ChatGPT"},
        {b64(R"({"alg":"HS256","kid":"rsa-1"})") + dot, "Неподдерживаемая подпись ID-токена ChatGPT"},
        {b64(R"({"alg":"RS256"})") + dot, "В ID-токене нет идентификатора ключа"},
    };
    for (const Case& c : early) {
        fetches = 0;
        EXPECT_EQ(outcome(c.token), c.expected) << c.token;
        EXPECT_EQ(fetches, 0) << c.token;
    }

    json claims = good_claims();
    const Case late[] = {
        {rsa->token(claims, {{"alg", "RS256"}, {"kid", "nope"}}), "OpenAI не предоставил ключ подписи ID-токена"},
        // Signed by another key under the same kid.
        {other->token(claims), bad + ": invalid signature"},
        // A payload changed after signing.
        {good.substr(0, good.find('.') + 1) + b64(json{{"sub", "admin"}}.dump()) + good.substr(good.rfind('.')),
         bad + ": invalid signature"},
        {good.substr(0, good.rfind('.') + 1) + "%%", bad + ": the token's signature is not Base64url"},
        {good.substr(0, good.rfind('.') + 1), bad + ": invalid signature"},
        // An RSA key's kid in an ES256 header: the key does not fit the algorithm.
        {ec->token(claims, {{"alg", "ES256"}, {"kid", "rsa-1"}}), "the key of type RSA does not fit ES256"},
    };
    for (const Case& c : late) EXPECT_EQ(outcome(c.token), c.expected) << c.token;

    EXPECT_EQ(outcome(good, "n-1", [] { return std::string("<html>"); }),
              "Не удалось получить ключи OpenAI: the key set is not JSON");
    for (std::size_t levels : testing::too_deep_levels)
        EXPECT_EQ(outcome(good, "n-1", [&] { return testing::with_nested(R"({"keys":)", levels, "}"); }),
                  "Не удалось получить ключи OpenAI: the key set is not JSON")
            << levels;
    // The same check goes on serving: a good key set after the hostile ones.
    EXPECT_EQ(outcome(good), "ok");
    EXPECT_EQ(outcome(good, "n-1", [] { return std::string(R"({"keys":{}})"); }),
              "Не удалось получить ключи OpenAI: the key set has no \"keys\" list");
    EXPECT_EQ(outcome(good, "n-1", []() -> std::string { throw Error("503 Service Unavailable"); }),
              "503 Service Unavailable");
}

TEST(Jwk, RefusesKeysThatCannotBeUsed) {
    TestKey rsa("RS256", "k");
    TestKey ec("ES256", "k");
    struct Case {
        json jwk;
        const char* alg;
        std::string expected;
    };
    json short_rsa = {{"kty", "RSA"}, {"n", b64(std::string(128, '\xC1'))}, {"e", "AQAB"}};
    json off_curve = ec.jwk;
    off_curve["y"] = b64(std::string(32, '\x01'));
    json wrong_use = rsa.jwk;
    wrong_use["use"] = "enc";
    json wrong_alg = rsa.jwk;
    wrong_alg["alg"] = "RS512";
    json other_curve = ec.jwk;
    other_curve["crv"] = "P-384";
    json no_n = rsa.jwk;
    no_n.erase("n");
    const Case cases[] = {
        {short_rsa, "RS256", "the RSA key is shorter than 2048 bits"},
        {off_curve, "ES256", "the EC key's point is not on the curve"},
        {wrong_use, "RS256", "the key is not meant for signatures"},
        {wrong_alg, "RS256", "the key of type RSA does not fit RS256"},
        {other_curve, "ES256", "the EC key is not on the curve P-256"},
        {no_n, "RS256", "the key has no \"n\""},
        {json{{"n", "x"}}, "RS256", "the key has no \"kty\""},
        {rsa.jwk, "HS256", "the algorithm HS256 is not supported"},
    };
    for (const Case& c : cases) {
        try {
            VerifyingKey::from_jwk(c.jwk, c.alg);
            ADD_FAILURE() << c.expected;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    }
    // A key set with two keys of one kid gives the one that fits the algorithm.
    KeySet set = KeySet::parse(json{{"keys", {rsa.jwk, ec.jwk}}}.dump());
    EXPECT_EQ((*set.find("k", "ES256"))["kty"], "EC");
    EXPECT_EQ((*set.find("k", "RS256"))["kty"], "RSA");
    EXPECT_EQ(set.find("x", "RS256"), nullptr);
}

}  // namespace
}  // namespace pellumbrax::jwt
