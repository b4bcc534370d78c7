// Streamed model replies: cutting a reply into JSON events, the driver of one Responses API
// stream, structured answers (with live text pieces) and tool-calling steps on both API families.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/bodies.hpp"
#include "core/ai/providers/provider.hpp"
#include "core/ai/providers/usage.hpp"
#include "platform/http/client.hpp"
#include "platform/http/sse/sse.hpp"

namespace pellumbrax::ai {

// The most bytes of answer text assembled from streamed pieces, and of a final answer.
inline constexpr std::size_t max_answer_bytes = 2 * 1024 * 1024;

// Receives each piece of a structured answer's text as it arrives; empty when no pieces are wanted.
using DeltaCallback = std::function<void(std::string_view)>;
// Tool-step previews of the final tool's arguments: a new preview begins, then more text of it.
using PreviewStart = std::function<void()>;
using PreviewText = std::function<void(std::string_view)>;
// Sees every Responses event the driver does not handle itself; throwing ends the call.
using EventHandler = std::function<void(const nlohmann::json&)>;

// The events of one streamed reply body, parsed as JSON. "[DONE]" payloads produce nothing.
class ResponseEvents {
public:
    // The events completed by this chunk, in stream order. Throws "Событие OpenAI превышает
    // допустимый размер" or "Повреждено событие OpenAI" (the parser's message as cause).
    std::vector<nlohmann::json> read(std::string_view chunk);

private:
    http::sse::Cutter cutter_;
};

// The subscription windows a "codex.rate_limits" event reports, "primary" first; possibly empty.
std::vector<UsageWindow> usage_event(const nlohmann::json& event);

// Everything a model call needs besides its request.
struct Connection {
    const http::Client& client;
    const Endpoints& endpoints;
    const Access& access;
    std::string_view secret;  // API key or bearer token
    const UsageObserver& observer;
    std::stop_token stop = {};  // stops reading and abandons the request
};

// One Responses API stream up to "response.completed": returns that response's output items.
std::vector<nlohmann::json> stream_response(const Connection& connection, const nlohmann::json& body,
                                            std::chrono::milliseconds timeout, const EventHandler& handler);

// A structured answer's text, streamed where pieces are wanted. On the Responses API the text is
// returned as the service wrote it; other providers' answers are unfenced, parsed and validated
// against the request's schema.
std::string responses_streaming(const Connection& connection, const StructuredRequest& request,
                                const DeltaCallback& on_delta = {});
inline std::string responses(const Connection& connection, const StructuredRequest& request) {
    return responses_streaming(connection, request);
}

// Sees each tool call of a reply as soon as it is complete (while a streamed reply goes on).
struct ToolCall;
using CallDone = std::function<void(const ToolCall&)>;

// One step of a tool-calling conversation: the model's output items, to be appended by the caller.
std::vector<nlohmann::json> tool_response(const Connection& connection, const ToolRequest& request,
                                          const PreviewStart& on_start, const PreviewText& on_text,
                                          const CallDone& on_call = {});

namespace providers {

// The structured answer of a provider's own completion API, without and with streaming.
std::string structured(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                       const Credential& credential, const StructuredRequest& request, const UsageObserver& observer,
                       std::stop_token stop = {});
std::string stream_structured(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                              const Credential& credential, const StructuredRequest& request,
                              const DeltaCallback& on_delta, const UsageObserver& observer, std::stop_token stop = {});

// A tool step through a provider's own completion API (never streamed).
std::vector<nlohmann::json> tools(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                                  const Credential& credential, const ToolRequest& request,
                                  const PreviewStart& on_start, const PreviewText& on_text,
                                  const UsageObserver& observer, std::stop_token stop = {},
                                  const CallDone& on_call = {});

// The final checks of a provider's answer: trimmed, a surrounding code fence removed, parsed and
// validated against the schema text. Returns the answer without its fence.
std::string checked_answer(ApiProvider provider, std::string_view text, std::string_view schema);

}  // namespace providers

}  // namespace pellumbrax::ai
