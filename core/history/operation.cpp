// Merging the writes of one change group into its one history entry.
#include "core/history/operation.hpp"

#include <chrono>
#include <iterator>
#include <utility>

namespace pellumbrax::history {

int64_t epoch_millis(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

int64_t now_millis() { return epoch_millis(std::chrono::system_clock::now()); }

void merge_into(Operation& stored, Operation later) {
    stored.at = later.at;
    for (auto& [id, change] : later.cards) {
        auto it = stored.cards.find(id);
        if (it == stored.cards.end()) stored.cards.emplace(id, std::move(change));
        else it->second.after = std::move(change.after);
    }
}

void drop_unchanged(Operation& operation) {
    std::erase_if(operation.cards, [](const auto& entry) { return entry.second.before == entry.second.after; });
}

}  // namespace pellumbrax::history
