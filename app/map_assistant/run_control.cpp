#include "app/map_assistant/run_control.hpp"

#include "platform/error/error.hpp"

namespace pellumbrax::map_assistant {
namespace {

// Stops every wait handed a token; called with the watch's mutex held.
void stop_waits(detail::Watch& w) {
    for (const auto& weak : w.waits)
        if (auto source = weak.lock()) source->request_stop();
    w.waits.clear();
}

}  // namespace

PhaseSender::PhaseSender() : watch_(std::make_shared<detail::Watch>()) {}

PhaseSender::~PhaseSender() {
    if (!watch_) return;
    std::lock_guard lock(watch_->mutex);
    watch_->closed = true;
    stop_waits(*watch_);
    watch_->changed.notify_all();
}

void PhaseSender::request(RunState phase) {
    std::lock_guard lock(watch_->mutex);
    if (watch_->state == phase || watch_->state == RunState::cancelled) return;
    watch_->state = phase;
    ++watch_->version;
    stop_waits(*watch_);
    watch_->changed.notify_all();
}

RunState PhaseSender::current() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->state;
}

PhaseReceiver PhaseSender::subscribe() const {
    std::lock_guard lock(watch_->mutex);
    return PhaseReceiver(watch_, watch_->version);
}

RunState PhaseReceiver::seen() {
    std::lock_guard lock(watch_->mutex);
    seen_ = watch_->version;
    return watch_->state;
}

bool PhaseReceiver::changed() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->version != seen_ || watch_->closed;
}

RunState PhaseReceiver::current() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->state;
}

void PhaseReceiver::wait_for_change() {
    std::unique_lock lock(watch_->mutex);
    watch_->changed.wait(lock, [&] { return watch_->version != seen_ || watch_->closed; });
    if (watch_->version == seen_) throw Error("channel closed");
}

std::stop_token PhaseReceiver::next_change() {
    auto source = std::make_shared<std::stop_source>();
    std::lock_guard lock(watch_->mutex);
    if (watch_->version != seen_ || watch_->closed) {
        source->request_stop();
    } else {
        std::erase_if(watch_->waits, [](const auto& weak) { return weak.expired(); });
        watch_->waits.push_back(source);
    }
    std::erase_if(sources_, [](const auto& s) { return s->stop_requested(); });
    sources_.push_back(source);
    return source->get_token();
}

void checkpoint(PhaseReceiver* receiver) {
    if (receiver == nullptr) return;
    for (;;) {
        switch (receiver->seen()) {
            case RunState::running: return;
            case RunState::cancelled: throw Error("Map request cancelled");
            case RunState::paused: receiver->wait_for_change(); break;
        }
    }
}

bool ApprovalSlot::deliver(bool allowed) {
    std::lock_guard lock(mutex_);
    if (abandoned_ || answer_) return false;
    answer_ = allowed;
    answered_.notify_all();
    return true;
}

std::optional<bool> ApprovalSlot::wait(std::stop_token stop, runtime::Deadline deadline) {
    std::unique_lock lock(mutex_);
    try {
        runtime::wait(answered_, lock, stop, deadline, [&] { return answer_.has_value(); });
    } catch (const runtime::Cancelled&) {
    } catch (const runtime::TimedOut&) {
    }
    abandoned_ = true;
    return answer_;
}

void ApprovalSlot::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
}

void control(Runs& runs, const std::string& request_id, RunState phase) {
    runs.with([&](auto& map) {
        const auto it = map.find(request_id);
        if (it != map.end()) it->second.phase.request(phase);
    });
}

void respond(Runs& runs, const std::string& window, const std::string& request_id, const std::string& approval_id,
             bool allowed) {
    if (window != "main") throw Error("Approval must come from the main window");
    const std::shared_ptr<ApprovalSlot> slot = runs.with([&](auto& map) -> std::shared_ptr<ApprovalSlot> {
        const auto it = map.find(request_id);
        if (it == map.end() || it->second.phase.current() != RunState::running || !it->second.pending ||
            it->second.pending->id != approval_id)
            return nullptr;
        auto taken = std::move(it->second.pending->slot);
        it->second.pending.reset();
        return taken;
    });
    if (!slot || !slot->deliver(allowed)) throw Error("Tool approval expired");
}

}  // namespace pellumbrax::map_assistant
