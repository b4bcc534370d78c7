// The records the account service sends: the profile of the signed-in user, the chat background,
// and the bodies of the session and sign-in replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/json.hpp"

namespace pellumbrax::app::account {

// The chat area's background kept by the service: a preset word ("default", "grid", "aurora",
// "orbits", or "custom" for an uploaded image named by imageId); a higher revision is newer.
struct ChatBackground {
    std::string preset;
    std::optional<std::string> imageId;
    std::uint64_t revision = 0;

    bool operator==(const ChatBackground&) const = default;
};

constexpr auto json_describe(json::Tag<ChatBackground>) {
    return json::record<ChatBackground>("struct ChatBackground", json::field("preset", &ChatBackground::preset),
                                        json::field("imageId", &ChatBackground::imageId, json::write_null),
                                        json::field("revision", &ChatBackground::revision));
}

struct Profile {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> avatarUrl;
    std::optional<ChatBackground> chatBackground;

    bool operator==(const Profile&) const = default;
};

constexpr auto json_describe(json::Tag<Profile>) {
    return json::record<Profile>("struct Profile", json::field("id", &Profile::id), json::field("name", &Profile::name),
                                 json::field("email", &Profile::email), json::field("avatarUrl", &Profile::avatarUrl),
                                 json::field("chatBackground", &Profile::chatBackground, json::write_null));
}

// The body of a successful GET "session": no user when the service no longer knows the token.
struct RefreshReply {
    std::optional<Profile> user;
};

constexpr auto json_describe(json::Tag<RefreshReply>) {
    return json::record<RefreshReply>("struct RefreshReply", json::field("user", &RefreshReply::user));
}

// The body of a successful sign-in exchange.
struct SessionReply {
    std::string token;
    Profile user;
};

constexpr auto json_describe(json::Tag<SessionReply>) {
    return json::record<SessionReply>("struct SessionReply", json::field("token", &SessionReply::token),
                                      json::field("user", &SessionReply::user));
}

}  // namespace pellumbrax::app::account
