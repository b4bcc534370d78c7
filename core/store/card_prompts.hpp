// A prompt remembered for a card, as the lookups return it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/record.hpp"

namespace pellumbrax::store {

struct CardPrompt {
    int64_t id = 0;    // the row id: later prompts have higher ids
    std::string kind;  // the stored word of its PromptKind
    std::string text;

    bool operator==(const CardPrompt&) const = default;
};

constexpr auto json_describe(json::Tag<CardPrompt>) {
    return json::record<CardPrompt>("struct CardPrompt",
                                    json::field("id", &CardPrompt::id),
                                    json::field("kind", &CardPrompt::kind),
                                    json::field("text", &CardPrompt::text));
}

}  // namespace pellumbrax::store
