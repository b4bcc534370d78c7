// Readers of Anthropic, Gemini and chat-completion replies: streamed text pieces, whole-reply text,
// tool calls as conversation items and the card draft a model writes.
#include "core/ai/providers/replies.hpp"

#include "core/ai/providers/bodies.hpp"

#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::ai {

namespace {

// Compares in place through get_ref, without copying the string. The type test must come first,
// because get_ref throws on a value of another type, while a null from `member` just gives false.
bool is_string(const nlohmann::json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A text part of Claude or Gemini: not marked as a thought, with a text.
const std::string* part_text(const nlohmann::json& part) {
    // An absent mark reads as null, which does not equal true, so only an explicit true hides the
    // part; "thought": false is still read.
    if (member(part, "thought") == true) return nullptr;
    const auto& text = member(part, "text");
    return text.is_string() ? &text.get_ref<const std::string&>() : nullptr;
}

// Joins the texts with single newlines, skipping parts that have none. `any` rather than
// out.empty() decides on the separator, so an empty first text still counts: "" and "a" give
// "\na".
std::string joined_texts(const nlohmann::json& parts) {
    std::string out;
    bool any = false;
    if (!parts.is_array()) return out;
    for (const auto& part : parts) {
        const auto* text = part_text(part);
        if (!text) continue;
        if (any) out.push_back('\n');
        out += *text;
        any = true;
    }
    return out;
}

// The id is checked before the name, so a call lacking both reports the id. `arguments` must
// already be JSON text, as it is stored as a string and not parsed here.
nlohmann::json function_call(const nlohmann::json& id, const nlohmann::json& name, std::string arguments) {
    if (!id.is_string()) throw Error("AI не вернул ID вызова инструмента");
    if (!name.is_string()) throw Error("AI не вернул название инструмента");
    return {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", std::move(arguments)}};
}

}  // namespace

// The result refers into `value`, which must outlive it, or to a static null. That null lets
// lookups nest without checks: "stop_reason" of the "delta" of an event without a delta is looked
// up in null and gives null again.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
    static const nlohmann::json null;
    if (!value.is_object()) return null;
    const auto it = value.find(key);
    return it == value.end() ? null : *it;
}

const nlohmann::json& first(const nlohmann::json& value, std::string_view key) {
    static const nlohmann::json null;
    const auto& list = member(value, key);
    // The emptiness test is needed because front() on an empty array is undefined; "choices": []
    // therefore reads like a missing list.
    return list.is_array() && !list.empty() ? list.front() : null;
}

TextEvent text_event(ApiProvider provider, const nlohmann::json& event) {
    TextEvent out;
    switch (provider.family()) {
        case ApiFamily::anthropic_messages: {
            // Checked before the event type, so a cut-off reply throws whichever event carries the
            // reason. Other reasons, such as "end_turn", pass, and the end is taken from
            // "message_stop" alone.
            const auto& stop = member(member(event, "delta"), "stop_reason");
            if (is_string(stop, "refusal") || is_string(stop, "max_tokens")) throw Error("Claude не завершил ответ");
            const auto& type = member(event, "type");
            if (is_string(type, "content_block_start")) {
                const auto& block = member(event, "content_block");
                const auto& text = member(block, "text");
                // A block can open with text already in it, so the start is read as well as the
                // deltas. An empty text is kept as an empty piece.
                if (is_string(member(block, "type"), "text") && text.is_string())
                    out.pieces.push_back(text.get_ref<const std::string&>());
            } else if (is_string(type, "content_block_delta")) {
                const auto& delta = member(event, "delta");
                const auto& text = member(delta, "text");
                // Deltas of other types, such as "input_json_delta", give no piece and are not an
                // error.
                if (is_string(member(delta, "type"), "text_delta") && text.is_string())
                    out.pieces.push_back(text.get_ref<const std::string&>());
            }
            out.ends = is_string(type, "message_stop");
            return out;
        }
        case ApiFamily::gemini: {
            const auto& candidate = first(event, "candidates");
            const auto& reason = member(candidate, "finishReason");
            // A missing reason means the reply goes on, so only a string other than "STOP" throws,
            // and the texts of that event are lost with it.
            if (reason.is_string() && reason != "STOP") throw Error("Gemini не завершил ответ");
            const auto& parts = member(member(candidate, "content"), "parts");
            if (parts.is_array()) {
                for (const auto& part : parts) {
                    if (const auto* text = part_text(part)) out.pieces.push_back(*text);
                }
            }
            // The last event may carry text too: "z" with "STOP" gives one piece and `ends` set.
            out.ends = reason.is_string();
            return out;
        }
        case ApiFamily::responses:
        case ApiFamily::chat_completions: {
            const auto& choice = first(event, "choices");
            const auto& reason = member(choice, "finish_reason");
            // Every reason but "stop" throws, "tool_calls" included; null means more events
            // follow.
            if (reason.is_string() && reason != "stop")
                throw Error(std::string(provider.display_name()) + " не завершил ответ");
            const auto& content = member(member(choice, "delta"), "content");
            if (content.is_string()) out.pieces.push_back(content.get_ref<const std::string&>());
            out.ends = reason.is_string();
            return out;
        }
    }
    return out;
}

std::string text_output(ApiProvider provider, const nlohmann::json& reply) {
    switch (provider.family()) {
        case ApiFamily::anthropic_messages: return joined_texts(member(reply, "content"));
        case ApiFamily::gemini: return joined_texts(member(member(first(reply, "candidates"), "content"), "parts"));
        case ApiFamily::responses:
        case ApiFamily::chat_completions: {
            const auto& content = member(member(first(reply, "choices"), "message"), "content");
            // The content is null when a message has no text, which gives an empty string and not
            // an error.
            return content.is_string() ? content.get<std::string>() : std::string();
        }
    }
    return {};
}

// Works in two passes over the family: the first finds the assistant turn and the list that may
// hold calls, the second turns each call in that list into an item, in reply order.
std::vector<nlohmann::json> tool_output(ApiProvider provider, const nlohmann::json& reply, std::size_t count) {
    nlohmann::json turn;
    const nlohmann::json* calls = nullptr;
    switch (provider.family()) {
        case ApiFamily::anthropic_messages:
            turn = {{"role", "assistant"}, {"content", member(reply, "content")}};
            calls = &member(reply, "content");
            break;
        case ApiFamily::gemini:
            turn = member(first(reply, "candidates"), "content");
            // `calls` points into the local `turn`, so `turn` must stay unchanged until the loop
            // ends. The "provider_message" item therefore takes a copy; moving `turn` there would
            // empty the list being read.
            calls = &member(turn, "parts");
            break;
        case ApiFamily::responses:
        case ApiFamily::chat_completions:
            turn = member(first(reply, "choices"), "message");
            calls = &member(turn, "tool_calls");
            break;
    }
    std::vector<nlohmann::json> items;
    items.push_back({{"type", "provider_message"}, {"message", turn}});
    if (provider == ApiProvider::openai || !calls->is_array()) return items;
    std::size_t position = 0;
    for (const auto& element : *calls) {
        // Advanced before any `continue`, so `i` is the place among all parts, not among the
        // calls.
        const std::size_t i = position++;
        switch (provider.family()) {
            case ApiFamily::anthropic_messages: {
                if (!is_string(member(element, "type"), "tool_use")) continue;
                // Claude gives the input as a JSON value, while items carry JSON text, hence the
                // dump. A missing input becomes "null".
                items.push_back(function_call(member(element, "id"), member(element, "name"),
                                              member(element, "input").dump()));
                break;
            }
            case ApiFamily::gemini: {
                const auto& call = member(element, "functionCall");
                if (!call.is_object()) continue;
                nlohmann::json id = member(call, "id");
                // With `count` 5 and the call as second part, the id ends in "5-1". Only a null id
                // is replaced; one of another non-string type reaches `function_call` and throws.
                if (id.is_null()) id = std::string(made_up_gemini_call_id) + std::to_string(count) + "-" + std::to_string(i);
                const auto& args = member(call, "args");
                items.push_back(function_call(id, member(call, "name"), args.is_object() ? args.dump() : "{}"));
                break;
            }
            default: {
                if (!is_string(member(element, "type"), "function")) continue;
                const auto& function = member(element, "function");
                const auto& arguments = member(function, "arguments");
                // Chat completions already send the arguments as JSON text, which is passed on
                // untouched; an object here is refused, not dumped.
                if (!arguments.is_string()) throw Error("AI вернул некорректный вызов инструмента");
                items.push_back(function_call(member(element, "id"), member(function, "name"),
                                              arguments.get<std::string>()));
                break;
            }
        }
    }
    return items;
}

// Extra members such as "type" are ignored, since the ToolCall record does not deny unknown ones.
ToolCall read_tool_call(const nlohmann::json& item) { return json::from_value<ToolCall>(item); }

Draft Draft::parse(std::string_view answer) {
    Draft draft;
    try {
        draft = json::from_text<Draft>(unicode::trim(answer));
    } catch (const json::ReadError&) {
        // Puts a readable message on top and keeps the reader's own error as its cause in the
        // chain.
        rethrow_with("Модель вернула ответ вне формата карточки");
    }
    // Trimming comes before counting, so a title of spaces counts as 0 and is refused.
    draft.title = std::string(unicode::trim(draft.title));
    draft.body = std::string(unicode::trim(draft.body));
    // Counts Unicode scalars, not bytes: 160 Cyrillic letters take 320 bytes in UTF-8 and still
    // pass.
    const auto title_length = unicode::scalar_count(draft.title);
    if (title_length == 0 || title_length > 160) throw Error("Модель вернула некорректный заголовок");
    const auto body_length = unicode::scalar_count(draft.body);
    if (body_length == 0 || body_length > 12000) throw Error("Модель вернула некорректный текст");
    // Only the number of references is limited, 48 in each list; whether an index matches an
    // existing source or card is not checked here.
    if (draft.sourceIndexes.size() > 48 || draft.cardIndexes.size() > 48)
        throw Error("Модель вернула слишком много ссылок");
    return draft;
}

}  // namespace pellumbrax::ai
