// Change groups: the stamp that names a history entry, the one process-wide slot holding the stamp
// of the open group, and the guard whose end closes that group.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/history/operation.hpp"
#include "core/model/records.hpp"
#include "platform/runtime/guarded.hpp"

namespace pellumbrax::history {

// The identity of one history entry. A plain value.
struct Stamp {
    std::string id;  // a random version 4 UUID, lower case; callers may replace it
    std::optional<Author> author;
    ChangeKind kind = ChangeKind::manual;

    // A stamp with a fresh id.
    static Stamp create(ChangeKind kind, std::optional<Author> author = std::nullopt);

    // The entry of this stamp for the step from `before` (none: nothing existed) to `after`:
    // one change per card id that differs, in byte-wise id order, timed now.
    Operation operation(const model::Project* before, const model::Project& after) &&;
    Operation operation(const std::optional<model::Project>& before, const model::Project& after) && {
        return std::move(*this).operation(before ? &*before : nullptr, after);
    }
    // The entry of this stamp for changes already found, timed now.
    Operation operation(std::map<std::string, CardChange> cards) &&;

    bool operator==(const Stamp&) const = default;
};

// The cards that differ between two card lists, by id; the time and identity are left empty.
std::map<std::string, CardChange> card_changes(const std::vector<model::Card>* before,
                                               const std::vector<model::Card>& after);

class ChangeGuard;

// A shared handle to one slot: the stamp of the open group, or none. Copies share the slot.
class ChangeContext {
public:
    ChangeContext();  // an empty slot: no group open

    // Opens a group: its new stamp is current until the guard is destroyed.
    [[nodiscard]] ChangeGuard begin(ChangeKind kind, std::optional<Author> author = std::nullopt) const;

    // The stamp a write is recorded under now: a copy of the open group's stamp, or a fresh stamp
    // of `kind` without author when no group is open.
    Stamp stamp(ChangeKind kind) const;

    // What the slot holds now (for tests and diagnostics).
    std::optional<Stamp> current() const;

private:
    friend class ChangeGuard;
    using Slot = runtime::Guarded<std::optional<Stamp>>;
    std::shared_ptr<Slot> slot_;
};

// An open change group. Moved, never copied; destroying it puts back what the slot held when the
// group was opened, whatever it holds now. Guards end in the reverse order of their opening.
class ChangeGuard {
public:
    ChangeGuard(ChangeGuard&& other) noexcept;
    ChangeGuard& operator=(ChangeGuard&&) = delete;
    ChangeGuard(const ChangeGuard&) = delete;
    ChangeGuard& operator=(const ChangeGuard&) = delete;
    ~ChangeGuard();

    // The operation id of the group, to read its entry back.
    const std::string& id() const { return id_; }

private:
    friend class ChangeContext;
    ChangeGuard(std::string id, std::optional<Stamp> previous, ChangeContext context)
        : id_(std::move(id)), previous_(std::move(previous)), context_(std::move(context)) {}

    std::string id_;
    std::optional<Stamp> previous_;
    std::optional<ChangeContext> context_;  // none once moved from
};

}  // namespace pellumbrax::history
