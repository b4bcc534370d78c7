// The layer icon catalogue, compiled in as the text of one JSON object and read once.
#include "core/diagram/layer_icons.hpp"

#include "embedded/layer_icons_json.hpp"
#include "platform/error/error.hpp"
#include "platform/json/read.hpp"

namespace pellumbrax::diagram {

namespace {

std::map<std::string, std::string, std::less<>> read_catalogue() {
    nlohmann::json value;
    try {
        value = json::parse(embedded::layer_icons_json());
    } catch (const Error&) {
        throw Bug("layer icon catalogue is not valid JSON");
    }
    if (!value.is_object()) throw Bug("layer icon catalogue is not a JSON object");
    std::map<std::string, std::string, std::less<>> icons;
    for (const auto& [key, label] : value.items()) {
        if (!label.is_string()) throw Bug("layer icon catalogue label is not a string");
        icons.emplace(key, label.get<std::string>());
    }
    return icons;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& layer_icons() {
    static const auto icons = read_catalogue();
    return icons;
}

bool is_layer_icon(std::string_view key) { return layer_icons().contains(key); }

std::vector<std::string> layer_icon_keys() {
    std::vector<std::string> keys;
    for (const auto& [key, label] : layer_icons()) keys.push_back(key);
    return keys;
}

}  // namespace pellumbrax::diagram
