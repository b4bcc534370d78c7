// The language of answers, prompts and default texts, and the system's preferred locales.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace pellumbrax::app {

// Every decision only asks whether it is English; an absent optional language is Russian.
enum class Language { ru, en };

constexpr auto json_describe(json::Tag<Language>) {
    return json::enumeration<Language>("enum Language", {{"ru", Language::ru}, {"en", Language::en}});
}

// The name prompts use for the language: "Russian" or "English".
std::string_view english_name(Language language);

// LANGUAGE's entries, then LC_ALL, LC_MESSAGES and LANG, each cut before "." or "@" with "_"
// turned into "-"; empty values skipped, repeats dropped.
std::vector<std::string> system_locales();

}  // namespace pellumbrax::app
