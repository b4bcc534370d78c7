// Choosing and checking the account service addresses.
#include "app/account/account.hpp"

#include "app/sync_url/sync_url.hpp"
#include "platform/error/error.hpp"
#include "platform/url/url.hpp"
#include "platform/os/environment.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::account {
namespace {

constexpr const char* built_in_api = "https://account.pellumbrax.app/api/";
constexpr const char* built_in_web = "https://account.pellumbrax.app/";

// The first of the variables that is set wins, even when empty; a value that is not UTF-8
// counts as not set.
std::string first_set(const char* const (&names)[3], const char* fallback) {
    for (const char* name : names)
        if (std::optional<std::string> value = os::env(name); value && unicode::is_valid_utf8(*value)) return *value;
    return fallback;
}

}  // namespace

Account Account::open(const std::filesystem::path&, std::optional<std::string> api_override,
                      std::optional<std::string> web_override) {
    std::string api = sync_url(api_override ? *api_override
                                            : first_set({"PELLUMBRAX_API_URL", "VOSTREL_API_URL", "ZEMBROOK_API_URL"},
                                                        built_in_api));
    std::string web = sync_url(web_override ? *web_override
                                            : first_set({"PELLUMBRAX_WEB_URL", "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL"},
                                                        built_in_web));
    return Account(std::move(api), std::move(web));
}

std::optional<BrowserSignIn> browser_sign_in_of(std::string_view link, std::span<const std::string> schemes) {
    std::optional<url::Url> parsed;
    try {
        parsed = url::Url::parse(link);
    } catch (const Error&) {
        return std::nullopt;
    }
    bool ours = false;
    for (const std::string& scheme : schemes) ours = ours || parsed->scheme() == scheme;
    if (!ours || parsed->host() != "account" || parsed->path() != "/complete") return std::nullopt;
    BrowserSignIn sign_in;
    for (const auto& [key, value] : parsed->query_pairs()) {
        if (key == "code" && sign_in.code.empty()) sign_in.code = value;
        if (key == "state" && sign_in.state.empty()) sign_in.state = value;
    }
    if (sign_in.code.empty() || sign_in.state.empty()) return std::nullopt;
    return sign_in;
}

}  // namespace pellumbrax::app::account
