// Choosing and checking the account service addresses, the session and its token file.
#include "app/account/account.hpp"

#include <unistd.h>
#include <cerrno>

#include <vector>

#include "app/account/reply.hpp"
#include "app/sync_url/sync_url.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"
#include "platform/os/environment.hpp"
#include "platform/os/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/url/url.hpp"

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

// The token kept by an earlier run, exactly as written: a line end or anything else makes the
// file be ignored, and no failure to read it is reported.
std::optional<std::string> read_token(const std::filesystem::path& path) {
    try {
        std::string text = os::read_file(path.string(), 64);
        if (is_token(text)) return text;
    } catch (const Error&) {}
    return std::nullopt;
}

}  // namespace

bool is_token(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

Account Account::open(const std::filesystem::path& data_dir, std::optional<std::string> api_override,
                      std::optional<std::string> web_override) {
    std::string api =
        sync_url(api_override ? *api_override
                              : first_set({"PELLUMBRAX_API_URL", "VOSTREL_API_URL", "ZEMBROOK_API_URL"}, built_in_api));
    std::string web =
        sync_url(web_override ? *web_override
                              : first_set({"PELLUMBRAX_WEB_URL", "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL"}, built_in_web));
    const std::string key =
        model::fingerprint(std::vector<std::string>{api, unicode::to_utf8_lossy(data_dir.string())});
    Account account(std::move(api), std::move(web), data_dir / (".account-" + key + ".secret"),
                    data_dir / (".browser-sign-in-" + key + ".json"));
    account.shared_->session.with([&](Session& s) { s.token = read_token(account.token_path_); });
    return account;
}

std::optional<std::string> Account::token() const {
    return shared_->session.with([](const Session& s) { return s.token; });
}

std::optional<Profile> Account::profile() const {
    return shared_->session.with([](const Session& s) { return s.profile; });
}

std::optional<std::string> Account::account_id() const {
    return shared_->session.with([](const Session& s) -> std::optional<std::string> {
        if (!s.profile) return std::nullopt;
        return s.profile->id;
    });
}

std::optional<history::Author> Account::history_author() const {
    return shared_->session.with([](const Session& s) -> std::optional<history::Author> {
        if (!s.profile) return std::nullopt;
        return history::Author{s.profile->id, s.profile->name};
    });
}

std::string Account::account_url(std::string_view path) const {
    const url::Url base = url::Url::parse(api_base_);
    const std::string prefix = base.path() == "/" ? "api/account/" : "account/";
    return base.join(prefix + std::string(path)).text();
}

std::string Account::api_url(std::string_view path) const { return url::Url::parse(api_base_).join(path).text(); }

SyncAccess Account::sync_access() const {
    const Session session = shared_->session.get();
    if (!session.token || !session.profile) throw Error("Войдите в Pellumbrax");
    return {api_base_, *session.token,
            "account:" + model::fingerprint(std::vector<std::string>{api_base_, session.profile->id})};
}

Profile Account::save_session(const SessionReply& reply) {
    if (!is_token(reply.token)) throw Error("ACCOUNT_UNAVAILABLE");
    write_private_file(token_path_, reply.token);
    shared_->session.with([&](Session& s) {
        s.token = reply.token;
        s.profile = reply.user;
    });
    return reply.user;
}

std::string Account::profile_page(bool english) const {
    return url::Url::parse(web_base_).join(english ? "en/profile/" : "ru/profile/").text();
}

http::Request Account::background_request(http::Method method, std::string_view path) const {
    http::Request request(method, account_url(path));
    const std::optional<std::string> bearer = token();
    if (!bearer) throw Error("UNAUTHENTICATED");
    request.bearer(*bearer).timeout(std::chrono::seconds(30));
    return request;
}

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    if (!path.has_parent_path()) throw Error("Account directory missing");
    // Owner-only, and flushed before the rename, so a crash leaves the old token or the new one,
    // never an empty file.
    os::write_file_atomic(path.string(), bytes);
}

void remove_private_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) os::throw_system(errno);
}

}  // namespace pellumbrax::app::account
