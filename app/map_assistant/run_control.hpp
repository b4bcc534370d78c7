// Pause, resume and cancel of a running assistant turn: the turn's phase in a single-value watch,
// the registry entry through which the control commands and the approval answers reach the turn,
// the checkpoint the turn passes before each model request and tool call, and the stop token that
// ends a long wait (a model reply, an approval, a program) at the next change of the phase.
//
//   PhaseSender phase;                       // registered under the request id
//   PhaseReceiver watch = phase.subscribe();
//   checkpoint(&watch);                      // waits while paused, throws "Map request cancelled"
//   std::stop_token t = watch.next_change(); // stopped by the first change not yet seen
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/guarded.hpp"

namespace pellumbrax::map_assistant {

enum class RunState { running, paused, cancelled };

constexpr auto json_describe(json::Tag<RunState>) {
    return json::enumeration<RunState>("enum RunState", {{"running", RunState::running},
                                                         {"paused", RunState::paused},
                                                         {"cancelled", RunState::cancelled}});
}

namespace detail {
struct Watch {
    std::mutex mutex;
    std::condition_variable_any changed;
    RunState state = RunState::running;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<std::stop_source>> waits;  // stopped by the next change
};
}  // namespace detail

class PhaseReceiver;

// The turn's end of the watch, kept in the registry; destroying the last copy closes the watch.
class PhaseSender {
public:
    PhaseSender();
    PhaseSender(PhaseSender&&) noexcept = default;
    PhaseSender& operator=(PhaseSender&&) noexcept = default;
    ~PhaseSender();

    // The change rule: the same phase, or any change after a cancel, wakes nobody.
    void request(RunState phase);
    RunState current() const;
    PhaseReceiver subscribe() const;

private:
    std::shared_ptr<detail::Watch> watch_;
};

class PhaseReceiver {
public:
    // The current phase, marking it as seen.
    RunState seen();
    // Waits for a change after the last one seen; throws the closed-channel error when the
    // sender is gone.
    void wait_for_change();
    // A token that the first change after the last one seen stops (at once when one happened).
    std::stop_token next_change();
    // Whether a change happened after the last one seen.
    bool changed() const;
    // The current phase, without marking it as seen.
    RunState current() const;

private:
    friend class PhaseSender;
    explicit PhaseReceiver(std::shared_ptr<detail::Watch> watch, std::uint64_t seen)
        : watch_(std::move(watch)), seen_(seen) {}
    std::shared_ptr<detail::Watch> watch_;
    std::uint64_t seen_ = 0;
    std::vector<std::shared_ptr<std::stop_source>> sources_;  // kept alive for the tokens handed out
};

// Completes while the turn runs (or without a receiver), waits while it is paused, throws Error
// "Map request cancelled" once it is cancelled.
void checkpoint(PhaseReceiver* receiver);

// The one-shot answer of a pending approval; the gate's end is gone once it stopped waiting.
class ApprovalSlot {
public:
    // False when the gate no longer waits (or an answer was already given).
    bool deliver(bool allowed);
    // The answer, or none when the wait ended by the token or the deadline.
    std::optional<bool> wait(std::stop_token stop, runtime::Deadline deadline);
    // The gate stops waiting: later answers are refused.
    void abandon();

private:
    std::mutex mutex_;
    std::condition_variable_any answered_;
    std::optional<bool> answer_;
    bool abandoned_ = false;
};

struct PendingApproval {
    std::string id;
    std::shared_ptr<ApprovalSlot> slot;
};

// One running turn in the registry.
struct RunEntry {
    PhaseSender phase;
    std::optional<PendingApproval> pending;
};

using Runs = runtime::Guarded<std::unordered_map<std::string, RunEntry>>;

// control_map_assist: the change rule applied to a registered turn; an unknown id does nothing.
void control(Runs& runs, const std::string& request_id, RunState phase);

// respond_tool_approval: "Approval must come from the main window" for any other window, "Tool
// approval expired" when nothing of that id is pending on a running turn or the gate stopped
// waiting.
void respond(Runs& runs, const std::string& window, const std::string& request_id, const std::string& approval_id,
             bool allowed);

}  // namespace pellumbrax::map_assistant
