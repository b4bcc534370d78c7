#include "core/ai/providers/streaming.hpp"

#include <gtest/gtest.h>

#include "platform/error/error.hpp"
#include "testing/deep_json.hpp"
#include "testing/failure.hpp"
#include "testing/fake_server.hpp"

namespace pellumbrax::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeServer;
using testing::failure;
using testing::sse;

const char* const schema = R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})";

StructuredRequest structured_request(std::string model = "m-1") {
    StructuredRequest request;
    request.timeout = 5s;
    request.model = std::move(model);
    request.schema_name = "answer";
    request.schema = schema;
    request.instructions = "Answer.";
    request.prompt = "Question";
    request.max_output_tokens = 100;
    return request;
}

ToolRequest tool_request(std::string model = "m-1") {
    ToolRequest request;
    request.timeout = 5s;
    request.model = std::move(model);
    request.instructions = "Use tools.";
    request.input = {{{"role", "user"}, {"content", "go"}}};
    request.tools = {{{"type", "function"}, {"name", "finish"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}};
    request.final_tool = "finish";
    request.max_output_tokens = 100;
    return request;
}

// One test's client, fake and access, with the usage reports it received.
struct Call {
    FakeServer server;
    http::Client client;
    Endpoints endpoints = Endpoints::under(server.url());
    Access access;
    std::vector<UsageReport> reports;
    UsageObserver observer = [this](UsageReport report) { reports.push_back(std::move(report)); };
    std::stop_source stop;

    explicit Call(Access a = OpenAiKey{}) : access(std::move(a)) {}
    Connection connection() { return {client, endpoints, access, "secret", observer, stop.get_token()}; }
};

// --- cutting streams into events ---------------------------------------------------------------

TEST(ResponseEvents, ChunkingDoesNotChangeTheEvents) {
    const std::string body =
        ": comment\r\nevent: x\r\nid: 1\r\nretry: 5\r\ndata:{\"a\":\"ж\"}\r\n\r\n"
        "data: {\"b\":\n"
        "data:  2}\n\n"
        "data\n\n"
        "data:\n\n"
        "\n"
        "data: [DONE]\n\n"
        "data: {\"c\":1}\r\r\n\n"
        "data: {\"never\":1}\n";
    ResponseEvents whole;
    const auto expected = whole.read(body);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[0], json({{"a", "ж"}}));
    EXPECT_EQ(expected[1], json({{"b", 2}}));
    EXPECT_EQ(expected[2], json({{"c", 1}}));
    ResponseEvents bytes;
    std::vector<json> found;
    for (const char c : body) {
        for (auto& event : bytes.read(std::string_view(&c, 1))) found.push_back(std::move(event));
    }
    EXPECT_EQ(found, expected);
}

TEST(ResponseEvents, LimitsAndBrokenEvents) {
    ResponseEvents exact;
    EXPECT_NO_THROW(exact.read(std::string(4 * 1024 * 1024, 'x')));
    ResponseEvents over;
    over.read(std::string(4 * 1024 * 1024 - 1, 'x'));
    EXPECT_EQ(failure([&] { over.read("yy"); }), "Событие OpenAI превышает допустимый размер");
    ResponseEvents data;
    data.read("data:" + std::string(2 * 1024 * 1024, 'x') + "\n");
    EXPECT_EQ(failure([&] { data.read("data:" + std::string(2 * 1024 * 1024, 'x') + "\n"); }),
              "Событие OpenAI превышает допустимый размер");
    ResponseEvents broken;
    EXPECT_EQ(failure([&] { broken.read("data: {\"a\":\n\n"); }).rfind("Повреждено событие OpenAI: ", 0), 0u);
    for (std::size_t levels : testing::too_deep_levels) {
        ResponseEvents deep;
        EXPECT_EQ(failure([&] { deep.read(testing::with_nested(R"(data: {"type":"x","item":)", levels, "}\n\n")); }),
                  "Повреждено событие OpenAI: recursion limit exceeded at line 1 column 146")
            << levels;
        const std::vector<json> next = deep.read("data: {\"type\":\"y\"}\n\n");  // the next event is read
        EXPECT_EQ(next, (std::vector<json>{json{{"type", "y"}}}));
    }
}

TEST(UsageEvent, SubscriptionWindows) {
    struct Case {
        const char* event;
        std::size_t windows;
    };
    const Case cases[] = {
        {R"({"type":"codex.rate_limits","limit_name":"CODEX","rate_limits":{"primary":{"used_percent":5,"window_minutes":300,"reset_at":17},"secondary":{"used_percent":1.5}}})", 2},
        {R"({"type":"codex.rate_limits","metered_limit_name":"other","rate_limits":{"primary":{"used_percent":5}}})", 0},
        {R"({"type":"codex.rate_limits","rate_limits":{"primary":{"used_percent":5}}})", 1},
        {R"({"type":"codex.rate_limits","rate_limits":{"primary":{"used_percent":0,"window_minutes":0,"reset_at":0},"secondary":{"used_percent":"5"}}})", 0},
        {R"({"type":"codex.rate_limits","rate_limits":{"primary":{"used_percent":-1,"window_minutes":5}}})", 0},
        {R"({"type":"other","rate_limits":{"primary":{"used_percent":5}}})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_event(json::parse(c.event)).size(), c.windows) << c.event;
    const auto windows = usage_event(json::parse(cases[0].event));
    EXPECT_EQ(windows[0], (UsageWindow{"primary", 5, 300u, 17u}));
    EXPECT_EQ(windows[1], (UsageWindow{"secondary", 1.5, std::nullopt, std::nullopt}));
}

// --- the Responses API -------------------------------------------------------------------------

std::string delta(const std::string& text) {
    return json({{"type", "response.output_text.delta"}, {"delta", text}}).dump();
}
std::string completed(const json& output = json::array()) {
    return json({{"type", "response.completed"}, {"response", {{"output", output}}}}).dump();
}

FakeServer::Reply stream_reply(std::string body, std::size_t chunk = 0) {
    FakeServer::Reply reply;
    reply.body = std::move(body);
    reply.content_type = "text/event-stream";
    reply.chunk = chunk;
    return reply;
}

TEST(ResponsesStreaming, SameAnswerInOneByteChunksAndAtOnce) {
    const std::string body = sse({R"({"type":"response.created"})", delta("{\"a\":"), delta("1, \"ж\":"), delta("2}"),
                                  completed()}) + "data: [DONE]\n\n";
    std::vector<std::vector<std::string>> deltas;
    std::vector<std::string> answers;
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
        Call setup;
        setup.server.reply("/v1/responses", stream_reply(body, chunk));
        std::vector<std::string> pieces;
        answers.push_back(responses_streaming(setup.connection(), structured_request(),
                                              [&](std::string_view piece) { pieces.emplace_back(piece); }));
        deltas.push_back(pieces);
        const auto sent = json::parse(setup.server.seen().at(0).body);
        EXPECT_EQ(sent["text"]["format"]["type"], "json_schema");
        EXPECT_EQ(setup.server.seen().at(0).get_header_value("Accept"), "text/event-stream");
    }
    EXPECT_EQ(answers[0], "{\"a\":1, \"ж\":2}");
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(deltas[0], (std::vector<std::string>{"{\"a\":", "1, \"ж\":", "2}"}));
    EXPECT_EQ(deltas[1], deltas[0]);
}

TEST(ResponsesStreaming, TextFromTheCompletedOutput) {
    Call setup;
    const json output = json::parse(R"([{"type":"reasoning"},{"type":"message","content":[{"type":"output_text","text":"{\"a\":"},{"type":"refusal"},{"type":"output_text","text":"1}"}]}])");
    setup.server.reply("/v1/responses", stream_reply(sse({completed(output)})));
    std::vector<std::string> pieces;
    EXPECT_EQ(responses_streaming(setup.connection(), structured_request(),
                                  [&](std::string_view piece) { pieces.emplace_back(piece); }),
              "{\"a\":1}");
    EXPECT_EQ(pieces, std::vector<std::string>{"{\"a\":1}"});
}

TEST(ResponsesStreaming, FailuresOfTheStream) {
    struct Case {
        std::string body;
        const char* message;
    };
    const Case cases[] = {
        {sse({delta("{\"a\":1}")}), "Ответ OpenAI завершился без подтверждения результата"},
        {sse({delta("x"), R"({"type":"response.incomplete"})"}), "OpenAI не успел завершить генерацию"},
        {sse({R"({"type":"response.output_text.delta","delta":5})"}), "В ответе OpenAI отсутствует текст"},
        {sse({completed()}), "OpenAI не вернул текст результата"},
        {sse({delta(" \n "), completed()}), "OpenAI не вернул текст результата"},
        {sse({delta(std::string(2 * 1024 * 1024, 'x')), delta("y"), completed()}), "Ответ OpenAI слишком большой"},
    };
    for (const auto& c : cases) {
        Call setup;
        setup.server.reply("/v1/responses", stream_reply(c.body));
        EXPECT_EQ(failure([&] { responses(setup.connection(), structured_request()); }), c.message);
    }
    Call exact;
    exact.server.reply("/v1/responses", stream_reply(sse({delta(std::string(2 * 1024 * 1024, 'x')), completed()})));
    EXPECT_EQ(responses(exact.connection(), structured_request()).size(), 2u * 1024 * 1024);
    // Nothing after the completing event counts, an error event included.
    Call after;
    after.server.reply("/v1/responses", stream_reply(sse({delta("{\"a\":1}"), completed(), R"({"type":"error","code":"x"})"})));
    EXPECT_EQ(responses(after.connection(), structured_request()), "{\"a\":1}");
    Call failed;
    failed.server.reply("/v1/responses", stream_reply(sse({R"({"type":"response.failed","response":{"error":{"code":"server_error"}}})"})));
    EXPECT_NE(failure([&] { responses(failed.connection(), structured_request()); }), "no error");
}

TEST(ResponsesStreaming, SubscriptionUsageEvents) {
    const std::string limits = R"({"type":"codex.rate_limits","limit_name":"Codex","rate_limits":{"primary":{"used_percent":40}}})";
    for (const bool subscription : {true, false}) {
        Call setup(subscription ? Access(ChatGptSubscription{}) : Access(OpenAiKey{}));
        setup.server.reply("/v1/responses", stream_reply(sse({limits, delta("{\"a\":1}"), completed()})));
        EXPECT_EQ(responses(setup.connection(), structured_request()), "{\"a\":1}");
        EXPECT_EQ(setup.reports.size(), subscription ? 1u : 0u);
    }
}

TEST(ResponsesStreaming, StalledStreamIsCutOffAtTheTimeOut) {
    Call setup;
    auto reply = stream_reply(sse({delta("{\"a\":"), completed()}));
    reply.stall_at = reply.body.find("\n\n") + 2;
    setup.server.reply("/v1/responses", reply);
    auto request = structured_request();
    request.timeout = 300ms;
    std::vector<std::string> pieces;
    const auto message = failure(
        [&] { responses_streaming(setup.connection(), request, [&](std::string_view p) { pieces.emplace_back(p); }); });
    EXPECT_EQ(message, "Ответ OpenAI прервался: operation timed out");
    EXPECT_EQ(pieces, std::vector<std::string>{"{\"a\":"});
}

TEST(ResponsesStreaming, CancelledRequestStopsTheTransfer) {
    Call setup;
    auto reply = stream_reply(sse({delta("{\"a\":"), completed()}));
    reply.stall_at = reply.body.find("\n\n") + 2;
    setup.server.reply("/v1/responses", reply);
    auto request = structured_request();
    request.timeout = 60s;
    const auto message = failure(
        [&] { responses_streaming(setup.connection(), request, [&](std::string_view) { setup.stop.request_stop(); }); });
    EXPECT_EQ(message, "Ответ OpenAI прервался: request cancelled");
    EXPECT_TRUE(setup.server.abandoned());
}

TEST(ResponsesTools, PreviewsOfTheFinalTool) {
    const std::string added = R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc1","name":"finish","arguments":""}})";
    const auto args = [](const char* id, const char* text) {
        return json({{"type", "response.function_call_arguments.delta"}, {"item_id", id}, {"delta", text}}).dump();
    };
    const json call = {{"type", "function_call"}, {"id", "fc1"}, {"call_id", "c1"}, {"name", "finish"}, {"arguments", "{\"a\":1}"}};
    const std::string done = json({{"type", "response.output_item.done"}, {"item", call}}).dump();
    const json output = json::array({{{"type", "reasoning"}, {"encrypted_content", "e"}}, call});
    struct Case {
        std::vector<std::string> events;
        std::vector<std::string> texts;
        int starts;
    };
    const Case cases[] = {
        {{args("fc1", "early"), added, args("fc1", "{\"a\""), args("other", "x"), args("fc1", ":"), args("fc1", "1}"), done, completed(output)},
         {"", "{\"a\"", ":", "1}"}, 1},
        {{added, done, completed(output)}, {"", "{\"a\":1}"}, 2},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
            Call setup;
            setup.server.reply("/v1/responses", stream_reply(sse(c.events), chunk));
            int starts = 0;
            std::vector<std::string> texts;
            const auto items = tool_response(setup.connection(), tool_request(), [&] { ++starts; },
                                             [&](std::string_view t) { texts.emplace_back(t); });
            EXPECT_EQ(items, std::vector<json>(output.begin(), output.end()));
            EXPECT_EQ(starts, c.starts);
            EXPECT_EQ(texts, c.texts);
        }
    }
    Call broken;
    broken.server.reply("/v1/responses", stream_reply(sse({R"({"type":"response.output_item.done","item":{"type":"function_call","name":"finish"}})", completed()})));
    EXPECT_EQ(failure([&] { tool_response(broken.connection(), tool_request(), {}, {}); }),
              "Повреждён вызов инструмента OpenAI: missing field `call_id`");
}

// --- other providers ---------------------------------------------------------------------------

struct Family {
    ApiProvider provider;
    std::string path;
    std::string body;
};

std::vector<Family> streamed_families() {
    return {
        {ApiProvider::claude, "/v1/messages",
         sse({R"({"type":"message_start","message":{"id":"m"}})",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"```json\n{\"a\":"}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"1}\n```"}})",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", R"({"type":"message_stop"})"})},
        {ApiProvider::gemini, "/v1beta/models/m-1:streamGenerateContent",
         sse({R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"{\"a\":"}]}}]})",
              R"({"candidates":[{"content":{"parts":[{"text":"1}"}]},"finishReason":"STOP"}]})"})},
        {ApiProvider::kimi, "/v1/chat/completions",
         sse({R"({"choices":[{"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
              R"({"choices":[{"delta":{"content":"{\"a\":"},"finish_reason":null}]})",
              R"({"choices":[{"delta":{"content":"1}"},"finish_reason":"stop"}]})"}) +
             "data: [DONE]\n\n"},
    };
}

TEST(ProviderStreaming, SameAnswerInOneByteChunksAndAtOnce) {
    for (const auto& family : streamed_families()) {
        SCOPED_TRACE(family.provider.id());
        std::vector<std::vector<std::string>> deltas;
        for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
            Call setup(ProviderKey{family.provider});
            setup.server.reply(family.path, stream_reply(family.body, chunk));
            std::vector<std::string> pieces;
            EXPECT_EQ(responses_streaming(setup.connection(), structured_request(),
                                          [&](std::string_view piece) { pieces.emplace_back(piece); }),
                      "{\"a\":1}");
            deltas.push_back(pieces);
            const auto seen = setup.server.seen().at(0);
            EXPECT_EQ(seen.get_header_value("Accept"), "text/event-stream");
            const auto sent = json::parse(seen.body);
            if (family.provider == ApiProvider::gemini) {
                EXPECT_EQ(seen.get_param_value("alt"), "sse");
                EXPECT_FALSE(sent.contains("stream"));
            } else {
                EXPECT_EQ(sent["stream"], true);
            }
        }
        EXPECT_FALSE(deltas[0].empty());
        EXPECT_EQ(deltas[1], deltas[0]);
    }
}

TEST(ProviderStreaming, FailuresOfTheStream) {
    struct Case {
        ApiProvider provider;
        std::string body;
        const char* message;
    };
    const Case cases[] = {
        {ApiProvider::grok, sse({R"({"choices":[{"delta":{"content":"{\"a\":1}"},"finish_reason":null}]})"}),
         "Поток Grok завершился без полного ответа"},
        {ApiProvider::openrouter, sse({R"({"error":{"message":"overloaded"}})"}), "Поток OpenRouter прерван"},
        {ApiProvider::claude, sse({R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"}), "Claude не завершил ответ"},
        {ApiProvider::kimi, sse({R"({"choices":[{"delta":{"content":"{}"},"finish_reason":"stop"}]})"}),
         "Модель вернула ответ вне формата карточек"},
        {ApiProvider::kimi, sse({R"({"choices":[{"delta":{"content":"```json```"},"finish_reason":"stop"}]})"}),
         "Kimi не вернул полный ответ"},
    };
    for (const auto& c : cases) {
        Call setup(ProviderKey{c.provider});
        setup.server.reply(c.provider == ApiProvider::claude ? "/v1/messages"
                           : c.provider == ApiProvider::openrouter ? "/api/v1/chat/completions"
                                                                   : "/v1/chat/completions",
                           stream_reply(c.body));
        const auto request = structured_request(c.provider == ApiProvider::openrouter ? "v/m-1" : "m-1");
        EXPECT_EQ(failure([&] { responses_streaming(setup.connection(), request, [](std::string_view) {}); }),
                  c.message);
    }
}

TEST(ProviderStreaming, WholeJsonReplyToAStreamedRequest) {
    Call setup(ProviderKey{ApiProvider::grok});
    FakeServer::Reply reply;
    reply.content_type = "application/json; charset=utf-8";
    reply.body = R"({"choices":[{"message":{"content":"{\"a\":2}"},"finish_reason":"stop"}]})";
    setup.server.reply("/v1/chat/completions", reply);
    std::vector<std::string> pieces;
    EXPECT_EQ(responses_streaming(setup.connection(), structured_request(),
                                  [&](std::string_view piece) { pieces.emplace_back(piece); }),
              "{\"a\":2}");
    EXPECT_EQ(pieces, std::vector<std::string>{"{\"a\":2}"});
}

TEST(ProviderStreaming, StalledAndCancelledStreams) {
    const std::string body = sse({R"({"choices":[{"delta":{"content":"{\"a\":"},"finish_reason":null}]})",
                                  R"({"choices":[{"delta":{"content":"1}"},"finish_reason":"stop"}]})"});
    for (const bool cancel : {false, true}) {
        Call setup(ProviderKey{ApiProvider::kimi});
        auto reply = stream_reply(body);
        reply.stall_at = body.find("\n\n") + 2;
        setup.server.reply("/v1/chat/completions", reply);
        auto request = structured_request();
        request.timeout = cancel ? 60s : 300ms;
        const auto message = failure([&] {
            responses_streaming(setup.connection(), request, [&](std::string_view) {
                if (cancel) setup.stop.request_stop();
            });
        });
        EXPECT_EQ(message, cancel ? "request cancelled" : "operation timed out");
        EXPECT_TRUE(setup.server.abandoned());
    }
}

TEST(ProviderStructured, UnstreamedAnswersAreCheckedAgainstTheSchema) {
    struct Case {
        std::string text;
        std::string answer;  // empty: the call fails with `message`
        const char* message;
    };
    const Case cases[] = {
        {"```json\n{\"a\":1}\n```", "{\"a\":1}", ""},
        {"  ```\n{\"a\":3}```  ", "{\"a\":3}", ""},
        {"{\"a\":1}\n```", "", "Модель вернула ответ вне формата карточек: "},
        {"```JSON\n{\"a\":1}\n```", "", "Модель вернула ответ вне формата карточек: "},
        {"```json```", "", "Kimi не вернул полный ответ"},
        {"{\"b\":1}", "", "Модель вернула ответ вне формата карточек"},
        {"{\"a\":\"one\"}", "", "Модель вернула ответ вне формата карточек"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Call setup(ProviderKey{ApiProvider::kimi});
        FakeServer::Reply reply;
        reply.body = json({{"choices", {{{"message", {{"content", c.text}}}}}}}).dump();
        setup.server.reply("/v1/chat/completions", reply);
        if (!c.answer.empty()) {
            EXPECT_EQ(responses(setup.connection(), structured_request()), c.answer);
            continue;
        }
        const auto message = failure([&] { responses(setup.connection(), structured_request()); });
        if (std::string_view(c.message).ends_with(": ")) EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        else EXPECT_EQ(message, c.message);
    }
}

TEST(ProviderTools, FinalToolPreviewsPerFamily) {
    const Family families[] = {
        {ApiProvider::claude, "/v1/messages",
         R"({"content":[{"type":"text","text":"t"},{"type":"tool_use","id":"u1","name":"finish","input":{"a":1}},{"type":"tool_use","id":"u2","name":"look","input":{}},{"type":"tool_use","id":"u3","name":"finish","input":{"a":2}}]})"},
        {ApiProvider::gemini, "/v1beta/models/m-1:generateContent",
         R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"finish","args":{"a":1}}},{"functionCall":{"name":"look"}},{"functionCall":{"id":"g","name":"finish","args":{"a":2}}}]}}]})"},
        {ApiProvider::openrouter, "/api/v1/chat/completions",
         R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"type":"function","id":"o1","function":{"name":"finish","arguments":"{\"a\":1}"}},{"type":"function","id":"o2","function":{"name":"look","arguments":"{}"}},{"type":"function","id":"o3","function":{"name":"finish","arguments":"{\"a\":2}"}}]}}]})"},
    };
    for (const auto& family : families) {
        SCOPED_TRACE(family.provider.id());
        Call setup(ProviderKey{family.provider});
        FakeServer::Reply reply;
        reply.body = family.body;
        reply.headers = {{"x-ratelimit-limit-requests", "10"}, {"x-ratelimit-remaining-requests", "9"},
                         {"anthropic-ratelimit-requests-limit", "10"}, {"anthropic-ratelimit-requests-remaining", "9"}};
        setup.server.reply(family.path, reply);
        int starts = 0;
        std::vector<std::string> texts;
        auto request = tool_request(family.provider == ApiProvider::openrouter ? "v/m-1" : "m-1");
        if (family.provider == ApiProvider::openrouter) setup.server.reply("/api/v1/chat/completions", reply);
        const auto items = tool_response(setup.connection(), request, [&] { ++starts; },
                                         [&](std::string_view t) { texts.emplace_back(t); });
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0]["type"], "provider_message");
        EXPECT_EQ(starts, 2);
        EXPECT_EQ(texts, (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}"}));
        if (family.provider != ApiProvider::gemini) {
            EXPECT_EQ(setup.reports.size(), 1u);
        }
        EXPECT_EQ(json::parse(setup.server.seen().at(0).body).contains("stream"), false);
    }
}

}  // namespace
}  // namespace pellumbrax::ai
