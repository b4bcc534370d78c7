// The profile refresh and sign-out: the two session changes that ask the service.
#include "app/account/account.hpp"
#include "app/account/reply.hpp"

namespace pellumbrax::app::account {

std::optional<Profile> Account::refresh(const http::Client& client) {
    const std::unique_lock held = permit();
    const std::optional<std::string> bearer = token();
    if (!bearer) return std::nullopt;
    // "session" is joined onto the API base itself, not through the account endpoint rule.
    http::Request request(http::Method::get, api_url("session"));
    request.bearer(*bearer).timeout(std::chrono::seconds(8));
    const RefreshReply reply = decode<RefreshReply>(client.send(request));
    if (!reply.user) {
        // The service no longer knows the session.
        shared_->session.replace(Session{});
        remove_private_file(token_path_);
        return std::nullopt;
    }
    shared_->session.with([&](Session& s) { s.profile = reply.user; });
    return reply.user;
}

void Account::logout(const http::Client& client) {
    const std::unique_lock held = permit();
    remove_private_file(sign_in_path_);
    if (const std::optional<std::string> bearer = token()) {
        http::Request request(http::Method::post, account_url("sign-out"));
        request.bearer(*bearer).json(nlohmann::json::object()).timeout(std::chrono::seconds(5));
        try {
            client.send(request);
        } catch (const Error&) {
            // Signed out here whether or not the service heard of it.
        }
    }
    remove_private_file(token_path_);
    shared_->session.replace(Session{});
}

}  // namespace pellumbrax::app::account
