// Compact JSON Web Tokens: decoding, RS256 and ES256 signature checks against a JSON Web Key set
// the caller brings, and the registered-claim checks.
#include "platform/jwt/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "platform/crypto/crypto.hpp"
#include "platform/json/read.hpp"

namespace pellumbrax::jwt {

using nlohmann::json;

bool supported_algorithm(std::string_view alg) { return alg == "RS256" || alg == "ES256"; }

namespace {

struct Segments {
    std::string_view header, payload, signature;
};

Segments split(std::string_view token) {
    std::size_t first = token.find('.');
    std::size_t last = token.rfind('.');
    if (first == std::string_view::npos || first == last) throw Error("the token is not in compact form");
    return {token.substr(0, first), token.substr(first + 1, last - first - 1), token.substr(last + 1)};
}

json decode_object(std::string_view segment, const char* what) {
    auto bytes = crypto::base64url_nopad_decode(segment);
    if (!bytes) throw Error(std::string("the token's ") + what + " is not Base64url");
    json value;
    try {
        value = pellumbrax::json::parse(*bytes);
    } catch (const pellumbrax::json::ReadError&) {
        throw Error(std::string("the token's ") + what + " is not JSON");
    }
    if (!value.is_object()) throw Error(std::string("the token's ") + what + " is not a JSON object");
    return value;
}

const std::string* string_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

bool key_fits(const json& jwk, std::string_view alg) {
    const std::string* kty = string_member(jwk, "kty");
    if (!kty) return false;
    if (alg == "RS256" && *kty != "RSA") return false;
    if (alg == "ES256" && *kty != "EC") return false;
    const std::string* key_alg = string_member(jwk, "alg");
    return !key_alg || *key_alg == alg;
}

std::string key_bytes(const json& jwk, const char* name) {
    const std::string* text = string_member(jwk, name);
    if (!text) throw Error(std::string("the key has no \"") + name + "\"");
    auto bytes = crypto::base64url_nopad_decode(*text);
    if (!bytes || bytes->empty()) throw Error(std::string("the key's \"") + name + "\" is not Base64url");
    return *bytes;
}

struct ParamBld {
    OSSL_PARAM_BLD* p = OSSL_PARAM_BLD_new();
    ~ParamBld() { OSSL_PARAM_BLD_free(p); }
};
struct Params {
    OSSL_PARAM* p = nullptr;
    ~Params() { OSSL_PARAM_free(p); }
};
struct PkeyCtx {
    EVP_PKEY_CTX* p = nullptr;
    ~PkeyCtx() { EVP_PKEY_CTX_free(p); }
};
struct Bignum {
    BIGNUM* p = nullptr;
    ~Bignum() { BN_free(p); }
};

EVP_PKEY* from_params(const char* type, OSSL_PARAM_BLD* bld) {
    Params params;
    params.p = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx;
    ctx.p = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (!params.p || !ctx.p || EVP_PKEY_fromdata_init(ctx.p) <= 0 ||
        EVP_PKEY_fromdata(ctx.p, &key, EVP_PKEY_PUBLIC_KEY, params.p) <= 0)
        throw Error("the key cannot be used");
    return key;
}

EVP_PKEY* rsa_key(const json& jwk) {
    std::string n = key_bytes(jwk, "n");
    std::string e = key_bytes(jwk, "e");
    Bignum bn_n, bn_e;
    bn_n.p = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    bn_e.p = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
    if (!bn_n.p || !bn_e.p) throw Error("the key cannot be used");
    // Shorter moduli are within reach of factoring; no signer of ID tokens uses them.
    if (BN_num_bits(bn_n.p) < 2048) throw Error("the RSA key is shorter than 2048 bits");
    ParamBld bld;
    if (!bld.p || !OSSL_PARAM_BLD_push_BN(bld.p, OSSL_PKEY_PARAM_RSA_N, bn_n.p) ||
        !OSSL_PARAM_BLD_push_BN(bld.p, OSSL_PKEY_PARAM_RSA_E, bn_e.p))
        throw Error("the key cannot be used");
    return from_params("RSA", bld.p);
}

EVP_PKEY* ec_key(const json& jwk) {
    const std::string* crv = string_member(jwk, "crv");
    if (!crv || *crv != "P-256") throw Error("the EC key is not on the curve P-256");
    std::string x = key_bytes(jwk, "x");
    std::string y = key_bytes(jwk, "y");
    if (x.size() != 32 || y.size() != 32) throw Error("the EC key's coordinates are not 32 bytes long");
    std::string point = "\x04" + x + y;
    ParamBld bld;
    if (!bld.p || !OSSL_PARAM_BLD_push_utf8_string(bld.p, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.p, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        throw Error("the key cannot be used");
    // Curve and lengths are right by now, so a refusal here means the point is not on the curve.
    EVP_PKEY* key = nullptr;
    try {
        key = from_params("EC", bld.p);
    } catch (const Error&) {
        throw Error("the EC key's point is not on the curve");
    }
    // Not every OpenSSL checks the point while importing it; the public-key check does.
    PkeyCtx check;
    check.p = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!check.p || EVP_PKEY_public_check(check.p) != 1) {
        EVP_PKEY_free(key);
        throw Error("the EC key's point is not on the curve");
    }
    return key;
}

// A JWS ES256 signature is R and S, 32 bytes each; OpenSSL checks the DER form.
std::optional<std::string> ecdsa_der(std::string_view raw) {
    if (raw.size() != 64) return std::nullopt;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (length <= 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

bool whole_seconds(const json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() < 0) return false;
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
    }
    return false;
}

}  // namespace

Header decode_header(std::string_view token) {
    Segments s = split(token);
    json value = decode_object(s.header, "header");
    const std::string* alg = string_member(value, "alg");
    if (!alg) throw Error("the token's header has no \"alg\"");
    Header header;
    header.alg = *alg;
    if (const std::string* kid = string_member(value, "kid")) header.kid = *kid;
    header.value = std::move(value);
    return header;
}

KeySet KeySet::parse(std::string_view text) {
    json value;
    try {
        value = pellumbrax::json::parse(text);
    } catch (const pellumbrax::json::ReadError&) {
        throw Error("the key set is not JSON");
    }
    auto keys = value.is_object() ? value.find("keys") : value.end();
    if (keys == value.end() || !keys->is_array()) throw Error("the key set has no \"keys\" list");
    KeySet set;
    for (const json& key : *keys) {
        if (!key.is_object()) throw Error("an entry of the key set is not an object");
        set.keys_.push_back(key);
    }
    return set;
}

const json* KeySet::find(std::string_view kid, std::string_view alg) const {
    const json* first = nullptr;
    for (const json& key : keys_) {
        const std::string* id = string_member(key, "kid");
        if (!id || *id != kid) continue;
        if (key_fits(key, alg)) return &key;
        if (!first) first = &key;
    }
    return first;
}

struct VerifyingKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;
VerifyingKey::~VerifyingKey() = default;

VerifyingKey VerifyingKey::from_jwk(const json& jwk, std::string_view alg) {
    if (!supported_algorithm(alg)) throw Error("the algorithm " + std::string(alg) + " is not supported");
    if (!jwk.is_object()) throw Error("the key is not an object");
    const std::string* kty = string_member(jwk, "kty");
    if (!kty) throw Error("the key has no \"kty\"");
    if (const std::string* use = string_member(jwk, "use"); use && *use != "sig")
        throw Error("the key is not meant for signatures");
    if (!key_fits(jwk, alg)) throw Error("the key of type " + *kty + " does not fit " + std::string(alg));
    VerifyingKey key;
    key.alg_ = std::string(alg);
    key.key_ = std::make_unique<Key>();
    key.key_->pkey = alg == "RS256" ? rsa_key(jwk) : ec_key(jwk);
    return key;
}

bool VerifyingKey::verify(std::string_view message, std::string_view signature) const {
    std::string der;
    if (alg_ == "ES256") {
        auto converted = ecdsa_der(signature);
        if (!converted) return false;
        der = std::move(*converted);
        signature = der;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

json verify(std::string_view token, const VerifyingKey& key, const Validation& validation) {
    Segments s = split(token);
    Header header = decode_header(token);
    if (header.alg != key.algorithm()) throw Error("the token's algorithm does not match the key");
    auto signature = crypto::base64url_nopad_decode(s.signature);
    if (!signature) throw Error("the token's signature is not Base64url");
    std::string_view signed_part = token.substr(0, s.header.size() + 1 + s.payload.size());
    if (!key.verify(signed_part, *signature)) throw Error("invalid signature");
    json claims = decode_object(s.payload, "payload");
    for (const std::string& name : validation.required)
        if (!claims.contains(name)) throw Error("missing required claim `" + name + "`");
    if (auto exp = claims.find("exp"); exp != claims.end()) {
        std::uint64_t when = 0;
        if (!whole_seconds(*exp, when)) throw Error("claim `exp` is not a number of seconds");
        std::uint64_t oldest = validation.now > validation.exp_leeway ? validation.now - validation.exp_leeway : 0;
        if (when < oldest) throw Error("the token has expired");
    }
    if (auto iss = claims.find("iss"); iss != claims.end()) {
        if (!iss->is_string() || *iss != validation.issuer) throw Error("invalid issuer");
    }
    if (auto aud = claims.find("aud"); aud != claims.end()) {
        bool found = false;
        if (aud->is_string()) {
            found = *aud == validation.audience;
        } else if (aud->is_array()) {
            for (const json& one : *aud) {
                if (!one.is_string()) throw Error("claim `aud` is not a list of strings");
                found = found || one == validation.audience;
            }
        } else {
            throw Error("claim `aud` is neither a string nor a list of strings");
        }
        if (!found) throw Error("invalid audience");
    }
    return claims;
}

}  // namespace pellumbrax::jwt
