// Topic placement: draft cards, layers, containers and the draft put into the project.
#include "app/generation/placement.hpp"

#include <algorithm>
#include <optional>

#include "core/study_links/related_cards.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::topic {
namespace {

// Keeps square and angle brackets of a model's summary from reading as links or markup.
std::string escape_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '[' || c == ']' || c == '<' || c == '>') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string title_key(std::string_view title) { return unicode::to_lower(unicode::trim(title)); }

}  // namespace

std::vector<std::string> current_children(const model::StudyGraph& graph, std::string_view id) {
    std::vector<std::string> out;
    for (const auto& [child, depth] : graph.branch(id, 1))
        if (depth > 0) out.push_back(child);
    return out;
}

std::string new_card_id() {
    std::string hex = crypto::uuid_v4();
    std::erase(hex, '-');
    return "topic-" + hex;
}

model::Card draft_card(std::string id, DraftCard draft, const Icons& icons, bool keep_markdown) {
    model::Card card;
    card.id = std::move(id);
    card.title = std::string(unicode::trim(draft.title));
    const std::string_view body = unicode::trim(draft.summary);
    card.body = keep_markdown ? std::string(body) : escape_markdown(body);
    // A blank layer title leaves the card headed by its title; an empty one would not be stored.
    const std::string_view layer = unicode::trim(draft.layerTitle);
    if (!layer.empty()) card.layerTitle = std::string(layer);
    if (icons.contains(draft.layerIcon)) card.layerIcon = std::move(draft.layerIcon);
    card.children = std::vector<std::string>{};
    return card;
}

void attach_cards(model::Card& parent, const std::vector<model::Card>& cards, bool ordered, bool english) {
    if (!parent.children) parent.children = std::vector<std::string>{};
    std::vector<study_links::ChildLink> links;
    for (const model::Card& card : cards) {
        parent.children->push_back(card.id);
        if (ordered) parent.sequence.push_back(card.id);
        links.push_back({card.id, card.heading(), std::string_view(card.title)});
    }
    study_links::link_children_with_label(parent, links, english ? "Read more" : "Подробнее");
}

std::vector<model::Card> build_branch(std::vector<DraftCard> layer, std::set<std::string>& titles,
                                      std::uint64_t remaining_depth, const Icons& icons, bool english,
                                      std::vector<model::Card>& descendants) {
    if (remaining_depth == 0 && !layer.empty()) throw Error("Модель добавила больше слоёв, чем запрошено");
    std::vector<model::Card> out;
    for (DraftCard& draft : layer) {
        if (!titles.insert(title_key(draft.title)).second) continue;
        std::optional<DraftBranch> branch = std::move(draft.children);
        draft.children.reset();
        model::Card card = draft_card(new_card_id(), std::move(draft), icons, false);
        if (branch) {
            std::set<std::string> child_titles;
            std::vector<model::Card> children = build_branch(std::move(branch->cards), child_titles,
                                                             remaining_depth - 1, icons, english, descendants);
            if (!children.empty()) {
                attach_cards(card, children, branch->ordered, english);
                for (model::Card& child : children) descendants.push_back(std::move(child));
            }
        }
        out.push_back(std::move(card));
    }
    return out;
}

const model::Card& wider_parent(const model::Project& project, const model::StudyGraph& graph,
                                const model::Card& card) {
    const auto found = graph.depths().find(card.id);
    if (found == graph.depths().end()) throw Error("У карточки нет уровня на карте");
    const std::size_t depth = found->second;
    if (depth > 0) {
        for (const model::Card& candidate : project.cards) {
            const auto at = graph.depths().find(candidate.id);
            if (at == graph.depths().end() || at->second != depth - 1) continue;
            const std::vector<std::string> children = current_children(graph, candidate.id);
            if (std::find(children.begin(), children.end(), card.id) != children.end()) return candidate;
        }
    }
    throw Error("У карточки нет родительского этапа");
}

const model::Card& container(const model::Project& project, const model::StudyGraph& graph, std::string_view card_id,
                             Direction direction) {
    const model::Card* card = project.card(card_id);
    if (card == nullptr) throw Error("Карточка не найдена");
    const bool empty = project.is_empty_map();
    if (direction == Direction::start) {
        if (empty && card->id == project.rootCardId) return *card;
        throw Error("Карта темы уже создана");
    }
    if (empty) throw Error("Сначала создайте обзор темы");
    if (direction == Direction::deeper || direction == Direction::auto_) return *card;
    const auto depth = graph.depths().find(card->id);
    if (depth != graph.depths().end() && depth->second == 0) return *card;
    return wider_parent(project, graph, *card);
}

Placement apply_draft(model::Project& project, const TopicInput& input, Draft draft, const Icons& icons) {
    const model::StudyGraph graph(project, true);
    const bool english = input.language == Language::en;

    Direction direction = input.direction;
    if (direction == Direction::auto_) {
        if (draft.direction != Direction::deeper && draft.direction != Direction::wider)
            throw Error("Модель не выбрала, куда добавить карточки");
        direction = *draft.direction;
    }
    const bool start = direction == Direction::start;
    const model::Card& found = container(project, graph, input.cardId, direction);
    const std::string anchor_id = found.id;

    if (input.depth == 1) {
        const bool one_card = start ? draft.overview && !draft.overview->children && draft.cards.empty()
                                    : !draft.overview && draft.cards.size() == 1 && !draft.cards[0].children;
        if (!one_card) throw Error("При глубине 1 сохраните весь ответ в одной карточке");
    }

    std::optional<model::Card> before;
    if (!start) before = found;

    std::set<std::string> titles = {unicode::to_lower(found.title)};
    for (const std::string& id : current_children(graph, anchor_id))
        if (const model::Card* child = project.card(id)) titles.insert(unicode::to_lower(child->title));

    std::vector<model::Card> first, descendants;
    if (input.depth == 1) {
        for (DraftCard& card : draft.cards) first.push_back(draft_card(new_card_id(), std::move(card), icons, true));
    } else {
        first = build_branch(std::move(draft.cards), titles, input.depth, icons, english, descendants);
    }

    std::string focus = anchor_id;
    if (!start || input.depth != 1) {
        if (first.empty()) throw Error("Модель не предложила новых карточек по вопросу");
        if (!start) focus = first.front().id;
    }

    std::vector<std::string> children;
    if (found.children) {
        children = *found.children;
    } else {
        for (const std::string& id : current_children(graph, anchor_id)) {
            const model::Card* child = project.card(id);
            if (child != nullptr && !child->origin) children.push_back(id);
        }
    }
    const bool ordered = direction != Direction::wider && input.depth != 1 && draft.ordered;

    std::uint64_t added = first.size() + descendants.size();
    if (start) {
        if (!draft.overview) throw Error("Модель не вернула обзор темы");
        model::Card overview = draft_card(anchor_id, std::move(*draft.overview), icons, input.depth == 1);
        overview.sequence = found.sequence;
        const std::string heading(overview.heading());
        if (project.title == "New project" || project.title == "Новый проект") project.title = heading;
        overview.children = std::move(children);
        if (!first.empty()) attach_cards(overview, first, ordered, english);
        project.topic = heading;
        project.replace_card(std::move(overview));
        if (input.depth == 1) ++added;
    } else {
        model::Card* parent = project.card(anchor_id);
        if (parent == nullptr) throw Error("Карточка не найдена");
        parent->children = std::move(children);
        attach_cards(*parent, first, ordered, english);
    }

    for (model::Card& card : first) project.cards.push_back(std::move(card));
    for (model::Card& card : descendants) project.cards.push_back(std::move(card));
    study_links::update_link_only_hashes(before, project);
    project.validate();
    return {std::move(focus), added};
}

}  // namespace pellumbrax::app::topic
