// The two device-wide settings: the user's preferences and how the assistant's actions are approved.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "core/ai/reasoning/effort.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::store {

// ask: every assistant action needs approval; sensitive: a fixed set does; builtin: none does.
enum class ToolAccess { ask, sensitive, builtin };

struct Preferences {
    std::string provider = "chatgpt";
    std::string model = "gpt-6.2-sol";
    ai::ReasoningEffort::Value effort = ai::ReasoningEffort::medium;  // converts to ai::ReasoningEffort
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

namespace pellumbrax::json {

// A reasoning effort is the JSON string of its lower-case word; no other word, case or form.
// The words are those of ai::ReasoningEffort::text(), repeated here because the store is built
// without the AI provider layer's library.
template <>
struct Codec<ai::ReasoningEffort::Value> {
    static constexpr std::string_view expecting = "enum ReasoningEffort";
    static constexpr std::array<std::string_view, 9> words = {"none", "minimal", "low",   "medium",    "high",
                                                              "xhigh", "max",    "ultra", "persistent"};
    template <class S>
    static void read(S& s, ai::ReasoningEffort::Value& out) {
        std::string word;
        s.read_string(word, expecting);
        for (const ai::ReasoningEffort effort : ai::ReasoningEffort::all())
            if (words[effort] == word) {
                out = effort;
                return;
            }
        s.fail(unknown_variant(word, words.data(), words.size()));
    }
    template <class W>
    static void write(W& w, ai::ReasoningEffort::Value v) { w.string(words[v]); }
};

}  // namespace pellumbrax::json
