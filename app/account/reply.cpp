// The account service's error replies.
#include "app/account/reply.hpp"

#include <optional>

namespace pellumbrax::app::account {

Error reply_error(const http::Response& reply) {
    nlohmann::json body;
    try {
        body = json::parse(reply.body);
    } catch (const std::exception&) {
        // Not JSON (an HTML page of a proxy, say): no code to pass on.
    }
    if (body.is_object())
        if (const auto it = body.find("error"); it != body.end() && it->is_string())
            return Error(hide_tokens(it->get<std::string>()));
    return Error("ACCOUNT_UNAVAILABLE");
}

std::string hide_tokens(std::string_view text) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size() && hex(text[end])) ++end;
        if (end - i >= 64) {
            out += "<sensitive>";
        } else {
            out.append(text.substr(i, end - i));
            if (end < text.size()) out += text[end];
            ++end;
        }
        i = end;
    }
    return out;
}

}  // namespace pellumbrax::app::account
