// A per-call channel to the interface (onProgress, onPreview, ...): a cheap value whose copies
// share one sender. Messages go to the sink as compact JSON text, in the order of the send calls,
// from any thread; the shell supplies the sink (a post to its main loop). Sending never fails:
// a message that cannot be serialised or delivered is dropped.
//
//   Channel ch(id, [](std::string json) { post_to_main_loop(std::move(json)); });
//   ch.send(nlohmann::json{{"percent", 5}});   ch.send_raw(record_text);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pellumbrax::runtime {

class Channel {
public:
    using Sink = std::function<void(std::string message)>;

    // A channel that goes nowhere (a call made without one).
    Channel() = default;
    Channel(std::uint64_t id, Sink sink);

    std::uint64_t id() const;
    bool connected() const { return state_ != nullptr; }

    // Serialises the value compactly (invalid UTF-8 replaced) and posts it.
    void send(const nlohmann::json& message) const noexcept;
    // Posts text that is already compact JSON (a record writer's output).
    void send_raw(std::string compact_json) const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pellumbrax::runtime
