// The user's sentences for failed provider exchanges, chosen by status (and the Responses API's
// code) alone; the provider's own error text is never shown.
#include "core/ai/providers/errors.hpp"

#include "platform/http/status.hpp"

namespace pellumbrax::ai {

namespace {

constexpr std::string_view too_long = "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.";

}  // namespace

std::string status_message(ApiProvider provider, std::uint16_t status) {
    const std::string name(provider.display_name());
    if (status == 400 && provider != ApiProvider::gemini) return name + " отклонил параметры запроса (HTTP 400)";
    if (status == 401 || status == 403) return name + " не принял ключ API или доступ к модели";
    if (status == 413) return std::string(too_long);
    if (status == 429) return name + " сообщил о превышении квоты или лимита запросов";
    return name + " вернул ошибку HTTP " + http::status_text(status);
}

const http::Head& checked_response(ApiProvider provider, const http::Head& head) {
    if (!head.success()) throw Error(status_message(provider, head.status));
    return head;
}

std::string unreachable_message(ApiProvider provider) {
    return "Не удалось связаться с " + std::string(provider.display_name());
}

Error api_error(const Access& access, std::uint16_t status, const nlohmann::json& error, std::string_view model) {
    std::string code;
    if (error.is_object()) {
        const auto it = error.find("code");
        if (it != error.end() && it->is_string()) code = it->get<std::string>();
    }
    if (code == "input_too_long" || code == "context_length_exceeded") return Error(std::string(too_long));
    if (code == "subscription_sharing_usage_unavailable") {
        return Error("Использование подписки ChatGPT недоступно для этой учётной записи");
    }
    if (code == "subscription_sharing_usage_limit_exceeded") return Error("Достигнут лимит использования подписки ChatGPT");
    if (code == "subscription_sharing_unsupported_capability") {
        return Error("Подписка ChatGPT не поддерживает эту модель или параметры запроса. Выберите другую доступную модель.");
    }
    if (status == 413) return Error(std::string(too_long));
    if (code == "model_not_found") {
        return Error("Модель " + std::string(model) + " недоступна для выбранного подключения OpenAI");
    }
    if (code == "insufficient_quota") return Error("Исчерпана квота OpenAI API. Проверьте баланс и лимиты проекта OpenAI.");
    if (code == "rate_limit_exceeded") return Error("OpenAI сообщил о превышении лимита запросов");
    if (status == 0) return Error("OpenAI прервал обработку запроса");
    if (status == 401 || status == 403) {
        if (std::holds_alternative<ChatGptSubscription>(access)) {
            return Error("OpenAI отклонил доступ к подписке. Выполните вход в ChatGPT заново.");
        }
        return Error("OpenAI отклонил API-ключ или доступ к модели");
    }
    if (status == 429) return Error("OpenAI сообщил о превышении лимита запросов");
    return Error("OpenAI вернул ошибку HTTP " + std::to_string(status));
}

}  // namespace pellumbrax::ai
