// A per-call channel to the interface: copies share one sender, messages go to the sink as
// compact JSON in send order, and one that cannot be sent is dropped.
#include "platform/runtime/channel.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace pellumbrax::runtime {

struct Channel::State {
    std::uint64_t id;
    Sink sink;
    // Held while the sink runs, so the sink sees messages in the order the sends were made.
    std::mutex order;
};

Channel::Channel(std::uint64_t id, Sink sink) : state_(std::make_shared<State>()) {
    state_->id = id;
    state_->sink = std::move(sink);
}

std::uint64_t Channel::id() const { return state_ ? state_->id : 0; }

void Channel::send(const nlohmann::json& message) const noexcept {
    if (!state_) return;
    try {
        send_raw(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (...) {
        // Serialising can only fail on allocation; the message is dropped.
    }
}

void Channel::send_raw(std::string compact_json) const noexcept {
    if (!state_ || !state_->sink) return;
    try {
        std::lock_guard lock(state_->order);
        state_->sink(std::move(compact_json));
    } catch (...) {
        // An undeliverable message is dropped; the operation goes on.
    }
}

}  // namespace pellumbrax::runtime
