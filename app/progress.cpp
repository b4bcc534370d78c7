// Progress reporting.
#include "app/progress.hpp"

namespace pellumbrax::app {

uint8_t Progress::mapped() const {
    const uint8_t span = static_cast<uint8_t>(hi - lo);
    return static_cast<uint8_t>(lo + static_cast<uint8_t>((unsigned(percent) * span) / 100));
}

void Progress::send() const {
    if (channel == nullptr) return;
    try {
        channel->send_raw(json::to_text(OperationProgress{mapped(), message, cards, files}));
    } catch (...) {
        // A report that cannot be made is dropped; the operation goes on.
    }
}

void Progress::update(uint8_t phase_percent, std::string text) {
    if (phase_percent < percent) return;
    if (phase_percent == percent && text == message) return;
    percent = phase_percent;
    message = std::move(text);
    send();
}

void Progress::counts(uint64_t card_count, uint64_t file_count) {
    if (card_count == cards && file_count == files) return;
    cards = card_count;
    files = file_count;
    send();
}

}  // namespace pellumbrax::app
