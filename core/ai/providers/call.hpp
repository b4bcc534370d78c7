// Sending provider requests and reading whole replies: the transport and status errors in the
// user's words, the 16 MiB cap of a whole reply, the usage observation of every reply head, and
// the sending half of a Responses API call.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ai/providers/provider.hpp"
#include "core/ai/providers/usage.hpp"
#include "platform/http/client.hpp"

namespace pellumbrax::ai {

// The most bytes a whole (not streamed) reply may hold.
inline constexpr std::size_t max_reply_bytes = 16 * 1024 * 1024;

// Gathers a whole reply body; a chunk that would take it past max_reply_bytes is refused with
// "Ответ AI слишком большой" before it is appended.
class ReplyBuffer {
public:
    void append(std::string_view chunk);
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The reply as one JSON value; "AI вернул некорректный ответ" with the parser's message as cause.
nlohmann::json parse_reply(std::string_view body);

// The body's "model" member when it is a string.
std::optional<std::string> body_model(const nlohmann::json& body);

// Sends one request and streams its reply through the callbacks. A transport failure before the
// head throws Error(unreachable) with the failure as its cause; one while reading the body passes
// unchanged, or under Error(*interrupted) when that is given. A callback's own failure passes
// unchanged.
http::Head exchange(const http::Client& client, const http::Request& request, const std::string& unreachable,
                    const http::OnHead& on_head, const http::OnChunk& on_chunk,
                    const std::optional<std::string>& interrupted = std::nullopt, std::stop_token stop = {});

// One whole reply of a provider's own API: `on_head` sees the head whatever its status (the usage
// observation), then the status is checked, the body read under the cap and parsed.
nlohmann::json decode(const http::Client& client, ApiProvider provider, const http::Request& request,
                      const http::OnHead& on_head = {}, std::stop_token stop = {});

// One non-streamed completion call: POST of the JSON body to `path`, rates observed on any reply,
// the reply's JSON value returned.
nlohmann::json post(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                    const Credential& credential, std::string_view path, const nlohmann::json& body,
                    std::chrono::milliseconds timeout, const UsageObserver& observer, std::stop_token stop = {});

// A Responses API request ready to send, with the model id its body names.
struct ResponsesCall {
    http::Request request;
    std::string model;
};

// POST <OpenAI base>/responses with the bearer secret, "Accept: text/event-stream", the body and
// the time-out, nothing more. Throws "В запросе OpenAI отсутствует модель" when the body's
// "model" is not a string.
ResponsesCall responses_request(const Endpoints& endpoints, std::string_view secret, const nlohmann::json& body,
                                std::chrono::milliseconds timeout);

// The usage observation of a Responses reply head: subscription windows for a ChatGPT
// subscription, the rate limits of provider "openai" for a key.
void observe_responses(const Access& access, const http::Head& head, const std::string& model,
                       const UsageObserver& observer);

// Sends a Responses request: "Не удалось связаться с OpenAI" when no response arrives; usage
// observed on every head; a status outside 200-299 reads the body and throws api_error with its
// "error" member. A success body goes chunk by chunk to `on_chunk` (which may return false to stop
// reading); a transport failure while reading it throws "Ответ OpenAI прервался" with the cause.
http::Head send_responses(const http::Client& client, const Access& access, const ResponsesCall& call,
                          const UsageObserver& observer, const http::OnChunk& on_chunk, std::stop_token stop = {});

}  // namespace pellumbrax::ai
