// Argument shapes of commands whose work lives in other subsystems: read here so that a wrong
// value is refused at the boundary, before the command runs.
#pragma once

#include "platform/json/json.hpp"

namespace pellumbrax::app {

enum class ApiProvider { openai, claude, kimi, grok, gemini, openrouter };
enum class RunState { running, paused, cancelled };
enum class ListingSource { registry, community, remote };

constexpr auto json_describe(json::Tag<ApiProvider>) {
    return json::enumeration<ApiProvider>("enum ApiProvider", {{"openai", ApiProvider::openai},
                                                               {"claude", ApiProvider::claude},
                                                               {"kimi", ApiProvider::kimi},
                                                               {"grok", ApiProvider::grok},
                                                               {"gemini", ApiProvider::gemini},
                                                               {"openrouter", ApiProvider::openrouter}});
}
constexpr auto json_describe(json::Tag<RunState>) {
    return json::enumeration<RunState>("enum RunState", {{"running", RunState::running},
                                                         {"paused", RunState::paused},
                                                         {"cancelled", RunState::cancelled}});
}
constexpr auto json_describe(json::Tag<ListingSource>) {
    return json::enumeration<ListingSource>("enum Source", {{"registry", ListingSource::registry},
                                                            {"community", ListingSource::community},
                                                            {"remote", ListingSource::remote}});
}

}  // namespace pellumbrax::app
