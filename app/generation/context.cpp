// The generation context of one card: collecting related cards and sources, the bounded JSON the
// model reads, and applying its draft.
#include "app/generation/context.hpp"

#include <algorithm>
#include <set>

#include "core/diagram/layer_icons.hpp"
#include "core/model/card_links.hpp"
#include "core/study_links/related_cards.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::generation {
namespace {

using Json = nlohmann::json;

std::string first_scalars(std::string_view text, std::size_t count) {
    return std::string(unicode::take_scalars(text, count));
}

Json optional_line(const std::optional<std::uint64_t>& line) { return line ? Json(*line) : Json(nullptr); }

// The compact JSON length of a text as a string value.
std::size_t string_length(std::string_view text) { return json::dump(Json(std::string(text))).size(); }

}  // namespace

SourceKey source_key(const model::Source& source) { return {source.path, source.startLine, source.endLine}; }

ContextData ContextData::collect(const model::Project& project, const model::Card& card, const model::Card* extra,
                                 sources::SourceCache& cache) {
    ContextData context;
    std::set<std::string_view> seen{card.id};
    std::vector<std::string_view> candidates;
    if (extra != nullptr) candidates.emplace_back(extra->id);
    for (const std::string& id : card.dependsOn) candidates.emplace_back(id);
    const std::vector<std::string> linked = model::links(card);
    for (const std::string& id : linked) candidates.emplace_back(id);
    for (const std::string_view id : candidates) {
        if (context.cards.size() >= max_related_cards) break;
        if (!seen.insert(id).second) continue;
        if (const model::Card* found = project.card(id)) context.cards.push_back(*found);
    }

    auto add_sources = [&](const model::Card& from) {
        for (const model::Source& source : from.sources) {
            SourceKey key = source_key(source);
            if (context.source_updates.contains(key)) continue;
            sources::CurrentSource current = cache.current(source);
            context.source_updates.emplace(std::move(key), current.source);
            context.sources.push_back(std::move(current));
        }
    };
    add_sources(card);
    for (const model::Card& related : context.cards) add_sources(related);
    std::stable_partition(context.sources.begin(), context.sources.end(),
                          [](const sources::CurrentSource& s) { return s.changed; });
    return context;
}

Json ContextData::prompt(const model::Project& project, const model::Card* existing, const model::Question& request,
                         const std::optional<std::string>& revision_note) const {
    const bool asked_about_card = !request.parentId.empty();
    Json context = Json::object();
    context["project"] = asked_about_card ? Json(project.title) : Json(nullptr);
    context["topic"] = asked_about_card && project.topic ? Json(*project.topic) : Json(nullptr);
    context["selection"] = request.selection;
    context["question"] = nullptr;
    context["revisionNote"] = revision_note ? Json(*revision_note) : Json(nullptr);

    std::string excerpt;
    if (existing == nullptr) {
        context["existingCard"] = nullptr;
    } else {
        excerpt = first_scalars(existing->body, 1600);
        const bool known_icon = existing->layerIcon && diagram::is_layer_icon(*existing->layerIcon);
        context["existingCard"] = {{"body", excerpt},
                                   {"layerIcon", known_icon ? Json(*existing->layerIcon) : Json(nullptr)},
                                   {"title", existing->title}};
    }

    std::set<std::string_view> allowed;
    for (const model::Card& card : cards) allowed.insert(card.id);
    std::vector<std::string> existing_links;
    if (existing != nullptr) existing_links = model::links(*existing);
    for (const std::string& id : existing_links) allowed.insert(id);
    Json allowed_links = Json::array();
    for (const model::Card& card : project.cards)
        if (allowed.contains(card.id)) allowed_links.push_back(card.id);
    context["allowedLinks"] = std::move(allowed_links);

    Json shown_cards = Json::array();
    for (const model::Card& card : cards)
        shown_cards.push_back({{"body", first_scalars(card.body, 650)}, {"id", card.id}, {"title", card.title}});
    context["cards"] = std::move(shown_cards);
    context["sources"] = Json::array();

    std::size_t length = json::dump(context).size();
    if (length > request_budget) throw Error("Контекст превышает лимит запроса");
    if (existing != nullptr && existing->body.size() > excerpt.size()) {
        const std::size_t whole = length - string_length(excerpt) + string_length(existing->body);
        if (whole <= request_budget) {
            context["existingCard"]["body"] = existing->body;
            length = whole;
        }
    }

    Json& shown_sources = context["sources"];
    for (std::size_t i = 0; i < sources.size() && i < max_context_sources; ++i) {
        const sources::CurrentSource& current = sources[i];
        Json entry = {{"changed", current.changed},
                      {"code", current.text ? Json(first_scalars(*current.text, 1250)) : Json(nullptr)},
                      {"endLine", optional_line(current.source.endLine)},
                      {"path", current.source.path},
                      {"startLine", optional_line(current.source.startLine)}};
        length += json::dump(entry).size() + 1;
        if (length > request_budget) break;
        shown_sources.push_back(std::move(entry));
    }
    context["question"] = request.question;
    return context;
}

model::Card ContextData::apply_draft(const model::Project& project, model::Card card, const ai::Draft& draft,
                                     std::size_t shown_sources, bool english) const {
    for (const std::uint64_t index : draft.sourceIndexes)
        if (index >= shown_sources || index >= sources.size()) throw Error("Модель сослалась на неизвестный исходник");
    for (const std::uint64_t index : draft.cardIndexes)
        if (index >= cards.size()) throw Error("Модель сослалась на неизвестную карточку");

    std::vector<model::Source> new_sources;
    std::set<SourceKey> kept;
    auto keep = [&](const model::Source& source) {
        if (kept.insert(source_key(source)).second) new_sources.push_back(source);
    };
    for (const model::Source& source : card.sources) {
        const auto update = source_updates.find(source_key(source));
        keep(update != source_updates.end() ? update->second : source);
    }
    for (const std::uint64_t index : draft.sourceIndexes) keep(sources[index].source);
    card.sources = std::move(new_sources);

    std::set<std::string> depends(card.dependsOn.begin(), card.dependsOn.end());
    for (const std::uint64_t index : draft.cardIndexes) depends.insert(cards[index].id);
    card.dependsOn.assign(depends.begin(), depends.end());
    card.dependencyHashes.clear();
    for (const std::string& id : card.dependsOn)
        if (const model::Card* found = project.card(id)) card.dependencyHashes.emplace(id, found->content_hash());

    std::vector<study_links::ChildLink> children;
    if (card.children) {
        const std::vector<std::string> linked = model::links(card);
        for (const std::string& id : *card.children) {
            if (std::find(linked.begin(), linked.end(), id) == linked.end()) continue;
            const model::Card* child = project.card(id);
            if (child == nullptr) continue;
            const std::string_view label = child->layerTitle ? std::string_view(*child->layerTitle) : child->title;
            children.push_back({child->id, label, std::string_view(child->title)});
        }
    }
    card.title = draft.title;
    card.body = draft.body;
    if (!children.empty()) study_links::link_children_with_label(card, children, english ? "Read more" : "Подробнее");
    if (draft.layerIcon) card.layerIcon = checked_layer_icon(card, *draft.layerIcon);

    model::Project placed = project;
    placed.replace_card(card);
    placed.validate();
    return card;
}

Json layer_icon_field() { return {{"enum", diagram::layer_icon_keys()}, {"type", "string"}}; }

std::string checked_layer_icon(const model::Card& card, std::string_view icon) {
    if (!diagram::is_layer_icon(icon)) throw Error("Неизвестная иконка для карточки " + card.id);
    return std::string(icon);
}

std::optional<std::string> previous_revision_note(const store::Store& store, const model::Project& project,
                                                  const model::Card& card) {
    std::optional<std::string> note =
        store.latest_card_prompt(project.projectId, card.id, store::PromptKind::regeneration);
    if (note) *note = first_scalars(*note, 1600);
    return note;
}

}  // namespace pellumbrax::app::generation
