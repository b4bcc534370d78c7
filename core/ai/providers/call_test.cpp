#include "core/ai/providers/call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/ai/providers/bodies.hpp"
#include "platform/error/error.hpp"
#include "testing/closed_port.hpp"
#include "testing/deep_json.hpp"
#include "testing/failure.hpp"
#include "testing/fake_server.hpp"

namespace pellumbrax::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::closed_port;
using testing::failure;
using testing::FakeServer;

class ProviderCall : public ::testing::Test {
protected:
    FakeServer fake;
    Endpoints endpoints = Endpoints::under(fake.url());
    http::Client client;
    std::vector<UsageReport> reports;
    UsageObserver observer = [this](UsageReport report) { reports.push_back(std::move(report)); };
};

TEST_F(ProviderCall, ClaudeHeadersOnTheWireCarryNoAuthorization) {
    fake.reply("/v1/messages", {200, R"({"content":[]})", "application/json",
                                {{"anthropic-ratelimit-requests-limit", "50"}, {"anthropic-ratelimit-requests-remaining", "49"}}});
    const json body = completion_body(ApiProvider::claude, "claude-opus-5", "high", "sys", {{{"role", "user"}, {"content", "q"}}}, 500);
    const json reply = post(client, endpoints, ApiProvider::claude, ApiKey{"sk-ant"},
                            completion_path(ApiProvider::claude, "claude-opus-5"), body, 5s, observer);
    EXPECT_EQ(reply, json({{"content", json::array()}}));

    const auto seen = fake.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/messages");
    EXPECT_EQ(seen.get_header_value("x-api-key"), "sk-ant");
    EXPECT_EQ(seen.get_header_value("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(seen.has_header("Authorization"));
    EXPECT_EQ(json::parse(seen.body), body);

    ASSERT_EQ(reports.size(), 1u);
    const auto& limits = std::get<RateLimits>(reports[0]);
    EXPECT_EQ(limits.provider, ApiProvider::claude);
    EXPECT_EQ(limits.model, "claude-opus-5");
}

TEST_F(ProviderCall, HeadersOnTheWirePerCredential) {
    struct Case {
        ApiProvider provider;
        Credential credential;
        std::map<std::string, std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {ApiProvider::openrouter, ApiKey{"or-key"},
         {{"Authorization", "Bearer or-key"}, {"X-OpenRouter-Title", "Pellumbrax"}}, {"x-api-key"}},
        {ApiProvider::gemini, ApiKey{"g-key"}, {{"x-goog-api-key", "g-key"}}, {"Authorization", "x-goog-user-project"}},
        {ApiProvider::gemini, GoogleToken{"ya29", "my-project"},
         {{"Authorization", "Bearer ya29"}, {"x-goog-user-project", "my-project"}}, {"x-goog-api-key"}},
        {ApiProvider::kimi, ApiKey{"km"}, {{"Authorization", "Bearer km"}}, {"anthropic-version", "X-OpenRouter-Title"}},
        {ApiProvider::grok, ApiKey{"xai"}, {{"Authorization", "Bearer xai"}}, {"x-api-key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.id());
        auto request = c.provider.request(endpoints, http::Method::get, "/models", c.credential);
        request.query({{"pageSize", "100"}}).timeout(5s);
        decode(client, c.provider, request);
        const auto seen = fake.last();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.path, std::string(c.provider.base_path()) + "/models");
        EXPECT_EQ(seen.get_param_value("pageSize"), "100");
        for (const auto& [name, value] : c.present) EXPECT_EQ(seen.get_header_value(name.c_str()), value) << name;
        for (const auto& name : c.absent) EXPECT_FALSE(seen.has_header(name.c_str())) << name;
    }
}

TEST_F(ProviderCall, StatusErrorsAfterRatesAreObserved) {
    fake.reply("/v1/chat/completions", {429, R"({"error":{"message":"slow down"}})", "application/json",
                                        {{"x-ratelimit-limit-requests", "60"}, {"x-ratelimit-remaining-requests", "0"}}});
    const json body = completion_body(ApiProvider::grok, "grok-4.5", "", "s", {}, 10);
    EXPECT_EQ(failure([&] { post(client, endpoints, ApiProvider::grok, ApiKey{"k"}, "/chat/completions", body, 5s, observer); }),
              "Grok сообщил о превышении квоты или лимита запросов");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::get<RateLimits>(reports[0]).windows[0].remaining, 0u);

    fake.reply("/v1/chat/completions", {503, "busy", "text/plain",
                                        {{"x-ratelimit-limit-requests", "60"}, {"x-ratelimit-remaining-requests", "1"}}});
    EXPECT_EQ(failure([&] { post(client, endpoints, ApiProvider::kimi, ApiKey{"k"}, "/chat/completions", body, 5s, observer); }),
              "Kimi вернул ошибку HTTP 503 Service Unavailable");
    EXPECT_EQ(reports.size(), 1u);  // a 503 reply is not read for rates
}

TEST_F(ProviderCall, ReplyCapAndBrokenJson) {
    // A JSON string of exactly 16 MiB is read; one byte more is refused.
    std::string exact(max_reply_bytes, 'a');
    exact.front() = '"';
    exact.back() = '"';
    fake.reply("/v1beta/exact", {200, exact, "application/json", {}});
    fake.reply("/v1beta/over", {200, exact + " ", "application/json", {}});
    fake.reply("/v1beta/broken", {200, "{\"a\":", "application/json", {}});
    const auto get = [&](const char* path) {
        auto request = ApiProvider(ApiProvider::gemini).request(endpoints, http::Method::get, path, ApiKey{"k"});
        return decode(client, ApiProvider::gemini, request.timeout(60s));
    };
    EXPECT_EQ(get("/exact").get_ref<const std::string&>().size(), max_reply_bytes - 2);
    EXPECT_EQ(failure([&] { get("/over"); }), "Ответ AI слишком большой");
    EXPECT_THAT(failure([&] { get("/broken"); }), ::testing::StartsWith("AI вернул некорректный ответ: "));
    for (std::size_t levels : testing::too_deep_levels) {
        fake.reply("/v1beta/deep",
                   {200, testing::with_nested(R"({"candidates":)", levels, "}"), "application/json", {}});
        EXPECT_EQ(failure([&] { get("/deep"); }),
                  "AI вернул некорректный ответ: recursion limit exceeded at line 1 column 141")
            << levels;
    }
    fake.reply("/v1beta/small", {200, R"({"a":1})", "application/json", {}});
    EXPECT_EQ(get("/small"), (nlohmann::json{{"a", 1}}));  // the next reply is read as before
}

TEST(ReplyBuffer, CapIsCheckedBeforeAppending) {
    ReplyBuffer buffer;
    buffer.append(std::string(max_reply_bytes - 1, 'x'));
    buffer.append("y");
    EXPECT_EQ(buffer.bytes().size(), max_reply_bytes);
    EXPECT_THROW(buffer.append("z"), Error);
    EXPECT_EQ(buffer.bytes().size(), max_reply_bytes);
    EXPECT_EQ(parse_reply("[1]"), json({1}));
}

TEST_F(ProviderCall, UnreachableProviderKeepsTheCause) {
    const auto unreachable = Endpoints::under("http://127.0.0.1:" + std::to_string(closed_port()));
    std::size_t observed = 0;
    const UsageObserver count = [&](UsageReport) { ++observed; };
    const std::string message = failure([&] {
        post(client, unreachable, ApiProvider::openrouter, ApiKey{"k"}, "/chat/completions", json::object(), 5s, count);
    });
    EXPECT_THAT(message, ::testing::StartsWith("Не удалось связаться с OpenRouter: "));
    EXPECT_EQ(observed, 0u);
}

TEST_F(ProviderCall, ResponsesRequestOnTheWire) {
    StructuredRequest request;
    request.model = "gpt-6.2-sol";
    request.schema_name = "card";
    request.schema = "{}";
    request.max_output_tokens = 100;
    const json body = request.body(ChatGptSubscription{});
    const auto call = responses_request(endpoints, "access-token", body, 5s);
    EXPECT_EQ(call.model, "gpt-6.2-sol");
    EXPECT_EQ(call.request.debug_string().find("access-token"), std::string::npos);

    fake.reply("/v1/responses", {200, "data: {}\n\n", "text/event-stream",
                                 {{"x-codex-primary-used-percent", "25"}, {"x-codex-primary-window-minutes", "300"},
                                  {"x-ratelimit-limit-requests", "9"}, {"x-ratelimit-remaining-requests", "8"}}});
    std::string streamed;
    send_responses(client, ChatGptSubscription{}, call, observer, [&](std::string_view chunk) {
        streamed.append(chunk);
        return true;
    });
    EXPECT_EQ(streamed, "data: {}\n\n");

    const auto seen = fake.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer access-token");
    EXPECT_EQ(seen.get_header_value("Accept"), "text/event-stream");
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(seen.has_header("ChatGPT-Account-Id"));
    EXPECT_FALSE(seen.has_header("User-Agent"));
    EXPECT_EQ(json::parse(seen.body), body);
    EXPECT_FALSE(json::parse(seen.body).contains("max_output_tokens"));

    // A subscription reports its windows, not the rate-limit headers.
    ASSERT_EQ(reports.size(), 1u);
    const auto& windows = std::get<std::vector<UsageWindow>>(reports[0]);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].used_percent, 25);

    // A key reports the rate limits of provider "openai" with the request's model.
    send_responses(client, OpenAiKey{}, call, observer, [](std::string_view) { return true; });
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(std::get<RateLimits>(reports[1]).provider, ApiProvider::openai);
    EXPECT_EQ(std::get<RateLimits>(reports[1]).model, "gpt-6.2-sol");
}

TEST_F(ProviderCall, ResponsesFailures) {
    EXPECT_EQ(failure([&] { responses_request(endpoints, "t", json{{"model", 5}}, 5s); }),
              "В запросе OpenAI отсутствует модель");
    EXPECT_EQ(failure([&] { responses_request(endpoints, "t", json::object(), 5s); }),
              "В запросе OpenAI отсутствует модель");
    EXPECT_EQ(fake.count(), 0u);

    const auto call = responses_request(endpoints, "t", json{{"model", "gpt-x"}}, 5s);
    const auto never = [](std::string_view) -> bool { throw Bug("a failed reply has no events"); };
    struct Case {
        Access access;
        int status;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {OpenAiKey{}, 404, R"({"error":{"code":"model_not_found","message":"x"}})",
         "Модель gpt-x недоступна для выбранного подключения OpenAI"},
        {ChatGptSubscription{}, 401, "not json", "OpenAI отклонил доступ к подписке. Выполните вход в ChatGPT заново."},
        {OpenAiKey{}, 401, "", "OpenAI отклонил API-ключ или доступ к модели"},
        {OpenAiKey{}, 502, "<html>", "OpenAI вернул ошибку HTTP 502"},
        {OpenAiKey{}, 400, R"({"error":{"code":"context_length_exceeded"}})",
         "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова."},
        // An error body nested past the reader's limit is no JSON: the status alone speaks.
        {OpenAiKey{}, 502, testing::with_nested(R"({"error":)", 129, "}"), "OpenAI вернул ошибку HTTP 502"},
        {OpenAiKey{}, 502, testing::with_nested(R"({"error":)", 1'000'000, "}"), "OpenAI вернул ошибку HTTP 502"},
    };
    for (const auto& c : cases) {
        fake.reply("/v1/responses", {c.status, c.body, "application/json", {}});
        EXPECT_EQ(failure([&] { send_responses(client, c.access, call, observer, never); }), c.message) << c.status;
    }

    const auto unreachable = Endpoints::under("http://127.0.0.1:" + std::to_string(closed_port()));
    const auto lost = responses_request(unreachable, "t", json{{"model", "gpt-x"}}, 5s);
    EXPECT_THAT(failure([&] { send_responses(client, OpenAiKey{}, lost, observer, never); }),
                ::testing::StartsWith("Не удалось связаться с OpenAI: "));
}

TEST_F(ProviderCall, CallbackFailuresPassUnchanged) {
    fake.reply("/v1/responses", {200, "data: {}\n\n", "text/event-stream", {}});
    const auto call = responses_request(endpoints, "t", json{{"model", "gpt-x"}}, 5s);
    EXPECT_EQ(failure([&] {
                  send_responses(client, OpenAiKey{}, call, observer,
                                 [](std::string_view) -> bool { throw Error("Повреждено событие OpenAI"); });
              }),
              "Повреждено событие OpenAI");
}

TEST_F(ProviderCall, BodyBrokenOffMidway) {
    fake.reply("/v1/chat/completions", {200, R"({"choices":[)", "application/json", {}});
    fake.cut("/v1/chat/completions");
    const std::string whole = failure([&] {
        post(client, endpoints, ApiProvider::kimi, ApiKey{"k"}, "/chat/completions", json::object(), 5s, observer);
    });
    // The transport's own error, without a context of ours.
    EXPECT_NE(whole, "no error");
    EXPECT_THAT(whole, ::testing::Not(::testing::HasSubstr("Не удалось связаться")));
    EXPECT_THAT(whole, ::testing::Not(::testing::HasSubstr("AI вернул")));

    fake.reply("/v1/responses", {200, "data: {}\n\n", "text/event-stream", {}});
    fake.cut("/v1/responses");
    const auto call = responses_request(endpoints, "t", json{{"model", "gpt-x"}}, 5s);
    std::string streamed;
    EXPECT_THAT(failure([&] {
                    send_responses(client, OpenAiKey{}, call, observer, [&](std::string_view chunk) {
                        streamed.append(chunk);
                        return true;
                    });
                }),
                ::testing::StartsWith("Ответ OpenAI прервался: "));
    EXPECT_EQ(streamed, "data: {}\n\n");
}

}  // namespace
}  // namespace pellumbrax::ai
