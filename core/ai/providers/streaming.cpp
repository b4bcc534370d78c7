// Streamed model replies: events cut from the stream, the Responses API stream driver, structured
// answers with live text pieces and tool-calling steps on both API families.
#include "core/ai/providers/streaming.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "core/ai/providers/call.hpp"
#include "core/ai/providers/errors.hpp"
#include "core/ai/providers/replies.hpp"
#include "platform/error/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json_schema/json_schema.hpp"
#include "platform/unicode/ascii.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::ai {

namespace {

bool is_type(const nlohmann::json& event, std::string_view type) {
    const auto& value = member(event, "type");
    return value.is_string() && value.get_ref<const std::string&>() == type;
}

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// The texts of every "output_text" part of the items, without separators.
std::string output_text(const std::vector<nlohmann::json>& items) {
    std::string text;
    for (const auto& item : items) {
        const auto& content = member(item, "content");
        if (!content.is_array()) continue;
        for (const auto& part : content) {
            const auto& piece = member(part, "text");
            if (is_type(part, "output_text") && piece.is_string()) text += piece.get_ref<const std::string&>();
        }
    }
    return text;
}

bool json_content_type(const http::Head& head) {
    const auto type = head.headers.get("Content-Type");
    if (!type) return false;
    for (const char c : *type) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    return type->starts_with("application/json");
}

std::string responses_road(const Connection& connection, const StructuredRequest& request,
                           const DeltaCallback& on_delta) {
    const nlohmann::json body = request.body(connection.access);
    std::string text;
    const auto items = stream_response(connection, body, request.timeout, [&](const nlohmann::json& event) {
        if (!is_type(event, "response.output_text.delta")) return;
        const auto& delta = member(event, "delta");
        if (!delta.is_string()) throw Error("В ответе OpenAI отсутствует текст");
        const auto& piece = delta.get_ref<const std::string&>();
        if (piece.size() > max_answer_bytes - text.size()) throw Error("Ответ OpenAI слишком большой");
        text += piece;
        if (on_delta) on_delta(piece);
    });
    if (text.empty()) {
        text = output_text(items);
        if (on_delta) on_delta(text);
    }
    if (blank(text) || text.size() > max_answer_bytes) throw Error("OpenAI не вернул текст результата");
    return text;
}

std::vector<nlohmann::json> responses_tools(const Connection& connection, const ToolRequest& request,
                                            const PreviewStart& on_start, const PreviewText& on_text,
                                            const CallDone& on_call) {
    const nlohmann::json body = request.body(connection.access);
    std::optional<std::string> previewed;
    bool streamed = false;
    const auto start = [&] {
        if (on_start) on_start();
    };
    const auto text = [&](std::string_view piece) {
        if (on_text) on_text(piece);
    };
    return stream_response(connection, body, request.timeout, [&](const nlohmann::json& event) {
        if (is_type(event, "response.output_item.added")) {
            const auto& item = member(event, "item");
            const auto& name = member(item, "name");
            if (!name.is_string() || name.get_ref<const std::string&>() != request.final_tool) return;
            const auto& id = member(item, "id");
            previewed = id.is_string() ? std::optional<std::string>(id.get<std::string>()) : std::nullopt;
            const auto& arguments = member(item, "arguments");
            const std::string_view t =
                arguments.is_string() ? std::string_view(arguments.get_ref<const std::string&>()) : std::string_view();
            streamed = !t.empty();
            start();
            text(t);
        } else if (is_type(event, "response.function_call_arguments.delta")) {
            const auto& id = member(event, "item_id");
            const auto& delta = member(event, "delta");
            if (!previewed || !id.is_string() || id.get_ref<const std::string&>() != *previewed || !delta.is_string())
                return;
            if (!delta.get_ref<const std::string&>().empty()) streamed = true;
            text(delta.get_ref<const std::string&>());
        } else if (is_type(event, "response.output_item.done")) {
            const auto& item = member(event, "item");
            if (!is_type(item, "function_call")) return;
            ToolCall call;
            try {
                call = read_tool_call(item);
            } catch (const Error&) {
                rethrow_with("Повреждён вызов инструмента OpenAI");
            }
            if (call.name == request.final_tool && !streamed) {
                start();
                text(call.arguments);
            }
            if (on_call) on_call(call);
        }
    });
}

}  // namespace

std::vector<nlohmann::json> ResponseEvents::read(std::string_view chunk) {
    std::vector<std::string> data;
    try {
        data = cutter_.feed(chunk);
    } catch (const http::sse::TooLarge&) {
        throw Error("Событие OpenAI превышает допустимый размер");
    }
    std::vector<nlohmann::json> events;
    for (const auto& payload : data) {
        if (payload == "[DONE]") continue;
        try {
            events.push_back(json::parse(payload));
        } catch (const Error&) {
            rethrow_with("Повреждено событие OpenAI");
        }
    }
    return events;
}

std::vector<UsageWindow> usage_event(const nlohmann::json& event) {
    std::vector<UsageWindow> windows;
    if (!is_type(event, "codex.rate_limits")) return windows;
    const nlohmann::json* name = &member(event, "metered_limit_name");
    if (!name->is_string()) name = &member(event, "limit_name");
    if (name->is_string() && !ascii::equal_ignoring_case(name->get_ref<const std::string&>(), "codex")) return windows;
    const auto& limits = member(event, "rate_limits");
    for (const std::string window : {"primary", "secondary"}) {
        const auto& w = member(limits, window);
        const auto& used = member(w, "used_percent");
        if (!used.is_number()) continue;
        const auto& minutes_value = member(w, "window_minutes");
        std::optional<std::uint32_t> minutes;
        if (minutes_value.is_number_unsigned() ||
            (minutes_value.is_number_integer() && minutes_value.get<std::int64_t>() >= 0)) {
            const auto m = minutes_value.get<std::uint64_t>();
            if (m != 0 && m <= std::numeric_limits<std::uint32_t>::max()) minutes = static_cast<std::uint32_t>(m);
        }
        const auto& reset_value = member(w, "reset_at");
        std::optional<std::uint64_t> reset;
        if (reset_value.is_number_unsigned() ||
            (reset_value.is_number_integer() && reset_value.get<std::int64_t>() >= 0)) {
            const auto r = reset_value.get<std::uint64_t>();
            if (r != 0) reset = r;
        }
        if (auto accepted = accepted_window(window, used.get<double>(), minutes, reset))
            windows.push_back(std::move(*accepted));
    }
    return windows;
}

std::vector<nlohmann::json> stream_response(const Connection& connection, const nlohmann::json& body,
                                            std::chrono::milliseconds timeout, const EventHandler& handler) {
    const ResponsesCall call = responses_request(connection.endpoints, connection.secret, body, timeout);
    const bool subscription = std::holds_alternative<ChatGptSubscription>(connection.access);
    ResponseEvents events;
    std::optional<std::vector<nlohmann::json>> output;
    const auto dispatch = [&](const nlohmann::json& event) {
        if (subscription && is_type(event, "codex.rate_limits")) {
            auto windows = usage_event(event);
            if (!windows.empty() && connection.observer) connection.observer(std::move(windows));
        } else if (is_type(event, "error")) {
            throw api_error(connection.access, 0, event, call.model);
        } else if (is_type(event, "response.failed")) {
            throw api_error(connection.access, 0, member(member(event, "response"), "error"), call.model);
        } else if (is_type(event, "response.completed")) {
            const auto& items = member(member(event, "response"), "output");
            output.emplace();
            if (items.is_array()) output->assign(items.begin(), items.end());
        } else if (is_type(event, "response.incomplete")) {
            throw Error("OpenAI не успел завершить генерацию");
        } else if (handler) {
            handler(event);
        }
    };
    send_responses(
        connection.client, connection.access, call, connection.observer,
        [&](std::string_view chunk) {
            for (const auto& event : events.read(chunk)) {
                dispatch(event);
                if (output) return false;  // nothing after the completing event is read
            }
            return true;
        },
        connection.stop);
    if (!output) throw Error("Ответ OpenAI завершился без подтверждения результата");
    return std::move(*output);
}

std::string responses_streaming(const Connection& connection, const StructuredRequest& request,
                                const DeltaCallback& on_delta) {
    if (uses_responses(connection.access)) return responses_road(connection, request, on_delta);
    const ApiProvider provider = *completion_provider(connection.access);
    const Credential credential = completion_credential(connection.access, std::string(connection.secret));
    if (!on_delta) {
        return providers::structured(connection.client, connection.endpoints, provider, credential, request,
                                     connection.observer, connection.stop);
    }
    return providers::stream_structured(connection.client, connection.endpoints, provider, credential, request,
                                        on_delta, connection.observer, connection.stop);
}

std::vector<nlohmann::json> tool_response(const Connection& connection, const ToolRequest& request,
                                          const PreviewStart& on_start, const PreviewText& on_text,
                                          const CallDone& on_call) {
    if (uses_responses(connection.access)) return responses_tools(connection, request, on_start, on_text, on_call);
    const ApiProvider provider = *completion_provider(connection.access);
    return providers::tools(connection.client, connection.endpoints, provider,
                            completion_credential(connection.access, std::string(connection.secret)), request,
                            on_start, on_text, connection.observer, connection.stop, on_call);
}

namespace providers {

std::string checked_answer(ApiProvider provider, std::string_view text, std::string_view schema) {
    constexpr std::string_view fence = "```";
    text = unicode::trim(text);
    bool fenced = false;
    if (text.size() >= 7 && text.starts_with("```json")) {
        text.remove_prefix(7);
        fenced = true;
    } else if (text.size() >= 3 && text.starts_with(fence)) {
        text.remove_prefix(3);
        fenced = true;
    }
    if (fenced) {
        if (text.size() >= 3 && text.ends_with(fence)) text.remove_suffix(3);
        text = unicode::trim(text);
    }
    if (text.empty() || text.size() > max_answer_bytes)
        throw Error(std::string(provider.display_name()) + " не вернул полный ответ");
    nlohmann::json answer;
    try {
        answer = json::parse(text);
    } catch (const Error&) {
        rethrow_with("Модель вернула ответ вне формата карточек");
    }
    const auto validator = json_schema::Validator::compile(json::parse(schema));
    if (validator.validate(answer)) throw Error("Модель вернула ответ вне формата карточек");
    return std::string(text);
}

std::string structured(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                       const Credential& credential, const StructuredRequest& request, const UsageObserver& observer,
                       std::stop_token stop) {
    const std::string path = completion_path(provider, request.model);
    const nlohmann::json body = structured_body(provider, request, false);
    const auto reply = post(client, endpoints, provider, credential, path, body, request.timeout, observer, stop);
    return checked_answer(provider, text_output(provider, reply), request.schema);
}

std::string stream_structured(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                              const Credential& credential, const StructuredRequest& request,
                              const DeltaCallback& on_delta, const UsageObserver& observer, std::stop_token stop) {
    const std::string path = stream_path(provider, request.model);
    const nlohmann::json body = structured_body(provider, request, true);
    http::Request http_request = provider.request(endpoints, http::Method::post, path, credential);
    http_request.header("Accept", "text/event-stream");
    http_request.json(body).timeout(request.timeout);
    const auto model = body_model(body);

    bool whole = false;
    ReplyBuffer buffer;
    ResponseEvents events;
    std::string text;
    bool done = false;
    const std::string name(provider.display_name());
    exchange(
        client, http_request, unreachable_message(provider),
        [&](const http::Head& head) {
            observe_rates(provider, head, model, observer);
            checked_response(provider, head);
            whole = json_content_type(head);
        },
        [&](std::string_view chunk) {
            if (whole) {
                buffer.append(chunk);
                return true;
            }
            for (const auto& event : events.read(chunk)) {
                if (!member(event, "error").is_null()) throw Error("Поток " + name + " прерван");
                const TextEvent read = text_event(provider, event);
                for (const auto piece : read.pieces) {
                    if (piece.size() > max_answer_bytes - text.size()) throw Error("Ответ AI слишком большой");
                    text += piece;
                    on_delta(piece);
                }
                if (read.ends) done = true;
            }
            return !done;
        },
        std::nullopt, stop);
    if (whole) {
        text = text_output(provider, parse_reply(buffer.bytes()));
        on_delta(text);
    } else if (!done) {
        throw Error("Поток " + name + " завершился без полного ответа");
    }
    return checked_answer(provider, text, request.schema);
}

std::vector<nlohmann::json> tools(const http::Client& client, const Endpoints& endpoints, ApiProvider provider,
                                  const Credential& credential, const ToolRequest& request,
                                  const PreviewStart& on_start, const PreviewText& on_text,
                                  const UsageObserver& observer, std::stop_token stop, const CallDone& on_call) {
    const std::string path = completion_path(provider, request.model);
    const nlohmann::json body = tool_body(provider, request);
    const auto reply = post(client, endpoints, provider, credential, path, body, request.timeout, observer, stop);
    auto items = tool_output(provider, reply, request.input.size());
    for (const auto& item : items) {
        if (!is_type(item, "function_call")) continue;
        const ToolCall call = read_tool_call(item);
        if (call.name == request.final_tool) {
            if (on_start) on_start();
            if (on_text) on_text(call.arguments);
        }
        if (on_call) on_call(call);
    }
    return items;
}

}  // namespace providers

}  // namespace pellumbrax::ai
