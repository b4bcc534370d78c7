// The rows of AI connections: the active model and effort, provider keys and sign-ins, model
// lists, limits and usage, and the ChatGPT account.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/language.hpp"
#include "app/rows.hpp"
#include "core/ai/providers/provider.hpp"
#include "core/ai/reasoning/effort.hpp"

namespace pellumbrax::app {
namespace {

using Json = nlohmann::json;
using Text = std::string;

constexpr std::string_view subsystem = "AI connections and sign-in";

// The providers' ids, refused under the name the interface knows them by.
enum class ProviderArgument : std::uint8_t {};

constexpr auto json_describe(json::Tag<ProviderArgument>) { return ai::provider_ids<ProviderArgument>("enum ApiProvider"); }

constexpr Row table[] = {
    {{"set_model", task, locked}, [](Call& c) -> Outcome {
         c.arg<Text>("provider"), c.arg<Text>("model");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"set_effort", task, locked}, [](Call& c) -> Outcome {
         c.arg<ai::ReasoningEffort::Value>("effort");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"ai_connect", task, locked}, [](Call& c) -> Outcome {
         c.arg<ProviderArgument>("provider"), c.arg<Text>("key");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"ai_connect_oauth", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<ProviderArgument>("provider"), c.optional<Json>("googleClient"), c.optional<Text>("googleClientFile"),
             c.optional<bool>("selectGemini"), c.arg<Language>("language");
         not_available(subsystem);
     }},
    {{"ai_cancel_oauth", main_thread, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
    {{"ai_disconnect", task, locked}, [](Call& c) -> Outcome {
         c.arg<ProviderArgument>("provider");
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"ai_models", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("provider");
         not_available(subsystem);
     }},
    {{"provider_limits", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<ProviderArgument>("provider");
         not_available(subsystem);
     }},
    {{"provider_account_usage", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<ProviderArgument>("provider");
         not_available(subsystem);
     }},
    {{"chatgpt_status", task, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
    {{"chatgpt_login", task, unlocked}, [](Call& c) -> Outcome {
         c.optional<Text>("account"), c.optional<Language>("language");
         not_available(subsystem);
     }},
    {{"chatgpt_select", task, unlocked}, [](Call& c) -> Outcome {
         c.arg<Text>("account");
         not_available(subsystem);
     }},
    {{"chatgpt_logout", task, locked}, [](Call& c) -> Outcome {
         auto lock = c.write_lock();
         not_available(subsystem);
     }},
    {{"chatgpt_usage", main_thread, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
    {{"chatgpt_limits", task, unlocked}, [](Call&) -> Outcome { not_available(subsystem); }},
};

}  // namespace

std::span<const Row> ai_connection_rows() { return table; }

}  // namespace pellumbrax::app
