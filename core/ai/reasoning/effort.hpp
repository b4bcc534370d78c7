// The reasoning efforts a request may carry, as the words the providers and the preferences use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellumbrax::ai {

class ReasoningEffort {
public:
    // In this order everywhere: lists of efforts are kept sorted by it.
    enum Value : std::uint8_t { none, minimal, low, medium, high, xhigh, max, ultra, persistent };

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

}  // namespace pellumbrax::ai
