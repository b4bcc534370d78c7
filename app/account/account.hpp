// The web account: the service addresses chosen at start-up, the session (a bearer token and the
// cached profile) with its token file, and the operations every account command builds on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/account/records.hpp"
#include "core/history/operation.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/guarded.hpp"

namespace pellumbrax::app::account {

// The completion of a browser sign-in, carried by a deep link
// "<scheme>://account/complete?code=…&state=…" in one of the program's own schemes.
struct SignInCallback {
    std::string code;
    std::string state;

    bool operator==(const SignInCallback&) const = default;
};

// The completion a deep link carries, or nullopt for any other link: another scheme, host or
// path; a user name, password or fragment; a query that is not exactly one "code" and one
// "state", each of 64 hexadecimal digits; text that is no URL.
std::optional<SignInCallback> browser_sign_in_of(std::string_view link, std::span<const std::string> schemes);

// What a browser sign-in started and waits for, kept in the pending sign-in file: the state the
// callback must bring back, the proof key the exchange shows, and when it stops being valid.
struct BrowserSignIn {
    std::string state;     // 64 lower-case hexadecimal digits
    std::string verifier;  // 64 lower-case hexadecimal digits; leaves the program only in the exchange
    std::uint64_t expires_at = 0;  // seconds since the epoch

    bool operator==(const BrowserSignIn&) const = default;
};

constexpr auto json_describe(json::Tag<BrowserSignIn>) {
    return json::record<BrowserSignIn>("struct BrowserSignIn", json::field("state", &BrowserSignIn::state),
                                       json::field("verifier", &BrowserSignIn::verifier),
                                       json::field("expires_at", &BrowserSignIn::expires_at));
}

// The payload of "pellumbrax-browser-sign-in": the new profile, or none and failed.
struct BrowserSignInEvent {
    std::optional<Profile> profile;
    bool failed = false;
};

constexpr auto json_describe(json::Tag<BrowserSignInEvent>) {
    return json::record<BrowserSignInEvent>("struct BrowserSignInEvent",
                                            json::field("profile", &BrowserSignInEvent::profile, json::write_null),
                                            json::field("failed", &BrowserSignInEvent::failed));
}

// How a completion ended: ignored (no sign-in waits for it), or signed in, or failed.
struct SignInOutcome {
    enum class Kind { ignored, signed_in, failed } kind = Kind::ignored;
    std::optional<Profile> profile;
    std::string failure;  // why it failed; never shown to the interface
};

// What starting a browser sign-in asks of the desktop: its deep-link schemes and its browser.
struct SignInDesktop {
    std::function<bool()> schemes_registered;
    std::function<void()> register_schemes;
    std::function<void(const std::string&)> open_url;
};

// Signed out (neither), token only (read from the token file at start-up), signed in (both).
struct Session {
    std::optional<std::string> token;  // 64 hexadecimal digits
    std::optional<Profile> profile;
};

// What the sync commands need: the service, the token and the scope the store keeps the
// account's sync state under ("account:" + fingerprint of [API base, account id]).
struct SyncAccess {
    std::string api_base;
    std::string token;
    std::string scope;
};

class Account {
public:
    // Chooses the API and web addresses (the given override, else the environment, else the
    // built-in ones) and checks both with the address rule; its refusal is the error. Reads the
    // token file of that API base and data directory; a missing or malformed one is no token.
    static Account open(const std::filesystem::path& data_dir, std::optional<std::string> api_override = std::nullopt,
                        std::optional<std::string> web_override = std::nullopt);

    const std::string& api_base() const { return api_base_; }
    const std::string& web_base() const { return web_base_; }
    // ".account-<key>.secret" and ".browser-sign-in-<key>.json" in the data directory, the key
    // being the fingerprint of [API base, data directory]: each service and directory has its own.
    const std::filesystem::path& token_path() const { return token_path_; }
    const std::filesystem::path& sign_in_path() const { return sign_in_path_; }

    std::optional<std::string> token() const;
    // The cached profile's id; none until a profile was fetched or a sign-in completed.
    std::optional<std::string> account_id() const;
    // Who project changes are recorded for: the cached profile; none without one (also while
    // only a token is known).
    std::optional<history::Author> history_author() const;
    std::optional<Profile> profile() const;
    // Token and profile read together, under one hold of the session lock.
    Session session() const { return shared_->session.get(); }

    // The URL of an account endpoint: "api/account/<path>" against an API base whose path is "/",
    // else "account/<path>". The URL parser's message for a path that forms no URL.
    std::string account_url(std::string_view path) const;
    // A path joined straight onto the API base ("session", "v1/sync").
    std::string api_url(std::string_view path) const;
    // "Войдите в Pellumbrax" without a token or a cached profile.
    SyncAccess sync_access() const;

    // Keeps a new session: checks the token ("ACCOUNT_UNAVAILABLE" unless 64 hexadecimal
    // digits), writes the token file, then replaces token and profile. Nothing changes on failure.
    Profile save_session(const SessionReply& reply);

    // The session-changing operations wait for the account permit, one at a time. Sign-out takes
    // the application's write lock first.
    std::unique_lock<std::mutex> permit() const { return std::unique_lock(shared_->permit); }

    // Refreshes the cached profile from the service (GET "session"): none and no request while
    // signed out; a reply without user signs out here and deletes the token file.
    std::optional<Profile> refresh(const http::Client& client);
    // Forgets the session: deletes the pending sign-in file, tells the service (whatever it
    // answers), deletes the token file and clears the session. The caller holds the write lock.
    void logout(const http::Client& client);
    // The profile page in the language ("ru/profile/" or "en/profile/" after the web base).
    std::string profile_page(bool english) const;

    // An authorised request to an account endpoint with a time-out of 30 s; "UNAUTHENTICATED"
    // while signed out.
    http::Request background_request(http::Method method, std::string_view path) const;

    // The service's sign-in page in the language with the pending sign-in's state and challenge.
    std::string sign_in_page(bool english, const BrowserSignIn& pending) const;
    // Registers the deep-link schemes when they are not, writes a new pending sign-in (replacing
    // any earlier one) and opens the sign-in page; a page that cannot be opened takes the pending
    // file away again. Does not wait for the user.
    void start_browser_sign_in(const SignInDesktop& desktop, bool english);
    // Completes the pending sign-in the callback names: ignored without one or for another
    // state; an expired one is removed and fails with "INVALID_LOGIN_CODE"; otherwise exchanges
    // code, state and verifier for a session. A failed exchange keeps the pending sign-in.
    SignInOutcome finish_browser_sign_in(const http::Client& client, const SignInCallback& callback);

private:
    struct Shared {
        runtime::Guarded<Session> session{"account session"};
        std::mutex permit;
    };
    Account(std::string api, std::string web, std::filesystem::path token, std::filesystem::path sign_in)
        : api_base_(std::move(api)),
          web_base_(std::move(web)),
          token_path_(std::move(token)),
          sign_in_path_(std::move(sign_in)),
          shared_(std::make_unique<Shared>()) {}

    std::string api_base_;
    std::string web_base_;
    std::filesystem::path token_path_;
    std::filesystem::path sign_in_path_;
    std::unique_ptr<Shared> shared_;
};

// Whether the text is exactly 64 hexadecimal digits (either case), the shape of a session token.
bool is_token(std::string_view text);

// Writes a private file of the account: a new owner-only temporary file in the same directory,
// flushed to disk, renamed over the target. "Account directory missing" for a path without one.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Deletes it; a file that is not there is no error.
void remove_private_file(const std::filesystem::path& path);

}  // namespace pellumbrax::app::account
