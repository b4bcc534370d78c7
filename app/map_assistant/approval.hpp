// The approval gate of one assistant turn: from the user's tool-access setting it decides whether a
// tool call needs the user's approval, shows the call on the turn's onApproval channel and waits
// for respond_tool_approval, a change of the turn's phase, or the time limit.
//
//   Gate gate{store, runs, request_id, on_approval, phase.subscribe()};
//   gate.authorize("save_cards", arguments);   // returns when the call may run, else throws
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/map_assistant/run_control.hpp"
#include "core/store/preferences.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/channel.hpp"

namespace pellumbrax::map_assistant {

// How long an approval waits for the user.
inline constexpr std::chrono::milliseconds approval_time_limit = std::chrono::seconds(180);
// The most bytes of a call's indented arguments that are shown for review.
inline constexpr std::size_t max_review_bytes = 32768;

bool requires_approval(store::ToolAccess access, std::string_view name, std::string_view arguments);

struct Gate {
    const store::Store* store = nullptr;
    Runs* runs = nullptr;
    std::string request_id;
    runtime::Channel on_approval;
    PhaseReceiver phase;
    bool declined = false;
    std::chrono::milliseconds time_limit = approval_time_limit;  // data, so tests need not wait

    // Returns when the call may run; throws Error with the model's message otherwise
    // (declined earlier, refused, expired, interrupted, too long to review, cancelled).
    void authorize(std::string_view name, std::string_view arguments);
};

}  // namespace pellumbrax::map_assistant
