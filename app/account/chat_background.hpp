// The chat background kept by the account service: choosing a preset, uploading an image of
// one's own and fetching an uploaded image. Nothing is kept on this computer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/account.hpp"
#include "app/account/records.hpp"
#include "platform/http/client.hpp"

namespace pellumbrax::app::account {

// The largest image sent: 8 MiB.
inline constexpr std::size_t background_limit = 8 * 1024 * 1024;

// POST "chat-background" {"preset": preset}; the service's record.
ChatBackground set_chat_background(const Account& account, const http::Client& client, const std::string& preset);
// PUT "chat-background/image" with the bytes as they are. Checked before anything else: no raw
// body is "BACKGROUND_INVALID_IMAGE", more than the limit "BACKGROUND_TOO_LARGE".
ChatBackground upload_chat_background(const Account& account, const http::Client& client,
                                      const std::optional<std::string>& bytes);
// GET "chat-background/image/<id>" with the id in its hyphenated lower-case form; the image's
// bytes. An id that is no UUID is "BACKGROUND_INVALID_IMAGE: <reason>"; any status outside
// 200-299 is "ACCOUNT_UNAVAILABLE".
std::string load_chat_background(const Account& account, const http::Client& client, std::string_view image_id);

}  // namespace pellumbrax::app::account
