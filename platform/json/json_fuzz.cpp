// libFuzzer target: any byte string given to the readers ends in a value or a ReadError, and
// whatever is read writes back to text that reads to the same value.
// Built by CMake with -DPB_FUZZ=ON and clang (see the README's build notes).
#include <cstdlib>

#include "platform/json/json.hpp"

namespace fuzz {
namespace json = pellumbrax::json;

enum class Mode { on, off };
constexpr auto json_describe(json::Tag<Mode>) {
    return json::enumeration<Mode>("enum Mode", {{"on", Mode::on}, {"off", Mode::off}});
}

struct Item {
    int32_t x = 0;
    bool flag = false;
    std::optional<std::string> label;
    bool operator==(const Item&) const = default;
};
constexpr auto json_describe(json::Tag<Item>) {
    return json::record<Item>("struct Item", json::field("x", &Item::x), json::field("flag", &Item::flag, json::skip_false),
                              json::field("label", &Item::label));
}

// Gathers numbers, optionals, containers, an enumeration and a generic value in one record. A new
// field needs a line in json_describe too, or the text neither sets nor carries it.
struct Doc {
    std::string name;
    std::optional<uint64_t> count;
    uint8_t small = 0;
    std::vector<Item> items;
    std::map<std::string, std::string> tags;
    std::optional<Mode> mode;
    nlohmann::json data;
    std::optional<std::vector<std::string>> list;
    bool operator==(const Doc&) const = default;
};
// A skip rule drops a field just when it holds what a missing one reads as: empty items, empty
// tags or null data. Otherwise the round trips would not return an equal Doc.
constexpr auto json_describe(json::Tag<Doc>) {
    return json::record<Doc>("struct Doc", json::field("name", &Doc::name), json::field("count", &Doc::count),
                             json::field("small", &Doc::small, json::defaulted),
                             json::field("items", &Doc::items, json::skip_empty),
                             json::field("tags", &Doc::tags, json::skip_empty), json::field("mode", &Doc::mode),
                             json::field("data", &Doc::data, json::skip_null), json::field("list", &Doc::list));
}
}  // namespace fuzz

// Input that is no valid Doc ends in a ReadError, which is fine; abort is how a value that came
// back different is reported to libFuzzer. Any other exception leaves the function and ends the
// run as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace json = pellumbrax::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto doc = json::from_text<fuzz::Doc>(text);
        if (!(json::from_text<fuzz::Doc>(json::to_text(doc)) == doc)) std::abort();
        if (!(json::from_text<fuzz::Doc>(json::to_pretty_text(doc)) == doc)) std::abort();
        if (!(json::from_value<fuzz::Doc>(json::to_value(doc)) == doc)) std::abort();
    } catch (const json::ReadError&) {
    }
    // Tried apart from the first block, because text that is no Doc may still be a valid generic
    // value.
    try {
        const auto v = json::parse(text);
        if (json::parse(json::dump(v)) != v) std::abort();
        if (json::parse(json::dump_pretty(v)) != v) std::abort();
        // A generic value that is no Doc is refused here, which is no failure.
        try {
            const auto doc = json::from_value<fuzz::Doc>(v);
            if (!(json::from_value<fuzz::Doc>(json::to_value(doc)) == doc)) std::abort();
        } catch (const json::ReadError&) {
        }
    } catch (const json::ReadError&) {
    }
    return 0;
}
