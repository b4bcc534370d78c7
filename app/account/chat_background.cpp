// The chat-background endpoints of the account service.
#include "app/account/chat_background.hpp"

#include "app/account/reply.hpp"
#include "platform/crypto/crypto.hpp"

namespace pellumbrax::app::account {

ChatBackground set_chat_background(const Account& account, const http::Client& client, const std::string& preset) {
    http::Request request = account.background_request(http::Method::post, "chat-background");
    request.json(nlohmann::json{{"preset", preset}});
    return decode<ChatBackground>(client.send(request));
}

ChatBackground upload_chat_background(const Account& account, const http::Client& client,
                                      const std::optional<std::string>& bytes) {
    // Both refusals come before the session is looked at, so nothing leaves the computer.
    if (!bytes) throw Error("BACKGROUND_INVALID_IMAGE");
    if (bytes->size() > background_limit) throw Error("BACKGROUND_TOO_LARGE");
    http::Request request = account.background_request(http::Method::put, "chat-background/image");
    request.body(*bytes);  // which kind of image it is, is for the service to judge
    return decode<ChatBackground>(client.send(request));
}

std::string load_chat_background(const Account& account, const http::Client& client, std::string_view image_id) {
    std::string id;
    try {
        id = crypto::uuid_canonical(image_id);
    } catch (const Error& e) {
        throw Error(std::string("BACKGROUND_INVALID_IMAGE: ") + e.what());
    }
    http::Response reply = client.send(account.background_request(http::Method::get, "chat-background/image/" + id));
    if (!reply.success()) throw Error("ACCOUNT_UNAVAILABLE");
    return std::move(reply.body);
}

}  // namespace pellumbrax::app::account
