// Browser sign-in: the pending sign-in file, the service's sign-in page, the deep link that
// comes back, and the exchange of its code for a session.
#include <chrono>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/reply.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/os/files.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::app::account {
namespace {

constexpr std::uint64_t sign_in_lifetime = 15 * 60;

bool is_hex64(std::string_view text) { return is_token(text); }

// 64 lower-case hexadecimal digits from two random UUIDs.
std::string random_hex64() {
    std::string out;
    for (int i = 0; i < 2; ++i)
        for (const char c : crypto::uuid_v4())
            if (c != '-') out += c;
    return out;
}

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

SignInOutcome failed(std::string why) { return {SignInOutcome::Kind::failed, std::nullopt, std::move(why)}; }

}  // namespace

std::optional<SignInCallback> browser_sign_in_of(std::string_view link, std::span<const std::string> schemes) {
    std::optional<url::Url> parsed;
    try {
        parsed = url::Url::parse(link);
    } catch (const Error&) {
        return std::nullopt;
    }
    bool ours = false;
    for (const std::string& scheme : schemes) ours = ours || parsed->scheme() == scheme;
    if (!ours || parsed->host() != "account" || parsed->path() != "/complete") return std::nullopt;
    if (parsed->has_credentials() || parsed->fragment()) return std::nullopt;
    std::optional<std::string> code;
    std::optional<std::string> state;
    for (const auto& [key, value] : parsed->query_pairs()) {
        std::optional<std::string>* slot = key == "code" ? &code : key == "state" ? &state : nullptr;
        // Anything else, or a key given twice, and the link is not ours to complete.
        if (slot == nullptr || slot->has_value() || !is_hex64(value)) return std::nullopt;
        *slot = value;
    }
    if (!code || !state) return std::nullopt;
    return SignInCallback{*code, *state};
}

std::string Account::sign_in_page(bool english, const BrowserSignIn& pending) const {
    url::Url page = url::Url::parse(web_base_).join(english ? "en/sign-in/" : "ru/sign-in/");
    page.set_query(url::form_encode({{"client", "app"},
                                     {"scheme", "pellumbrax"},
                                     {"state", pending.state},
                                     {"challenge", crypto::sha256_hex(pending.verifier)}}));
    return page.text();
}

void Account::start_browser_sign_in(const SignInDesktop& desktop, bool english) {
    const std::unique_lock held = permit();
    // The page sends the browser back by a deep link, which only arrives once the desktop knows
    // the schemes are this program's.
    if (!desktop.schemes_registered()) desktop.register_schemes();
    BrowserSignIn pending{random_hex64(), random_hex64(), now_seconds() + sign_in_lifetime};
    const std::string page = sign_in_page(english, pending);
    write_private_file(sign_in_path_, json::to_text(pending));
    try {
        desktop.open_url(page);
    } catch (const std::exception&) {
        try {
            remove_private_file(sign_in_path_);
        } catch (const std::exception&) {
            // The opener's failure is the one to report.
        }
        throw;
    }
}

SignInOutcome Account::finish_browser_sign_in(const http::Client& client, const SignInCallback& callback) {
    const std::unique_lock held = permit();
    std::string text;
    try {
        if (!std::filesystem::exists(sign_in_path_)) return {};
        text = os::read_file(sign_in_path_.string(), 1 << 16);
    } catch (const std::exception& e) {
        if (!std::filesystem::exists(sign_in_path_)) return {};
        return failed(error_chain(e));
    }
    BrowserSignIn pending;
    try {
        pending = json::from_text<BrowserSignIn>(text);
    } catch (const std::exception& e) {
        return failed(error_chain(e));
    }
    // A stale or foreign link leaves the waiting sign-in and the interface alone.
    if (pending.state != callback.state) return {};
    if (now_seconds() >= pending.expires_at) {
        try {
            remove_private_file(sign_in_path_);
        } catch (const std::exception& e) {
            return failed(error_chain(e));
        }
        return failed("INVALID_LOGIN_CODE");
    }
    try {
        http::Request request(http::Method::post, account_url("browser/exchange"));
        nlohmann::ordered_json body;
        body["code"] = callback.code;
        body["platform"] = "linux";
        body["state"] = callback.state;
        body["verifier"] = pending.verifier;
        request.body(body.dump(), "application/json").timeout(std::chrono::seconds(12));
        const Profile profile = save_session(decode<SessionReply>(client.send(request)));
        try {
            remove_private_file(sign_in_path_);
        } catch (const std::exception&) {
            // Signed in; the file names a state no later link can bring back with a new code.
        }
        return {SignInOutcome::Kind::signed_in, profile, {}};
    } catch (const std::exception& e) {
        return failed(hide_tokens(error_chain(e)));
    }
}

}  // namespace pellumbrax::app::account
