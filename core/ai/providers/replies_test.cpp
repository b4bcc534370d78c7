/*
 * Runs the reply readers on small literal JSON replies, with no network or provider involved. The
 * tests follow a reply's path: streamed events, whole-reply text, tool calls as items, the reading
 * of one such item, and last the card draft. Most are tables of input and expected result, with
 * separate tables for inputs that must throw, where the exact user-facing message is compared. The
 * tests share no state, so they can run in any order.
 */
#include "core/ai/providers/replies.hpp"

#include <gtest/gtest.h>

#include "platform/error/error.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::ai {
namespace {

using nlohmann::json;
using testing::failure_message;

// Copies the borrowed views into strings so they can be compared with the expected vector; the
// event must still be alive at this point.
std::vector<std::string> pieces(const TextEvent& event) { return {event.pieces.begin(), event.pieces.end()}; }

TEST(TextEvent, PerFamily) {
    struct Case {
        ApiProvider provider;
        const char* event;
        std::vector<std::string> pieces;
        bool ends;
    };
    // An expected {""} differs from {}: the first is an event with an empty text, the second one
    // with no text at all. The Gemini row with "thought" shows that the middle part is dropped
    // while "a" and "b" stay separate pieces.
    const Case cases[] = {
        {ApiProvider::claude, R"({"type":"content_block_start","content_block":{"type":"text","text":""}})", {""}, false},
        {ApiProvider::claude, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"ab"}})", {"ab"}, false},
        {ApiProvider::claude, R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})", {}, false},
        {ApiProvider::claude, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", {}, false},
        {ApiProvider::claude, R"({"type":"message_stop"})", {}, true},
        {ApiProvider::gemini, R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"t","thought":true},{"text":"b"}]}}]})", {"a", "b"}, false},
        {ApiProvider::gemini, R"({"candidates":[{"content":{"parts":[{"text":"z"}]},"finishReason":"STOP"}]})", {"z"}, true},
        {ApiProvider::kimi, R"({"choices":[{"delta":{"content":""},"finish_reason":null}]})", {""}, false},
        {ApiProvider::grok, R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", {"x"}, true},
        {ApiProvider::openrouter, R"({"choices":[]})", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // Kept in a named variable because the pieces in `read` point into it; parsing inside the
        // call would leave them dangling before the comparison.
        const json event = json::parse(c.event);
        const auto read = text_event(c.provider, event);
        EXPECT_EQ(pieces(read), c.pieces);
        EXPECT_EQ(read.ends, c.ends);
    }
    // Each of these events reports an unfinished reply. "tool_calls" is among them, as a text
    // stream accepts only "stop".
    const std::pair<ApiProvider, const char*> refused[] = {
        {ApiProvider::claude, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"},
        {ApiProvider::claude, R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})"},
        {ApiProvider::gemini, R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"},
        {ApiProvider::openrouter, R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"},
    };
    // Matched to `refused` by index, so both lists must keep the same order and length. The last
    // message takes the provider's display name, which chat-completion errors are built from.
    const char* messages[] = {"Claude не завершил ответ", "Claude не завершил ответ", "Gemini не завершил ответ",
                              "OpenRouter не завершил ответ"};
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        const json event = json::parse(refused[i].second);
        EXPECT_EQ(failure_message([&] { text_event(refused[i].first, event); }), messages[i]);
    }
}

TEST(TextOutput, JoinsTextParts) {
    // The call between the two texts adds no blank line: the result is "a\nb", not "a\n\nb".
    EXPECT_EQ(text_output(ApiProvider::gemini, json::parse(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{}},{"text":"b"}]}}]})")), "a\nb");
    EXPECT_EQ(text_output(ApiProvider::claude, json::parse(R"({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"c"}]})")), "c");
    // A null content is an empty answer, not an error.
    EXPECT_EQ(text_output(ApiProvider::kimi, json::parse(R"({"choices":[{"message":{"content":null}}]})")), "");
    EXPECT_EQ(text_output(ApiProvider::grok, json::parse(R"({"choices":[{"message":{"content":"g"}}]})")), "g");
}

TEST(ToolOutput, PerFamily) {
    // The second call has no input, to pin down what its arguments become.
    const json claude = json::parse(R"({"content":[{"type":"text","text":"t"},{"type":"tool_use","id":"c1","name":"a","input":{"x":1}},{"type":"tool_use","id":"c2","name":"b"}]})");
    const auto items = tool_output(ApiProvider::claude, claude, 3);
    ASSERT_EQ(items.size(), 3u);
    // Claude's turn is rebuilt from the role and the whole content, so the text block and both
    // calls stay in it.
    EXPECT_EQ(items[0], json({{"type", "provider_message"}, {"message", {{"role", "assistant"}, {"content", claude["content"]}}}}));
    EXPECT_EQ(items[1], json({{"type", "function_call"}, {"call_id", "c1"}, {"name", "a"}, {"arguments", R"({"x":1})"}}));
    // The missing input is dumped as JSON null, giving the text "null"; Gemini's missing args
    // below give "{}" instead.
    EXPECT_EQ(items[2]["arguments"], "null");

    const json gemini = json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"t"},{"functionCall":{"name":"a","args":{"q":"v"}}},{"functionCall":{"id":"own","name":"b"}}]}}]})");
    const auto gemini_items = tool_output(ApiProvider::gemini, gemini, 5);
    ASSERT_EQ(gemini_items.size(), 3u);
    EXPECT_EQ(gemini_items[0]["message"], gemini["candidates"][0]["content"]);
    // Made from the count 5 passed in and the part index 1; the text part at index 0 is counted
    // too.
    EXPECT_EQ(gemini_items[1]["call_id"], "zembrook-gemini-5-1");
    EXPECT_EQ(gemini_items[1]["arguments"], R"({"q":"v"})");
    // An id sent by the provider is kept, so only the first call gets a made-up one.
    EXPECT_EQ(gemini_items[2]["call_id"], "own");
    EXPECT_EQ(gemini_items[2]["arguments"], "{}");

    const json chat = json::parse(R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"type":"function","id":"k","function":{"name":"n","arguments":"{}"}}]}}]})");
    const auto chat_items = tool_output(ApiProvider::kimi, chat, 1);
    ASSERT_EQ(chat_items.size(), 2u);
    EXPECT_EQ(chat_items[1], json({{"type", "function_call"}, {"call_id", "k"}, {"name", "n"}, {"arguments", "{}"}}));
    // Without calls only the "provider_message" item remains.
    EXPECT_EQ(tool_output(ApiProvider::grok, json::parse(R"({"choices":[{"message":{"content":"no calls"}}]})"), 1).size(), 1u);

    // Each reply breaks one thing: arguments given as an object, no id, no name. The other members
    // are valid, so the message can come only from the check meant.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"choices":[{"message":{"tool_calls":[{"type":"function","id":"k","function":{"name":"n","arguments":{}}}]}}]})",
         "AI вернул некорректный вызов инструмента"},
        {R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":{"name":"n","arguments":"{}"}}]}}]})",
         "AI не вернул ID вызова инструмента"},
        {R"({"choices":[{"message":{"tool_calls":[{"type":"function","id":"k","function":{"arguments":"{}"}}]}}]})",
         "AI не вернул название инструмента"},
    };
    for (const auto& [reply, message] : refused) {
        const json parsed = json::parse(reply);
        EXPECT_EQ(failure_message([&] { tool_output(ApiProvider::openrouter, parsed, 1); }), message);
    }
}

TEST(ToolCallReader, ObjectAndArrayForms) {
    // The item has both "id" and "call_id"; only the latter is read, and the extra members are
    // ignored.
    EXPECT_EQ(read_tool_call(json::parse(R"({"type":"function_call","id":"i","name":"n","call_id":"c","arguments":"{}"})")),
              (ToolCall{"n", "c", "{}"}));
    // The array form goes by position, in the order in which the record lists its fields: name,
    // call_id, arguments.
    EXPECT_EQ(read_tool_call(json::parse(R"(["n","c","{}"])")), (ToolCall{"n", "c", "{}"}));
    EXPECT_EQ(failure_message([] { read_tool_call(json::parse(R"({"name":"n","arguments":"{}"})")); }), "missing field `call_id`");
    EXPECT_EQ(failure_message([] { read_tool_call(json::parse(R"({"name":"n","call_id":"c","arguments":{}})")); }),
              "invalid type: map, expected a string");
    // The array must have exactly three elements; two and four both fail, as does a value that is
    // neither object nor array.
    EXPECT_THROW(read_tool_call(json::parse(R"(["n","c"])")), Error);
    EXPECT_THROW(read_tool_call(json::parse(R"(["n","c","a","d"])")), Error);
    EXPECT_THROW(read_tool_call(json("text")), Error);
}

// Builds a valid answer apart from what the caller puts in. It leaves out "layerIcon", so the
// parse also shows that this member is optional. The source indexes run from 0 to sources - 1.
std::string draft_text(const std::string& title, const std::string& body, std::size_t sources = 0) {
    json indexes = json::array();
    for (std::size_t i = 0; i < sources; ++i) indexes.push_back(i);
    return json({{"title", title}, {"body", body}, {"sourceIndexes", indexes}, {"cardIndexes", json::array()}}).dump();
}

TEST(DraftParse, ChecksInOrder) {
    const Draft draft = Draft::parse("\n  " + draft_text("  Заголовок ", " Текст\n") + " \n");
    EXPECT_EQ(draft.title, "Заголовок");
    EXPECT_EQ(draft.body, "Текст");
    EXPECT_EQ(draft.layerIcon, std::nullopt);
    // Each letter takes two bytes in UTF-8, so a limit counted in bytes would refuse this title.
    std::string letters;
    for (int i = 0; i < 160; ++i) letters += "ж";
    // Both limits are met exactly, 160 letters and 48 sources, and must pass; the table below goes
    // one over each.
    EXPECT_NO_THROW(Draft::parse(draft_text(letters, "b", 48)));
    struct Case {
        std::string text;
        const char* message;
    };
    // The first five rows read well as JSON and fail the later checks; the others fail in the
    // reader: an unknown member, a negative index, a repeated key and text after the object.
    const Case cases[] = {
        {draft_text(letters + "ж", "b"), "Модель вернула некорректный заголовок"},
        {draft_text(" ", "b"), "Модель вернула некорректный заголовок"},
        {draft_text("t", "   "), "Модель вернула некорректный текст"},
        {draft_text("t", std::string(12001, 'x')), "Модель вернула некорректный текст"},
        {draft_text("t", "b", 49), "Модель вернула слишком много ссылок"},
        {R"({"title":"t","body":"b","sourceIndexes":[],"cardIndexes":[],"summary":"s"})",
         "Модель вернула ответ вне формата карточки"},
        {R"({"title":"t","body":"b","sourceIndexes":[-1],"cardIndexes":[]})", "Модель вернула ответ вне формата карточки"},
        {R"({"title":"t","title":"u","body":"b","sourceIndexes":[],"cardIndexes":[]})",
         "Модель вернула ответ вне формата карточки"},
        {draft_text("t", "b") + "x", "Модель вернула ответ вне формата карточки"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_message([&] { Draft::parse(c.text); }), c.message) << c.text;
    // Uses the unknown-member input from the table again, now to see that the reader's own reason
    // is still found in the error chain beneath the general message.
    try {
        Draft::parse(R"({"title":"t","body":"b","sourceIndexes":[],"cardIndexes":[],"summary":"s"})");
    } catch (const Error&) {
        EXPECT_NE(error_chain(std::current_exception()).find("unknown field `summary`"), std::string::npos);
    }
}

}  // namespace
}  // namespace pellumbrax::ai
