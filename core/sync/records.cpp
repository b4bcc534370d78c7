// Differences between project versions, their application, patches, and reading what the service
// sends back.
#include "core/sync/records.hpp"

#include <algorithm>
#include <utility>

#include "core/history/change_context.hpp"
#include "core/model/fingerprint.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::sync {

Delta Delta::between(const model::Project* base, const model::Project& current) {
    Delta delta;
    model::ProjectHeader header = current.header();
    // Without a base the header is always included, which is what lets apply build the project
    // from nothing.
    if (!base || !(base->header() == header)) delta.header = std::move(header);
    // The same card comparison as the history's, so a delta and an entry never disagree.
    for (auto& [id, change] : history::card_changes(base ? &base->cards : nullptr, current.cards))
        delta.cards.emplace(id, std::move(change.after));
    return delta;
}

model::Project Delta::apply(std::string_view project_id, const model::Project* base) const {
    model::Project project;
    if (base) {
        // Work is done on a copy, so a throw below leaves the caller's base untouched.
        project = *base;
        if (header) {
            // Header fields are copied one by one here and again in the branch without a base; a
            // field added to the header needs a line in both.
            project.schemaVersion = header->schemaVersion;
            project.title = header->title;
            project.rootCardId = header->rootCardId;
            project.topic = header->topic;
        }
    } else {
        if (!header) throw Error("Нет заголовка проекта");
        project.schemaVersion = header->schemaVersion;
        project.projectId = std::string(project_id);
        project.title = header->title;
        project.rootCardId = header->rootCardId;
        project.topic = header->topic;
    }
    for (const auto& [id, card] : cards) {
        if (!card) {
            // Removing an id the project does not have is not an error; nothing is erased.
            std::erase_if(project.cards, [&](const model::Card& c) { return c.id == id; });
            continue;
        }
        // Otherwise an entry filed under "root" could change a card with a different id.
        if (card->id != id) throw Error("ID карточки не совпадает с ключом");
        project.replace_card(*card);
    }
    // The rules are checked once, after all cards are in place, because the steps between may
    // break them: a new header can name a root card that the loop has yet to add.
    project.validate();
    return project;
}

Patch Patch::create(const model::Project* base, const model::Project& current, std::vector<std::string> resolves,
                    uint64_t base_cursor) {
    Patch patch;
    patch.projectId = current.projectId;
    patch.baseCursor = base_cursor;
    patch.delta = Delta::between(base, current);
    if (base && patch.delta.header) patch.beforeHeader = model::fingerprint(base->header());
    for (const auto& [id, card] : patch.delta.cards) {
        (void)card;
        // Each card in the delta gets an entry, and an empty one says that the base had no such
        // card. If the base has root and a, and the current version has a changed root and a new
        // b, then root and a get fingerprints and b gets none.
        const model::Card* before = base ? base->card(id) : nullptr;
        patch.beforeCards.emplace(id, before ? std::optional(model::fingerprint(*before)) : std::nullopt);
    }
    patch.resolves = std::move(resolves);
    return patch;
}

SyncReply read_reply(std::string_view body) { return json::from_text<SyncReply>(body); }

// A field of the wrong type throws: an id given as the number 1 is refused, not converted to text.
Conflict read_conflict(std::string_view text) { return json::from_text<Conflict>(text); }

}  // namespace pellumbrax::sync
