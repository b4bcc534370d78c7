// Language names and the system's locale list.
#include "app/language.hpp"

#include <algorithm>

#include "platform/os/environment.hpp"

namespace pellumbrax::app {

std::string_view english_name(Language language) { return language == Language::en ? "English" : "Russian"; }

std::vector<std::string> system_locales() {
    std::vector<std::string> tags;
    const auto add = [&](std::string_view value) {
        if (value.empty()) return;
        std::string tag(value.substr(0, value.find_first_of(".@")));
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    };
    if (std::optional<std::string> list = os::env("LANGUAGE")) {
        std::string_view rest = *list;
        while (true) {
            const size_t colon = rest.find(':');
            add(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (std::optional<std::string> value = os::env(name)) add(*value);
    return tags;
}

}  // namespace pellumbrax::app
