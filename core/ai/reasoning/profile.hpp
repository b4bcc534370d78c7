// Reasoning profiles: which efforts a model accepts, its default, and the effort a request sends.
// Profiles come from a provider's listing entry or, failing that, from the built-in catalogue of
// model families.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/reasoning/effort.hpp"

namespace pellumbrax::ai {

struct ReasoningProfile {
    std::vector<ReasoningEffort> levels;  // in effort order; empty: the model takes no effort
    std::optional<ReasoningEffort> default_effort;

    bool operator==(const ReasoningProfile&) const = default;

    // The effort to send for the requested word, or none: a request outside the levels falls back
    // to the default (when it is a level), then to medium, then to the first level.
    std::optional<ReasoningEffort> choose(std::string_view requested) const;
};

// {"levels":[...],"defaultEffort":"high"|null}, both keys always written; read from the object
// form (levels required, defaultEffort absent or null) or the two-element array form.
constexpr auto json_describe(json::Tag<ReasoningProfile>) {
    return json::record<ReasoningProfile>("struct ReasoningProfile",
                                          json::field("levels", &ReasoningProfile::levels),
                                          json::field("defaultEffort", &ReasoningProfile::default_effort, json::write_null));
}

// One row of the catalogue: the profile shared by the models named or stemmed in `models`.
struct Family {
    std::string provider;
    std::vector<std::string> models;
    ReasoningProfile profile;
};

// The catalogue, parsed on first use from the embedded text and kept for the process.
const std::vector<Family>& families();

// The catalogue's profile for a model ("chatgpt" reads as "openai"); empty when no row matches.
// A row entry matches the id itself or the id followed by "-" and any suffix; the first row wins.
ReasoningProfile fallback_reasoning(std::string_view provider_id, std::string_view model_id);

// The profile a provider's listing entry describes, with the catalogue where the entry is silent.
ReasoningProfile model_reasoning(std::string_view provider_id, std::string_view model_id,
                                 const nlohmann::json& entry);

}  // namespace pellumbrax::ai
