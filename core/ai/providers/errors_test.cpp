#include "core/ai/providers/errors.hpp"

#include <gtest/gtest.h>

namespace pellumbrax::ai {
namespace {

using nlohmann::json;

const std::string too_long = "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.";

TEST(StatusMessage, EveryRow) {
    struct Case {
        ApiProvider provider;
        std::uint16_t status;
        std::string message;
    };
    const Case cases[] = {
        {ApiProvider::kimi, 400, "Kimi отклонил параметры запроса (HTTP 400)"},
        {ApiProvider::claude, 400, "Claude отклонил параметры запроса (HTTP 400)"},
        {ApiProvider::openrouter, 400, "OpenRouter отклонил параметры запроса (HTTP 400)"},
        {ApiProvider::gemini, 400, "Gemini вернул ошибку HTTP 400 Bad Request"},
        {ApiProvider::grok, 401, "Grok не принял ключ API или доступ к модели"},
        {ApiProvider::gemini, 403, "Gemini не принял ключ API или доступ к модели"},
        {ApiProvider::claude, 413, too_long},
        {ApiProvider::gemini, 413, too_long},
        {ApiProvider::openai, 429, "OpenAI сообщил о превышении квоты или лимита запросов"},
        {ApiProvider::kimi, 503, "Kimi вернул ошибку HTTP 503 Service Unavailable"},
        {ApiProvider::claude, 404, "Claude вернул ошибку HTTP 404 Not Found"},
        {ApiProvider::openrouter, 402, "OpenRouter вернул ошибку HTTP 402 Payment Required"},
        {ApiProvider::grok, 302, "Grok вернул ошибку HTTP 302 Found"},
        {ApiProvider::kimi, 100, "Kimi вернул ошибку HTTP 100 Continue"},
        {ApiProvider::grok, 599, "Grok вернул ошибку HTTP 599 <unknown status code>"},
        {ApiProvider::gemini, 500, "Gemini вернул ошибку HTTP 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_message(c.provider, c.status), c.message) << c.status;
    }
}

TEST(CheckedResponse, PassesSuccessAndRefusesTheRest) {
    http::Head head;
    head.status = 204;
    EXPECT_EQ(&checked_response(ApiProvider::grok, head), &head);
    head.status = 299;
    EXPECT_NO_THROW(checked_response(ApiProvider::grok, head));
    head.status = 503;
    try {
        checked_response(ApiProvider::kimi, head);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Kimi вернул ошибку HTTP 503 Service Unavailable");
    }
    EXPECT_EQ(unreachable_message(ApiProvider::openrouter), "Не удалось связаться с OpenRouter");
}

TEST(ApiError, EveryRowFirstMatchWins) {
    const Access key = OpenAiKey{};
    const Access plan = ChatGptSubscription{};
    const auto code = [](const char* c) { return json{{"code", c}, {"message", "provider text"}}; };
    struct Case {
        Access access;
        std::uint16_t status;
        json error;
        std::string message;
    };
    const Case cases[] = {
        {key, 400, code("input_too_long"), too_long},
        {key, 0, code("context_length_exceeded"), too_long},
        {plan, 403, code("subscription_sharing_usage_unavailable"),
         "Использование подписки ChatGPT недоступно для этой учётной записи"},
        {plan, 429, code("subscription_sharing_usage_limit_exceeded"), "Достигнут лимит использования подписки ChatGPT"},
        {plan, 400, code("subscription_sharing_unsupported_capability"),
         "Подписка ChatGPT не поддерживает эту модель или параметры запроса. Выберите другую доступную модель."},
        {key, 413, json(nullptr), too_long},
        {key, 413, code("model_not_found"), too_long},
        {key, 413, code("insufficient_quota"), too_long},
        {key, 413, code("rate_limit_exceeded"), too_long},
        {key, 404, code("model_not_found"), "Модель gpt-x недоступна для выбранного подключения OpenAI"},
        {key, 401, code("insufficient_quota"), "Исчерпана квота OpenAI API. Проверьте баланс и лимиты проекта OpenAI."},
        {key, 0, code("rate_limit_exceeded"), "OpenAI сообщил о превышении лимита запросов"},
        {key, 0, json(nullptr), "OpenAI прервал обработку запроса"},
        {plan, 0, code("server_error"), "OpenAI прервал обработку запроса"},
        {plan, 401, json(nullptr), "OpenAI отклонил доступ к подписке. Выполните вход в ChatGPT заново."},
        {plan, 403, json::object(), "OpenAI отклонил доступ к подписке. Выполните вход в ChatGPT заново."},
        {key, 401, json(nullptr), "OpenAI отклонил API-ключ или доступ к модели"},
        {key, 403, json{{"code", 5}}, "OpenAI отклонил API-ключ или доступ к модели"},
        {key, 429, json(nullptr), "OpenAI сообщил о превышении лимита запросов"},
        {key, 502, json(nullptr), "OpenAI вернул ошибку HTTP 502"},
        {plan, 500, json("not an object"), "OpenAI вернул ошибку HTTP 500"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(api_error(c.access, c.status, c.error, "gpt-x").what()), c.message)
            << c.status << " " << c.error.dump();
    }
}

}  // namespace
}  // namespace pellumbrax::ai
