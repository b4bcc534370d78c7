// The progress reporter of one phase of a long operation, on its onProgress channel: the phase
// reports 0-100 on its own scale and the reporter maps that onto the phase's range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/runtime/channel.hpp"

namespace pellumbrax::app {

struct OperationProgress {
    uint8_t percent = 0;
    std::string message;
    uint64_t cards = 0;
    uint64_t files = 0;
};

constexpr auto json_describe(json::Tag<OperationProgress>) {
    return json::record<OperationProgress>(
        "struct OperationProgress", json::field("percent", &OperationProgress::percent),
        json::field("message", &OperationProgress::message), json::field("cards", &OperationProgress::cards),
        json::field("files", &OperationProgress::files));
}

struct Progress {
    std::string message;
    uint64_t cards = 0;
    uint64_t files = 0;
    uint8_t percent = 0;  // the phase's own last percent
    const runtime::Channel* channel = nullptr;
    uint8_t lo = 0;
    uint8_t hi = 100;

    // Ignored when the percent goes back, or repeats with the same message.
    void update(uint8_t phase_percent, std::string text);
    void update(uint8_t phase_percent, std::string_view text) { update(phase_percent, std::string(text)); }
    void update(uint8_t phase_percent, const char* text) { update(phase_percent, std::string(text)); }
    // Ignored when both counts are unchanged.
    void counts(uint64_t card_count, uint64_t file_count);

private:
    uint8_t mapped() const;
    void send() const;
};

// Inline, so that the libraries of long operations report progress without the command table.
inline uint8_t Progress::mapped() const {
    const uint8_t span = static_cast<uint8_t>(hi - lo);
    return static_cast<uint8_t>(lo + static_cast<uint8_t>((unsigned(percent) * span) / 100));
}

inline void Progress::send() const {
    if (channel == nullptr) return;
    try {
        channel->send_raw(json::to_text(OperationProgress{mapped(), message, cards, files}));
    } catch (...) {
        // A report that cannot be made is dropped; the operation goes on.
    }
}

inline void Progress::update(uint8_t phase_percent, std::string text) {
    if (phase_percent < percent) return;
    if (phase_percent == percent && text == message) return;
    percent = phase_percent;
    message = std::move(text);
    send();
}

inline void Progress::counts(uint64_t card_count, uint64_t file_count) {
    if (card_count == cards && file_count == files) return;
    cards = card_count;
    files = file_count;
    send();
}

}  // namespace pellumbrax::app
