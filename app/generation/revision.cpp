// Branch revision of one card: its context, the answer schema and applying a revised card.
#include "app/generation/revision.hpp"

#include <algorithm>
#include <set>

#include "app/generation/context.hpp"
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

std::set<std::string> id_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

RevisionContext revision_context(const model::Card& card, const std::vector<const model::Card*>& linking,
                                 const std::optional<std::string>& previous_note, sources::SourceCache& cache,
                                 bool deep_research) {
    RevisionContext out{Json::object(), card.sources};
    std::vector<std::pair<std::size_t, sources::CurrentSource>> checked;
    for (std::size_t i = 0; i < card.sources.size(); ++i) checked.emplace_back(i, cache.current(card.sources[i]));
    std::stable_partition(checked.begin(), checked.end(), [](const auto& pair) { return pair.second.changed; });

    const std::size_t limit = deep_research ? 6 : 3;
    Json shown_sources = Json::array();
    for (const auto& [position, current] : checked) {
        if (shown_sources.size() >= limit) break;
        if (!current.text) continue;
        out.sources[position] = current.source;
        shown_sources.push_back(
            {{"code", first_scalars(*current.text, 650)},
             {"path", current.source.path},
             {"startLine", current.source.startLine ? Json(*current.source.startLine) : Json(nullptr)}});
    }

    Json linked_from = Json::array();
    for (std::size_t i = 0; i < linking.size() && i < 6; ++i)
        linked_from.push_back({{"body", first_scalars(linking[i]->body, 280)}, {"title", linking[i]->title}});

    const std::set<std::string> keep = id_set(model::links(card));
    const std::optional<std::string>& note = previous_note ? previous_note : card.editorialNote;
    const std::string cut_body = first_scalars(card.body, 1400);
    Json& context = out.context;
    context["id"] = card.id;
    context["title"] = card.title;
    context["body"] = cut_body;
    context["layer"] = card.layerTitle ? Json(*card.layerTitle) : Json(nullptr);
    context["revisionNote"] = note ? Json(*note) : Json(nullptr);
    context["layerIcon"] =
        card.layerIcon && diagram::is_layer_icon(*card.layerIcon) ? Json(*card.layerIcon) : Json(nullptr);
    context["keepLinks"] = Json(std::vector<std::string>(keep.begin(), keep.end()));
    context["linkedFrom"] = std::move(linked_from);
    context["sources"] = std::move(shown_sources);

    if (cut_body.size() < card.body.size()) {
        const std::size_t total = json::dump(context).size();
        const std::size_t cut = json::dump(Json(cut_body)).size();
        const std::size_t whole = json::dump(Json(card.body)).size();
        if (total - cut + whole + 16 <= request_budget) context["body"] = card.body;
    }
    return out;
}

std::string revision_schema() {
    const Json text = {{"type", "string"}};
    const Json item = {
        {"additionalProperties", false},
        {"properties", {{"body", text}, {"id", text}, {"layerIcon", layer_icon_field()}, {"title", text}}},
        {"required", Json::array({"id", "title", "body", "layerIcon"})},
        {"type", "object"}};
    const Json schema = {{"additionalProperties", false},
                         {"properties", {{"cards", {{"items", item}, {"type", "array"}}}}},
                         {"required", Json::array({"cards"})},
                         {"type", "object"}};
    return json::dump(schema);
}

void apply_revision(const model::Project& project, model::Card& card, const Revision& revision, bool english) {
    const std::string icon = checked_layer_icon(card, revision.layerIcon);
    const std::string_view title = unicode::trim(revision.title);
    if (title.empty() || unicode::scalar_count(title) > 160) throw Error("Некорректный заголовок карточки " + card.id);
    if (unicode::trim(revision.body).empty() || unicode::scalar_count(revision.body) > 12000)
        throw Error("Некорректный текст карточки " + card.id);

    const std::set<std::string> old_links = id_set(model::links(card));
    const std::set<std::string> new_links = id_set(model::card_links(revision.body));
    if (!std::includes(old_links.begin(), old_links.end(), new_links.begin(), new_links.end()))
        throw Error("В карточке " + card.id + " появились новые ссылки");

    std::vector<study_links::ChildLink> dropped;
    for (const std::string& id : old_links) {
        if (new_links.contains(id)) continue;
        const model::Card* target = project.card(id);
        if (target == nullptr) continue;
        dropped.push_back({target->id, target->heading(), std::string_view(target->title)});
    }

    model::Card copy = card;
    copy.body = revision.body;
    study_links::link_children_with_label(copy, dropped, english ? "Related cards" : "Связанные карточки");
    if (id_set(model::links(copy)) != old_links) throw Error("Не удалось сохранить ссылки карточки " + card.id);
    copy.title = std::string(title);
    copy.layerIcon = icon;
    card = std::move(copy);
}

}  // namespace pellumbrax::app::generation
