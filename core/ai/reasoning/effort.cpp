// The words of the reasoning efforts, as providers and preferences spell them, and the reading of
// an effort from its word.
#include "core/ai/reasoning/effort.hpp"

namespace pellumbrax::ai {

namespace {

constexpr std::array<std::string_view, 9> words = {
    "none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra", "persistent"};

}  // namespace

std::optional<ReasoningEffort> ReasoningEffort::parse(std::string_view text) {
    for (const ReasoningEffort effort : all()) {
        if (words[effort] == text) return effort;
    }
    return std::nullopt;
}

std::string_view ReasoningEffort::text() const { return words[value_]; }

}  // namespace pellumbrax::ai
