// Reading the account service's replies: a success is the expected record, a failure is the
// service's error code or "ACCOUNT_UNAVAILABLE".
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/http/request.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app::account {

// The error of a reply outside 200-299: the text of the body's "error" member when the body is a
// JSON object holding one, else "ACCOUNT_UNAVAILABLE". The status is not part of it.
Error reply_error(const http::Response& reply);

// The text with every run of 64 or more hexadecimal digits (the shape of a session token) masked,
// so that no token a reply quoted reaches an error message.
std::string hide_tokens(std::string_view text);

// A reply of the service as T (a record or nlohmann::json): a 2xx body read whole, a body that
// does not read failing with "error decoding response body" and the reader's reason; any other
// status failing with reply_error.
template <class T>
T decode(const http::Response& reply) {
    if (!reply.success()) throw reply_error(reply);
    std::string reason;
    try {
        return json::from_text<T>(reply.body);
    } catch (const std::exception& e) {
        reason = hide_tokens(e.what());
    }
    // Not nested: the reader's own message may quote the body.
    throw Error("error decoding response body: " + reason);
}

}  // namespace pellumbrax::app::account
