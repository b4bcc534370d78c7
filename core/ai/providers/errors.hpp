// The user's sentences for failed exchanges with a provider. The provider's own error text is
// never shown: the sentence depends only on the status (and, on the Responses API, the code).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ai/providers/provider.hpp"
#include "platform/error/error.hpp"
#include "platform/http/request.hpp"

namespace pellumbrax::ai {

// The sentence for a non-success status of a provider's own API.
std::string status_message(ApiProvider provider, std::uint16_t status);

// The response when its status is 200-299; otherwise throws Error(status_message) without
// reading the body.
const http::Head& checked_response(ApiProvider provider, const http::Head& head);

// "Не удалось связаться с <provider>": the context of a transport failure, the failure its cause.
std::string unreachable_message(ApiProvider provider);

// The error of a failed Responses exchange. `status` 0 stands for an error inside a stream;
// `error` is the reply's or event's "error" object (null when absent); `model` the request's.
Error api_error(const Access& access, std::uint16_t status, const nlohmann::json& error, std::string_view model);

}  // namespace pellumbrax::ai
