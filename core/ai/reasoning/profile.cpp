// Reasoning profiles of models: from a listing entry when the provider gives one, else from the
// built-in catalogue of model families; and the effort a request sends.
#include "core/ai/reasoning/profile.hpp"

#include <algorithm>
#include <mutex>

#include "embedded/reasoning_catalog.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::ai {

namespace {

bool holds(const std::vector<ReasoningEffort>& levels, ReasoningEffort effort) {
    return std::find(levels.begin(), levels.end(), effort) != levels.end();
}

// The member of an object, or null for anything else and for a missing member.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
    static const nlohmann::json null;
    if (!value.is_object()) return null;
    const auto it = value.find(key);
    return it == value.end() ? null : *it;
}

std::optional<ReasoningEffort> effort_named(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return ReasoningEffort::parse(value.get_ref<const std::string&>());
}

std::vector<Family> parse_catalog(std::string_view text) {
    std::vector<Family> rows;
    try {
        for (const auto& row : nlohmann::json::parse(text)) {
            Family family;
            family.provider = row.at("provider").get<std::string>();
            family.models = row.at("models").get<std::vector<std::string>>();
            family.profile = json::from_value<ReasoningProfile>(row);
            rows.push_back(std::move(family));
        }
    } catch (const std::exception&) {
        throw Bug("valid reasoning catalog");
    }
    return rows;
}

// The id is the stem itself or the stem followed by "-" and more.
bool stem_matches(std::string_view stem, std::string_view model_id) {
    if (!model_id.starts_with(stem)) return false;
    return model_id.size() == stem.size() || model_id[stem.size()] == '-';
}

}  // namespace

std::optional<ReasoningEffort> ReasoningProfile::choose(std::string_view requested) const {
    const auto wanted = ReasoningEffort::parse(requested);
    if (wanted && holds(levels, *wanted)) return wanted;
    if (default_effort && holds(levels, *default_effort)) return default_effort;
    if (levels.empty()) return std::nullopt;
    if (holds(levels, ReasoningEffort::medium)) return ReasoningEffort::medium;
    return levels.front();
}

const std::vector<Family>& families() {
    static std::once_flag once;
    static std::vector<Family> rows;
    std::call_once(once, [] { rows = parse_catalog(embedded::reasoning_catalog()); });
    return rows;
}

ReasoningProfile fallback_reasoning(std::string_view provider_id, std::string_view model_id) {
    if (provider_id == "chatgpt") provider_id = "openai";
    for (const auto& family : families()) {
        if (family.provider != provider_id) continue;
        for (const auto& stem : family.models) {
            if (stem_matches(stem, model_id)) return family.profile;
        }
    }
    return {};
}

ReasoningProfile model_reasoning(std::string_view provider_id, std::string_view model_id,
                                 const nlohmann::json& entry) {
    const auto& listed = member(entry, "supported_reasoning_levels");
    if (listed.is_array()) {
        ReasoningProfile profile;
        for (const auto effort : ReasoningEffort::all()) {
            const bool named = std::any_of(listed.begin(), listed.end(), [&](const nlohmann::json& element) {
                const auto direct = effort_named(element);
                const auto nested = effort_named(member(element, "effort"));
                return direct == effort || nested == effort;
            });
            if (named) profile.levels.push_back(effort);
        }
        profile.default_effort = effort_named(member(entry, "default_reasoning_level"));
        return profile;
    }

    if (provider_id == "openrouter") {
        const auto& reasoning = member(entry, "reasoning");
        const bool mandatory = member(reasoning, "mandatory") == true;
        const bool has_efforts = reasoning.is_object() && reasoning.contains("supported_efforts");
        const auto& efforts = member(reasoning, "supported_efforts");
        ReasoningProfile profile;
        for (const auto effort : ReasoningEffort::all()) {
            if (effort == ReasoningEffort::none && mandatory) continue;
            bool supported = false;
            if (has_efforts && efforts.is_null()) {
                supported = effort <= ReasoningEffort::max;
            } else if (efforts.is_array()) {
                supported = std::any_of(efforts.begin(), efforts.end(), [&](const nlohmann::json& element) {
                    return element.is_string() && element.get_ref<const std::string&>() == effort.text();
                });
            }
            if (supported) profile.levels.push_back(effort);
        }
        profile.default_effort = effort_named(member(reasoning, "default_effort"));
        return profile;
    }

    if (provider_id == "claude") {
        const auto& capability = member(member(entry, "capabilities"), "effort");
        if (member(capability, "supported") == false) return {};
        bool described = false;
        ReasoningProfile profile;
        for (const auto effort : ReasoningEffort::all()) {
            const auto& supported = member(member(capability, effort.text()), "supported");
            if (!supported.is_boolean()) continue;
            described = true;
            if (supported.get<bool>()) profile.levels.push_back(effort);
        }
        if (!described) return fallback_reasoning("claude", model_id);
        profile.default_effort = fallback_reasoning("claude", model_id).default_effort;
        return profile;
    }

    return fallback_reasoning(provider_id, model_id);
}

}  // namespace pellumbrax::ai
