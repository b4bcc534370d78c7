// Hand edits of one project: a card's reading order, a card's texts, a batch of canvas edits.
// Each runs in one manual change group, so what it writes becomes one history entry.
#include "app/projects/commands.hpp"
#include "core/model/study_graph.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::app::projects {

namespace {

constexpr const char* card_not_found = "Карточка не найдена";

// The card's present sub-steps, as the study graph without questions shows them, written into
// `children` so that later body edits no longer decide the branch.
std::vector<std::string> present_children(const model::Project& project, std::string_view card_id) {
    model::StudyGraph graph(project, false);
    model::StudyGraph::Walk walk = graph.branch(card_id, 1);
    std::vector<std::string> out;
    for (size_t i = 1; i < walk.size(); ++i) out.push_back(walk[i].first);
    return out;
}

}  // namespace

// Each edit reads and saves in one store transaction: another process on the same data
// directory cannot slip a write in between that the save would then overwrite.

store::StoredProject set_card_sequence(const store::Store& store, const Author& author, std::string_view id,
                                       std::string_view card_id, std::vector<std::string> sequence) {
    history::ChangeGuard group = store.begin_change(history::ChangeKind::manual, author);
    return store.update(id, [&](store::StoredProject& stored) {
        const model::Card* found = stored.project.card(card_id);
        if (!found) throw Error(card_not_found);
        if (found->sequence == sequence) return false;
        model::Card card = *found;
        if (!card.children) card.children = present_children(stored.project, card_id);
        card.sequence = std::move(sequence);
        card.edited = true;
        stored.project.replace_card(std::move(card));
        return true;
    });
}

std::string edit_card(const store::Store& store, const Author& author, std::string_view id,
                              std::string_view card_id, CardEdit edit) {
    history::ChangeGuard group = store.begin_change(history::ChangeKind::manual, author);
    return store.update_saved(id, [&](store::StoredProject& stored) {
        const model::Card* found = stored.project.card(card_id);
        if (!found) throw Error(card_not_found);
        model::Card card = *found;
        if (!card.children && edit.body != card.body) card.children = present_children(stored.project, card_id);
        std::optional<std::string> title = nonempty(std::move(edit.title));
        if (!title) throw Error("Введите заголовок карточки");
        card.title = std::move(*title);
        card.layerTitle = edit.layerTitle ? nonempty(std::move(*edit.layerTitle)) : std::nullopt;
        if (edit.layerIcon) card.layerIcon = nonempty(std::move(*edit.layerIcon));
        card.body = std::move(edit.body);
        card.edited = true;
        stored.project.replace_card(std::move(card));
        return true;
    });
}

store::StoredProject edit_diagram(const store::Store& store, const Author& author, std::string_view id,
                                  diagram::DiagramEdit edit) {
    history::ChangeGuard group = store.begin_change(history::ChangeKind::manual, author);
    return store.update(
        id,
        [&](store::StoredProject& stored) {
            diagram::apply_diagram(stored.project, std::move(edit));
            for (auto it = stored.stale.begin(); it != stored.stale.end();) {
                if (stored.project.card(*it)) ++it;
                else it = stored.stale.erase(it);
            }
            return true;
        },
        true);
}

}  // namespace pellumbrax::app::projects
