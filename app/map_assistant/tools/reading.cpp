// find_cards and read_cards: paging through the working copy by id and title, and full views of
// up to six cards with their place in the tree, links, relations and sources.
#include <limits>
#include <set>

#include "app/map_assistant/tools/arguments.hpp"
#include "app/map_assistant/tools/bodies.hpp"
#include "app/map_assistant/tools/card_index.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::tools {

namespace {

constexpr size_t find_page = 48;
constexpr size_t max_read_ids = 6;
constexpr size_t batch_body_bytes = 24000;

// The longest prefix of at most `budget` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, size_t budget) {
    if (text.size() <= budget) return text;
    size_t end = budget;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// `budget` is the most bytes of body shown; a single card is shown whole.
nlohmann::json card_view(const model::Project& project, const CardIndex& index, size_t position, size_t budget) {
    const model::Card& card = project.cards[position];
    nlohmann::json view = nlohmann::json::object();
    const std::string_view body = cut_utf8(card.body, budget);
    view["body"] = body;
    view["truncated"] = body.size() < card.body.size();
    view["children"] = index.graph().children(card.id);
    view["id"] = card.id;

    nlohmann::json incoming = nlohmann::json::array();
    for (const auto& [from, relation] : index.incoming(card.id))
        incoming.push_back({{"from", project.cards[from].id},
                            {"relation", json::to_value(project.cards[from].relations[relation])}});
    nlohmann::json parents = nlohmann::json::array();
    for (const size_t parent : index.parents(card.id)) parents.push_back(project.cards[parent].id);
    view["incomingRelations"] = std::move(incoming);
    view["parents"] = std::move(parents);
    view["layerIcon"] = optional_text(card.layerIcon);
    view["layerTitle"] = optional_text(card.layerTitle);
    view["linkedCards"] = index.links(position);
    view["outgoingRelations"] = json::to_value(card.relations);
    view["position"] = card.position ? json::to_value(*card.position) : nlohmann::json(nullptr);
    view["questionParent"] = card.origin ? nlohmann::json(card.origin->parentId) : nlohmann::json(nullptr);
    view["sequence"] = card.sequence;
    nlohmann::json sources = nlohmann::json::array();
    for (const model::Source& source : card.sources)
        sources.push_back({{"endLine", source.endLine ? nlohmann::json(*source.endLine) : nlohmann::json(nullptr)},
                           {"folderId", source.folderId.value_or("primary")},
                           {"path", source.path},
                           {"startLine", source.startLine ? nlohmann::json(*source.startLine) : nlohmann::json(nullptr)}});
    view["sources"] = std::move(sources);
    view["title"] = card.title;
    return view;
}

}  // namespace

nlohmann::json find_cards(Draft& draft, const MapTools&, const Args& args) {
    const Find find = read_arguments<Find>(args);
    const model::Project& project = draft.project;
    std::optional<std::set<std::string, std::less<>>> branch;
    if (find.branchId) {
        card(project, *find.branchId);
        draft.cards.update(project, draft.revision);
        branch.emplace();
        for (const auto& [id, depth] : draft.cards.graph().branch(*find.branchId, model::StudyGraph::unlimited))
            branch->insert(id);
    }
    const std::string needle = unicode::to_lower(unicode::trim(find.query.value_or("")));
    auto contains = [&](std::string_view text) {
        return unicode::to_lower(text).find(needle) != std::string::npos;
    };

    nlohmann::json page = nlohmann::json::array();
    uint64_t total = 0;
    for (const model::Card& c : project.cards) {
        if (branch && !branch->contains(c.id)) continue;
        if (!needle.empty() && !contains(c.id) && !contains(c.title) && !(c.layerTitle && contains(*c.layerTitle)))
            continue;
        if (total >= find.offset && page.size() < find_page)
            page.push_back({{"id", c.id}, {"title", c.layerTitle.value_or(c.title)}});
        ++total;
    }
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const uint64_t next = find.offset > max - find_page ? max : find.offset + find_page;
    return {{"cards", std::move(page)},
            {"nextOffset", next < total ? nlohmann::json(next) : nlohmann::json(nullptr)},
            {"total", total}};
}

nlohmann::json read_cards(Draft& draft, const MapTools&, const Args& args) {
    const Read read = read_arguments<Read>(args);
    const size_t n = read.ids.size();
    if (n == 0 || n > max_read_ids) throw Error("Read between one and six cards per call");
    const size_t budget = n == 1 ? std::numeric_limits<size_t>::max() : batch_body_bytes / n;
    draft.cards.update(draft.project, draft.revision);
    std::vector<size_t> positions;
    for (const std::string& id : read.ids) {
        const std::optional<size_t> at = draft.cards.position(id);
        if (!at) card(draft.project, id);  // fails with the unknown id
        positions.push_back(*at);
    }
    nlohmann::json views = nlohmann::json::array();
    for (const size_t at : positions) views.push_back(card_view(draft.project, draft.cards, at, budget));
    return {{"cards", std::move(views)}};
}

}  // namespace pellumbrax::tools
