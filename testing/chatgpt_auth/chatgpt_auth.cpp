// The ChatGPT sign-in service's stand-in (see chatgpt_auth.hpp).
#include "testing/chatgpt_auth/chatgpt_auth.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/crypto/crypto.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::testing {

namespace {

using nlohmann::json;

constexpr const char* plan_scope = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
constexpr const char* plain_scope = "openid profile email offline_access";

std::string big_endian(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        throw std::runtime_error("the stand-in's key has no " + std::string(name));
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

std::uint64_t seconds_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::map<std::string, std::string> as_map(const url::Pairs& pairs) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : pairs) out.emplace(k, v);
    return out;
}

void reply_json(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

}  // namespace

struct ChatGptAuth::Key {
    EVP_PKEY* pkey = nullptr;
    json jwk;
    ~Key() { EVP_PKEY_free(pkey); }
};

ChatGptAuth::ChatGptAuth(std::string api_base) : key_(std::make_unique<Key>()), api_base_(std::move(api_base)) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    if (!key_->pkey) throw std::runtime_error("the stand-in could not make its signing key");
    key_->jwk = {{"kty", "RSA"},
                 {"kid", "pb-key-1"},
                 {"alg", "RS256"},
                 {"use", "sig"},
                 {"n", crypto::base64url_nopad(big_endian(key_->pkey, OSSL_PKEY_PARAM_RSA_N))},
                 {"e", crypto::base64url_nopad(big_endian(key_->pkey, OSSL_PKEY_PARAM_RSA_E))}};
    server_.handle_all(
        [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); });
    server_.start();
}

ChatGptAuth::~ChatGptAuth() = default;

void ChatGptAuth::sign_in_as(User user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
}
void ChatGptAuth::deny() {
    std::lock_guard lock(mutex_);
    deny_ = true;
}
void ChatGptAuth::omit_client_id(bool omit) {
    std::lock_guard lock(mutex_);
    omit_client_id_ = omit;
}
void ChatGptAuth::refuse_refresh(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_refresh_ = refuse;
}
void ChatGptAuth::renewal_reply(RenewalReply reply) {
    std::lock_guard lock(mutex_);
    renewal_ = reply;
}
void ChatGptAuth::expires_in(std::uint64_t seconds) {
    std::lock_guard lock(mutex_);
    expires_in_ = seconds;
}
void ChatGptAuth::revocation_statuses(std::vector<int> statuses) {
    std::lock_guard lock(mutex_);
    revocation_statuses_ = std::move(statuses);
}
void ChatGptAuth::revocation_endpoint(std::string url) {
    std::lock_guard lock(mutex_);
    revocation_endpoint_ = std::move(url);
}

json ChatGptAuth::key_set() const { return {{"keys", json::array({key_->jwk})}}; }

std::string ChatGptAuth::sign(const json& claims) const {
    const json header = {{"alg", "RS256"}, {"kid", key_->jwk["kid"]}, {"typ", "JWT"}};
    const std::string input = crypto::base64url_nopad(header.dump()) + "." + crypto::base64url_nopad(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    std::string signature;
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, bytes, input.size()) == 1) {
        signature.resize(length);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, input.size()) != 1)
            signature.clear();
        signature.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    if (signature.empty()) throw std::runtime_error("the stand-in could not sign a token");
    return input + "." + crypto::base64url_nopad(signature);
}

std::vector<ChatGptAuth::Seen> ChatGptAuth::requests() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<ChatGptAuth::Seen> ChatGptAuth::requests(const std::string& path) {
    std::vector<Seen> out;
    for (Seen& seen : requests())
        if (seen.path == path) out.push_back(std::move(seen));
    return out;
}

json ChatGptAuth::log() {
    json out = json::array();
    for (const Seen& seen : requests()) {
        json pairs = json::array();
        for (const auto& [k, v] : seen.pairs) pairs.push_back({k, v});
        out.push_back({{"method", seen.method}, {"path", seen.path}, {"pairs", pairs}});
    }
    return out;
}

void ChatGptAuth::handle(const httplib::Request& request, httplib::Response& response) {
    Seen seen{request.method, request.path, {}, std::chrono::steady_clock::now()};
    const std::size_t mark = request.target.find('?');
    if (request.method == "GET" && mark != std::string::npos)
        seen.pairs = url::form_decode(request.target.substr(mark + 1));
    if (request.method == "POST") seen.pairs = url::form_decode(request.body);
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
    }
    if (request.path == "/__fake/requests") return reply_json(response, 200, log());
    if (request.method == "GET" && request.path == "/api/accounts/authorize")
        return authorize(as_map(seen.pairs), response);
    if (request.method == "POST" && request.path == "/api/accounts/oauth/token")
        return token(as_map(seen.pairs), response);
    if (request.method == "GET" && request.path == "/.well-known/jwks.json")
        return reply_json(response, 200, key_set());
    if (request.method == "GET" && request.path == "/.well-known/openid-configuration") {
        std::lock_guard lock(mutex_);
        return reply_json(
            response, 200,
            {{"issuer", origin()}, {"revocation_endpoint", revocation_endpoint_.value_or(origin() + "/oauth/revoke")}});
    }
    if (request.method == "POST" && request.path == "/oauth/revoke") {
        int status = 200;
        {
            std::lock_guard lock(mutex_);
            if (!revocation_statuses_.empty()) {
                status = revocation_statuses_.front();
                if (revocation_statuses_.size() > 1) revocation_statuses_.erase(revocation_statuses_.begin());
            }
        }
        return reply_json(response, status, json::object());
    }
    reply_json(response, 404, {{"error", "not_found"}});
}

void ChatGptAuth::authorize(const std::map<std::string, std::string>& q, httplib::Response& response) {
    for (const char* key : {"client_id", "ext_agent_host_id", "response_type", "redirect_uri", "scope", "resource",
                            "state", "nonce", "code_challenge", "code_challenge_method"})
        if (!q.count(key)) return reply_json(response, 400, {{"error", "invalid_request"}, {"missing", key}});
    const std::string& redirect = q.at("redirect_uri");
    if (q.at("response_type") != "code" || q.at("code_challenge_method") != "S256" || q.at("resource") != api_base_ ||
        !redirect.starts_with("http://127.0.0.1:"))
        return reply_json(response, 400, {{"error", "invalid_request"}});

    url::Url location = url::Url::parse(redirect);
    std::lock_guard lock(mutex_);
    if (deny_) {
        deny_ = false;
        location.append_query_pair("error", "access_denied");
        location.append_query_pair("state", q.at("state"));
    } else {
        const std::string client =
            q.at("client_id") == "dynamic_agent_client" ? "pbc-" + std::to_string(++issued_) : q.at("client_id");
        const std::string code = crypto::hex(crypto::random_bytes(16));
        codes_[code] = Grant{client, redirect, q.at("code_challenge"), q.at("nonce"), user_};
        location.append_query_pair("code", code);
        location.append_query_pair("state", q.at("state"));
        if (!omit_client_id_) location.append_query_pair("client_id", client);
    }
    response.status = 302;
    response.set_header("Location", location.text());
}

json ChatGptAuth::grant_reply(const std::string& client_id, const User& user, const std::optional<std::string>& nonce,
                              bool refresh_token, bool empty_refresh_token, bool id_token, bool plan) {
    json reply = {{"access_token", "at-" + crypto::hex(crypto::random_bytes(12))},
                  {"token_type", "Bearer"},
                  {"expires_in", expires_in_},
                  {"scope", plan && user.plan ? plan_scope : plain_scope}};
    if (empty_refresh_token) {
        reply["refresh_token"] = "";
    } else if (refresh_token) {
        const std::string issued = "rt-" + crypto::hex(crypto::random_bytes(12));
        refresh_tokens_[issued] = Session{client_id, user};
        reply["refresh_token"] = issued;
    }
    if (id_token) {
        const std::uint64_t now = seconds_now();
        json claims = {{"iss", origin()}, {"sub", user.subject}, {"aud", client_id}, {"iat", now}, {"exp", now + 3600}};
        if (nonce) claims["nonce"] = *nonce;
        if (user.email) claims["email"] = *user.email;
        if (user.name) claims["name"] = *user.name;
        reply["id_token"] = sign(claims);
    }
    return reply;
}

void ChatGptAuth::token(const std::map<std::string, std::string>& form, httplib::Response& response) {
    const auto value = [&](const char* key) { return form.count(key) ? form.at(key) : std::string(); };
    const json refused = {{"error", "invalid_grant"}};
    if (value("resource") != api_base_) return reply_json(response, 400, {{"error", "invalid_target"}});
    std::lock_guard lock(mutex_);
    if (value("grant_type") == "authorization_code") {
        const auto it = codes_.find(value("code"));
        if (it == codes_.end()) return reply_json(response, 400, refused);
        const Grant grant = it->second;
        codes_.erase(it);  // a code works once
        const crypto::Sha256Digest digest = crypto::sha256(value("code_verifier"));
        const std::string challenge =
            crypto::base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        if (grant.client_id != value("client_id") || grant.redirect_uri != value("redirect_uri") ||
            grant.challenge != challenge)
            return reply_json(response, 400, refused);
        return reply_json(response, 200,
                          grant_reply(grant.client_id, grant.user, grant.nonce, true, false, true, true));
    }
    if (value("grant_type") == "refresh_token") {
        const auto it = refresh_tokens_.find(value("refresh_token"));
        if (refuse_refresh_ || it == refresh_tokens_.end() || it->second.client_id != value("client_id"))
            return reply_json(response, 400, refused);
        const Session session = it->second;
        if (renewal_.refresh_token && !renewal_.empty_refresh_token) refresh_tokens_.erase(it);  // rotated
        return reply_json(response, 200,
                          grant_reply(session.client_id, session.user, std::nullopt, renewal_.refresh_token,
                                      renewal_.empty_refresh_token, renewal_.id_token, renewal_.plan));
    }
    reply_json(response, 400, {{"error", "unsupported_grant_type"}});
}

}  // namespace pellumbrax::testing
