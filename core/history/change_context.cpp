// Stamps, the change context slot and the guards that open and close groups in it.
#include "core/history/change_context.hpp"

#include <map>
#include <utility>

#include "platform/crypto/crypto.hpp"

namespace pellumbrax::history {

Stamp Stamp::create(ChangeKind kind, std::optional<Author> author) {
    return Stamp{crypto::uuid_v4(), std::move(author), kind};
}

std::map<std::string, CardChange> card_changes(const std::vector<model::Card>* before,
                                               const std::vector<model::Card>& after) {
    // By id; with repeated ids (an invalid list) the first card of an id stands for it.
    std::map<std::string_view, const model::Card*> old_cards, new_cards;
    if (before)
        for (const model::Card& card : *before) old_cards.emplace(card.id, &card);
    for (const model::Card& card : after) new_cards.emplace(card.id, &card);

    std::map<std::string, CardChange> changes;
    auto o = old_cards.begin();
    auto n = new_cards.begin();
    while (o != old_cards.end() || n != new_cards.end()) {
        if (n == new_cards.end() || (o != old_cards.end() && o->first < n->first)) {
            changes.emplace(std::string(o->first), CardChange{*o->second, std::nullopt});
            ++o;
        } else if (o == old_cards.end() || n->first < o->first) {
            changes.emplace(std::string(n->first), CardChange{std::nullopt, *n->second});
            ++n;
        } else {
            if (!(*o->second == *n->second))
                changes.emplace(std::string(o->first), CardChange{*o->second, *n->second});
            ++o;
            ++n;
        }
    }
    return changes;
}

Operation Stamp::operation(const model::Project* before, const model::Project& after) && {
    return std::move(*this).operation(card_changes(before ? &before->cards : nullptr, after.cards));
}

Operation Stamp::operation(std::map<std::string, CardChange> cards) && {
    Operation op;
    op.cards = std::move(cards);
    op.at = now_millis();
    op.id = std::move(id);
    op.kind = kind;
    op.author = std::move(author);
    return op;
}

ChangeContext::ChangeContext() : slot_(std::make_shared<Slot>("change context")) {}

ChangeGuard ChangeContext::begin(ChangeKind kind, std::optional<Author> author) const {
    Stamp stamp = Stamp::create(kind, std::move(author));
    std::string id = stamp.id;
    std::optional<Stamp> previous = slot_->replace(std::move(stamp));
    return ChangeGuard(std::move(id), std::move(previous), *this);
}

Stamp ChangeContext::stamp(ChangeKind kind) const {
    std::optional<Stamp> open = slot_->get();
    if (open) return *std::move(open);
    return Stamp::create(kind);
}

std::optional<Stamp> ChangeContext::current() const { return slot_->get(); }

ChangeGuard::ChangeGuard(ChangeGuard&& other) noexcept
    : id_(std::move(other.id_)), previous_(std::move(other.previous_)), context_(std::exchange(other.context_, std::nullopt)) {}

ChangeGuard::~ChangeGuard() {
    if (!context_) return;
    // A poisoned slot is a broken invariant; a destructor cannot report it, so it ends the program.
    context_->slot_->replace(std::move(previous_));
}

}  // namespace pellumbrax::history
