// The built-in catalogue of layer icons: 64 keys, each with its Russian label. Card icons set by
// diagram edits, models and the map tools must be one of its keys.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pellumbrax::diagram {

// Key -> label, ordered by key byte-wise; built once on first use, then shared read-only.
const std::map<std::string, std::string, std::less<>>& layer_icons();

// Whether `key` is a catalogue key: exact, case-sensitive, untrimmed.
bool is_layer_icon(std::string_view key);

// All keys in byte-wise order (the closed list of choices offered to models).
std::vector<std::string> layer_icon_keys();

}  // namespace pellumbrax::diagram
