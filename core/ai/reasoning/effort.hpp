// The reasoning efforts a request may carry, as the words the providers and the preferences use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json/record.hpp"

namespace pellumbrax::ai {

class ReasoningEffort {
public:
    // In this order everywhere: lists of efforts are kept sorted by it.
    enum Value : std::uint8_t { none, minimal, low, medium, high, xhigh, max, ultra, persistent };

    // The default (none) only serves readers that fill a value in place.
    constexpr ReasoningEffort() : value_(none) {}
    constexpr ReasoningEffort(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exactly the nine lower-case words; any other text (also in another case) is no effort.
    static std::optional<ReasoningEffort> parse(std::string_view text);
    // The lower-case word, which is also the JSON text.
    std::string_view text() const;

    static constexpr std::array<ReasoningEffort, 9> all();

private:
    Value value_;
};

constexpr std::array<ReasoningEffort, 9> ReasoningEffort::all() {
    return {none, minimal, low, medium, high, xhigh, max, ultra, persistent};
}

// The JSON form of an effort is its word.
constexpr auto json_describe(json::Tag<ReasoningEffort::Value>) {
    return json::enumeration<ReasoningEffort::Value>(
        "a reasoning effort",
        {{"none", ReasoningEffort::none}, {"minimal", ReasoningEffort::minimal}, {"low", ReasoningEffort::low},
         {"medium", ReasoningEffort::medium}, {"high", ReasoningEffort::high}, {"xhigh", ReasoningEffort::xhigh},
         {"max", ReasoningEffort::max}, {"ultra", ReasoningEffort::ultra},
         {"persistent", ReasoningEffort::persistent}});
}

}  // namespace pellumbrax::ai

namespace pellumbrax::json {

template <>
struct Codec<ai::ReasoningEffort> {
    using Words = Codec<ai::ReasoningEffort::Value>;
    static constexpr std::string_view expecting = Words::expecting;
    template <class S>
    static void read(S& s, ai::ReasoningEffort& out) {
        ai::ReasoningEffort::Value value = ai::ReasoningEffort::none;
        Words::read(s, value);
        out = value;
    }
    template <class W>
    static void write(W& w, ai::ReasoningEffort effort) {
        Words::write(w, effort);
    }
};

}  // namespace pellumbrax::json
