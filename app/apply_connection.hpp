// The step every way of connecting a provider ends in: the credential stored, the active model
// moved where it must, the list cached, the settings answered.
#pragma once

#include <optional>
#include <vector>

#include "app/ai_connections/connections.hpp"
#include "app/call.hpp"
#include "app/language.hpp"
#include "app/settings.hpp"
#include "core/ai/providers/models.hpp"

namespace pellumbrax::app {

// Takes the write lock through the call (the caller must not hold it). `credential` absent: the
// provider must already be connected ("Подключите провайдера AI в настройках"). `gemini_language`
// given: the first "google/gemini-" model of OpenRouter's list becomes active, or the call fails
// in that language. `models` is never empty (a listing fails rather than give none).
SettingsView apply_connection(Call& call, ai::ApiProvider provider,
                              std::optional<ai_connections::Credential> credential,
                              const std::vector<ai::ApiModel>& models, std::optional<Language> gemini_language);

}  // namespace pellumbrax::app
