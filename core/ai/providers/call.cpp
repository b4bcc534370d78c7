// Sending one provider request and reading its whole reply: transport and status failures turned
// into the user's sentences, the reply size cap and the usage observation of each reply head.
#include "core/ai/providers/call.hpp"

#include "core/ai/providers/errors.hpp"
#include "platform/error/error.hpp"
#include "platform/json/read.hpp"

namespace pellumbrax::ai {

void ReplyBuffer::append(std::string_view chunk) {
    if (chunk.size() > max_reply_bytes - bytes_.size()) throw Error("Ответ AI слишком большой");
    bytes_.append(chunk);
}

nlohmann::json parse_reply(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const json::ReadError&) {
        rethrow_with("AI вернул некорректный ответ");
    }
}

std::optional<std::string> body_model(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("model");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

http::Head exchange(const http::Client& client, const http::Request& request, const std::string& unreachable,
                    const http::OnHead& on_head, const http::OnChunk& on_chunk,
                    const std::optional<std::string>& interrupted, std::stop_token stop) {
    bool head_seen = false;
    bool callback_failed = false;
    const http::OnHead head_hook = [&](const http::Head& head) {
        head_seen = true;
        if (!on_head) return;
        try {
            on_head(head);
        } catch (...) {
            callback_failed = true;
            throw;
        }
    };
    const http::OnChunk chunk_hook = [&](std::string_view chunk) {
        if (!on_chunk) return true;
        try {
            return on_chunk(chunk);
        } catch (...) {
            callback_failed = true;
            throw;
        }
    };
    try {
        return client.stream(request, head_hook, chunk_hook, stop);
    } catch (...) {
        if (callback_failed) throw;
        if (!head_seen) rethrow_with(unreachable);
        if (interrupted) rethrow_with(*interrupted);
        throw;
    }
}

nlohmann::json decode(const http::Client& client, ApiProvider provider, const http::Request& request,
                      const http::OnHead& on_head, std::stop_token stop) {
    ReplyBuffer buffer;
    exchange(
        client, request, unreachable_message(provider),
        [&](const http::Head& head) {
            if (on_head) on_head(head);
            checked_response(provider, head);
        },
        [&](std::string_view chunk) {
            buffer.append(chunk);
            return true;
        },
        std::nullopt, stop);
    return parse_reply(buffer.bytes());
}

nlohmann::json post(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                    const Credential& credential, std::string_view path, const nlohmann::json& body,
                    std::chrono::milliseconds timeout, const UsageObserver& observer, std::stop_token stop) {
    http::Request request = provider.request(endpoints, http::Method::post, path, credential);
    request.json(body).timeout(timeout);
    const auto model = body_model(body);
    return decode(
        client, provider, request, [&](const http::Head& head) { observe_rates(provider, head, model, observer); },
        stop);
}

ResponsesCall responses_request(const Endpoints& endpoints, std::string_view secret, const nlohmann::json& body,
                                std::chrono::milliseconds timeout) {
    auto model = body_model(body);
    if (!model) throw Error("В запросе OpenAI отсутствует модель");
    http::Request request(http::Method::post, endpoints.base(ApiProvider::openai) + "/responses");
    request.bearer(secret);
    request.header("Accept", "text/event-stream");
    request.json(body).timeout(timeout);
    return {std::move(request), std::move(*model)};
}

void observe_responses(const Access& access, const http::Head& head, const std::string& model,
                       const UsageObserver& observer) {
    if (std::holds_alternative<ChatGptSubscription>(access)) {
        auto windows = usage_windows(head.headers);
        if (!windows.empty() && observer) observer(std::move(windows));
    } else {
        observe_rates(ApiProvider::openai, head, model, observer);
    }
}

http::Head send_responses(const http::Client& client, const Access& access, const ResponsesCall& call,
                          const UsageObserver& observer, const http::OnChunk& on_chunk, std::stop_token stop) {
    std::uint16_t status = 0;
    std::string error_body;
    const auto failed = [&] {
        nlohmann::json reply;
        try {
            reply = json::parse(error_body);
        } catch (const json::ReadError&) {
            // Not JSON: the status alone chooses the sentence.
        }
        const nlohmann::json error =
            reply.is_object() && reply.contains("error") ? reply["error"] : nlohmann::json(nullptr);
        return api_error(access, status, error, call.model);
    };
    const auto on_head = [&](const http::Head& head) {
        status = head.status;
        observe_responses(access, head, call.model, observer);
    };
    const auto on_body = [&](std::string_view chunk) {
        if (status >= 200 && status <= 299) return on_chunk(chunk);
        // An error body only serves to find its code; past the reply cap it is not worth more.
        if (chunk.size() > max_reply_bytes - error_body.size()) return false;
        error_body.append(chunk);
        return true;
    };
    http::Head head;
    try {
        head = exchange(client, call.request, "Не удалось связаться с OpenAI", on_head, on_body,
                        std::string("Ответ OpenAI прервался"), stop);
    } catch (const Error&) {
        // A broken error body still gets the status's sentence.
        if (status != 0 && (status < 200 || status > 299)) throw failed();
        throw;
    }
    if (!head.success()) throw failed();
    return head;
}

}  // namespace pellumbrax::ai
