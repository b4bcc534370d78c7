// The two device-wide settings: the user's preferences and how the assistant's actions are approved.
#pragma once

#include <optional>
#include <string>

#include "core/ai/reasoning/effort.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::store {

// ask: every assistant action needs approval; sensitive: a fixed set does; builtin: none does.
enum class ToolAccess { ask, sensitive, builtin };

struct Preferences {
    std::string provider = "chatgpt";
    std::string model = "gpt-6.2-sol";
    // Read and written as its word by the reasoning layer's own codec.
    ai::ReasoningEffort::Value effort = ai::ReasoningEffort::medium;
    std::string syncUrl;
    std::optional<std::string> lastProject;

    bool operator==(const Preferences&) const = default;
};

constexpr auto json_describe(json::Tag<ToolAccess>) {
    return json::enumeration<ToolAccess>("enum ToolAccess", {{"ask", ToolAccess::ask},
                                                             {"sensitive", ToolAccess::sensitive},
                                                             {"builtin", ToolAccess::builtin}});
}

constexpr auto json_describe(json::Tag<Preferences>) {
    return json::record<Preferences>("struct Preferences",
                                     json::field("provider", &Preferences::provider),
                                     json::field("model", &Preferences::model),
                                     json::field("effort", &Preferences::effort, json::defaulted),
                                     json::field("syncUrl", &Preferences::syncUrl),
                                     json::field("lastProject", &Preferences::lastProject, json::write_null));
}

}  // namespace pellumbrax::store
