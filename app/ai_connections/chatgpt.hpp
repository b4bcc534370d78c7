// The ChatGPT accounts signed in during this run: their tokens and display data in memory only,
// the browser sign-in that adds them, the renewal of their bearer token, selecting and signing
// out, and the one file kept, the host id that names this installation to the sign-in service.
//
//   ChatGpt store = ChatGpt::open(data_dir, {origin, api_base, web_root});
//   Status s = store.login(open_browser, web, std::nullopt, english);
//   std::string token = store.bearer(web);       // renewed within 90 s of expiry, once
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai_connections/oauth_loopback.hpp"
#include "platform/error/error.hpp"
#include "platform/http/client.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/fifo_lock.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app::chatgpt {

inline constexpr std::string_view sign_in_origin = "https://auth.openai.com";
inline constexpr std::string_view web_root = "https://chatgpt.com/";
inline constexpr std::string_view placeholder_client = "dynamic_agent_client";
inline constexpr std::string_view requested_scopes =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
inline constexpr std::string_view host_id_file = "chatgpt-host-id";

// The refused grant: the account must sign in again. Recognised by its type.
class Expired : public Error {
public:
    Expired() : Error("Сессия ChatGPT истекла. Выполните вход заново.") {}
};

// What the token endpoint granted one account.
struct Tokens {
    std::string id_token;
    std::string scope;
    std::optional<std::string> plan_access_token;
    std::optional<std::string> refresh_token;
    std::uint64_t expires_at = 0;  // seconds since the epoch

    // The scope holds "chatgpt.tokens.use.direct" and "resource.invoke" and there is a plan
    // access token.
    bool plan_enabled() const;
};

struct Profile {
    std::string subject;
    std::string label;
    std::optional<Tokens> tokens;  // none: signed out, still listed
};

struct Vault {
    std::optional<std::string> active;        // a key of profiles when present
    std::map<std::string, Profile> profiles;  // by the bytes of the account id

    struct Status status() const;
};

// One entry of the status: an account as settings show it.
struct Account {
    std::string id;
    std::string label;
    bool signed_in = false;
    bool plan_enabled = false;
};

constexpr auto json_describe(json::Tag<Account>) {
    return json::record<Account>("struct Account", json::field("id", &Account::id),
                                 json::field("label", &Account::label), json::field("signedIn", &Account::signed_in),
                                 json::field("planEnabled", &Account::plan_enabled));
}

struct Status {
    std::optional<std::string> active;
    std::vector<Account> accounts;
};

constexpr auto json_describe(json::Tag<Status>) {
    return json::record<Status>("struct Status", json::field("active", &Status::active, json::write_null),
                                json::field("accounts", &Status::accounts));
}

// The token endpoint's reply; every key optional, null as absent, others ignored.
struct TokenReply {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> token_type;
    std::optional<std::string> scope;
    std::optional<std::string> id_token;

    // The tokens to keep, what the reply lacks taken from `previous` (never its access token).
    Tokens into_tokens(const std::optional<Tokens>& previous, std::uint64_t now) const;
};

constexpr auto json_describe(json::Tag<TokenReply>) {
    return json::record<TokenReply>(
        "struct TokenReply", json::field("access_token", &TokenReply::access_token),
        json::field("refresh_token", &TokenReply::refresh_token), json::field("expires_in", &TokenReply::expires_in),
        json::field("token_type", &TokenReply::token_type), json::field("scope", &TokenReply::scope),
        json::field("id_token", &TokenReply::id_token));
}

// The claims kept of a verified ID token.
struct Identity {
    std::string sub;
    std::uint64_t iat = 0;
    std::optional<std::string> nonce;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> azp;
    nlohmann::json aud;

    // The email when it is not blank, else the name (even blank), else the generic label.
    std::string label() const;
};

// Seconds since the epoch; 0 before it.
std::uint64_t now();

// The account id: the client id the callback returned, else the one asked for; the two must
// agree, and the id must be 1 to 256 bytes of A-Z a-z 0-9 - . _ and not the placeholder.
std::string issued_client(const std::optional<std::string>& requested, const std::optional<std::string>& returned);

// The host id kept in `path`: read and checked, or written once with a no-replace rename (a
// second program racing for it reads the winner's).
std::string host_id(const std::filesystem::path& path);

// Where the sign-in service, the API the tokens are for and the web pages are.
struct Addresses {
    std::string origin;    // the sign-in origin: the only accepted "iss", no trailing "/"
    std::string api_base;  // sent as "resource"
    std::string web_root;  // the ChatGPT web site, ending in "/"

    std::string authorize() const { return origin + "/api/accounts/authorize"; }
    std::string token() const { return origin + "/api/accounts/oauth/token"; }
    std::string key_set() const { return origin + "/.well-known/jwks.json"; }
    std::string discovery() const { return origin + "/.well-known/openid-configuration"; }
    std::string usage_page() const { return web_root + "#settings/Usage"; }
};

// The token endpoint: the reply of a form, Expired for "invalid_grant".
TokenReply exchange(const http::Client& web, const Addresses& at, const url::Pairs& form, std::stop_token stop = {});
// The ID token checked against the key set fetched now.
Identity verify(const http::Client& web, const Addresses& at, std::string_view id_token, std::string_view client_id,
                const std::optional<std::string>& nonce, std::uint64_t now);
// Revokes a refresh token at the address the discovery document names, which must be on the
// sign-in origin's scheme, host and port. Three attempts for transport failures and 5xx.
void revoke(const http::Client& web, const Addresses& at, std::string_view client_id, std::string_view refresh_token);

// Opens an address in the user's browser; throws when it cannot.
using OpenBrowser = std::function<void(const std::string&)>;

class ChatGpt {
public:
    static ChatGpt open(const std::filesystem::path& data_dir,
                        Addresses at = {std::string(sign_in_origin), "", std::string(web_root)});

    ChatGpt(ChatGpt&&) noexcept;
    ~ChatGpt();

    const Addresses& addresses() const { return at_; }
    const std::filesystem::path& host_id_path() const { return host_id_path_; }

    Status status() const;
    // The browser sign-in: a first one when `requested` is none, else the account again.
    Status login(const OpenBrowser& open_browser, const http::Client& web, const std::optional<std::string>& requested,
                 bool english) const;
    // The active account's plan access token, renewed first when it expires within 90 s.
    std::string bearer(const http::Client& web) const;
    Status select(const std::string& account) const;
    // Signs the active account out, revoking its refresh token; the account is signed out
    // locally even when the revocation fails (then the failure).
    Status logout(const http::Client& web) const;

    // Whether the active account can serve the subscription now (plan enabled, and a token that
    // is still valid or can be renewed).
    bool plan_access() const;
    // The fingerprint of the active account's plan access token, whatever its expiry.
    std::optional<std::string> usage_key() const;

    // Runs f with the held vault (filled when it was not) under the vault lock. The vault and
    // its locks live behind pointers, so a const store still guards a changing vault.
    template <class F>
    decltype(auto) with_vault(F&& f) const {
        runtime::FifoLock::Guard guard = lock_vault();
        if (!*slot_) *slot_ = Vault{};
        return f(**slot_);
    }

    // Tests: the clock, the sign-in's limits.
    std::function<std::uint64_t()> clock = &now;
    oauth_loopback::Limits limits{};

    // Puts a changed copy in place of the held vault (the caller holds the vault lock) and gives
    // its status. Changes go through copies, so a failure half-way leaves the vault as it was.
    static Status replace(Vault& held, Vault next);

private:
    ChatGpt(std::filesystem::path host_id_path, Addresses at);
    runtime::FifoLock::Guard lock_vault() const;
    // The sign-in permit without waiting; Error(busy) while a sign-in holds it.
    runtime::FifoLock::Guard try_sign_in(std::string_view busy) const;

    std::filesystem::path host_id_path_;
    Addresses at_;
    std::unique_ptr<runtime::FifoLock> vault_lock_;
    std::unique_ptr<std::optional<Vault>> slot_;
    std::unique_ptr<runtime::FifoLock> sign_in_;
    // Never stopped: it makes waits for the vault happen on the caller's thread, since a caller
    // may be deep in work that must not start again.
    std::unique_ptr<std::stop_source> in_place_;
};

}  // namespace pellumbrax::app::chatgpt
