// The whole staged batch is judged on a working copy; nothing of a refused batch reaches the
// project it was given.
#include "app/research/validation.hpp"

#include <algorithm>

#include "app/projects/commands.hpp"
#include "core/diagram/layer_icons.hpp"
#include "core/model/card_links.hpp"
#include "core/model/fingerprint.hpp"
#include "core/model/study_graph.hpp"
#include "core/sources/source_cache.hpp"
#include "core/study_links/related_cards.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::research {
namespace {

constexpr size_t max_direct_branches = 6;

struct NewChild {
    std::string id;
    std::string label;
    std::optional<std::string> mention;
    std::optional<uint64_t> step;
};

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// A span of inline code holding the text, fenced one backtick longer than its longest run.
std::string code_span(std::string_view text) {
    size_t longest = 0, run = 0;
    for (const char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const std::string fence(longest + 1, '`');
    return fence + " " + std::string(text) + " " + fence;
}

std::string joined_lines(const std::vector<std::string>& lines, uint64_t start, uint64_t end) {
    std::string text;
    for (uint64_t line = start; line <= end; ++line) {
        if (line > start) text += '\n';
        text += lines[line - 1];
    }
    return text;
}

bool covered(const std::map<std::string, std::vector<LineRange>>& read_ranges, const std::string& path,
             uint64_t start, uint64_t end) {
    const auto found = read_ranges.find(path);
    if (found == read_ranges.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const LineRange& r) { return r.first <= start && end <= r.second; });
}

// The card's cited ranges as sources of the indexed files, checked against the files as they are.
std::vector<model::Source> cited_sources(const model::Card& card, const Snapshot& snapshot,
                                         const std::map<std::string, std::vector<LineRange>>& read_ranges,
                                         sources::SourceCache& cache) {
    std::vector<model::Source> out;
    for (const model::Source& cited : card.sources) {
        const auto file = snapshot.contents.find(cited.path);
        if (file == snapshot.contents.end()) throw Error("Модель сослалась на неизвестный файл " + cited.path);
        if (!cited.startLine || !cited.endLine) throw Error("Модель не указала строки источника");
        const uint64_t start = *cited.startLine, end = *cited.endLine;
        // Checked before any line is taken: the read ranges hold only lines the file has.
        if (start < 1 || end < start || !covered(read_ranges, cited.path, start, end))
            throw Error("Строки " + cited.path + ":" + std::to_string(start) + "–" + std::to_string(end) +
                        " вне предоставленного фрагмента");
        model::Source source;
        source.path = cited.path;
        source.sha256 = file->second.digest;
        source.startLine = start;
        source.endLine = end;
        source.fragmentSha256 = model::digest(joined_lines(file->second.lines, start, end));
        source.fragmentAnchor = model::digest(file->second.lines[start - 1]);
        sources::CurrentSource current = cache.current(source);
        if (current.changed)
            throw Error("Файл " + cited.path + " изменился во время исследования. Запустите его снова.");
        current.source.folderId = snapshot.folder_id;
        if (std::find(out.begin(), out.end(), current.source) == out.end()) out.push_back(std::move(current.source));
    }
    return out;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> quote_unresolved_links(std::string_view body, const IdSet& known) {
    std::vector<std::pair<size_t, size_t>> ranges;
    for (const model::LinkSpan& span : model::card_link_spans(body))
        if (!known.contains(span.id)) ranges.emplace_back(span.start, span.end);
    return ranges;
}

CheckedMap checked_map(std::vector<StagedCard> staged, const model::Project& project, const Snapshot& snapshot,
                       const std::map<std::string, std::vector<LineRange>>& read_ranges, uint64_t base_depth,
                       uint64_t depth_limit, const std::optional<std::filesystem::path>& folder, bool english) {
    if (staged.empty()) throw Error("В карте нет новых карточек");
    const bool fresh = base_depth == 0;
    const model::StudyGraph old_graph(project, true);
    model::Project working = project;
    if (fresh) std::erase_if(working.cards, [](const model::Card& c) { return !c.origin; });

    IdSet known;
    for (const model::Card& c : working.cards) known.insert(c.id);
    for (const StagedCard& s : staged)
        if (!known.insert(s.card.id).second) throw Error("Используйте новый ID вместо " + s.card.id);

    std::map<std::string, std::vector<NewChild>> children_of;
    for (const StagedCard& s : staged) {
        if (!s.parentId) continue;
        const std::string_view label =
            s.card.layerTitle ? unicode::trim(*s.card.layerTitle) : std::string_view();
        children_of[*s.parentId].push_back(
            {s.card.id, label.empty() ? trimmed(s.card.title) : std::string(label), s.parentMention, s.step});
    }

    sources::SourceCache cache = sources::SourceCache::create(folder);
    IdSet batch_ids;
    bool any_source = false;
    for (StagedCard& s : staged) {
        model::Card& card = s.card;
        const bool is_root = card.id == working.rootCardId;
        if (is_root == s.parentId.has_value())
            throw Error("Укажите родительскую карточку для " + card.id + ". Только обзор может быть без родителя.");
        if (s.step && (!s.parentId || *s.step < 1))
            throw Error("Номер шага допустим только у подэтапа и начинается с 1");
        card.title = trimmed(card.title);
        if (fresh && is_root) {
            const model::Card* old_root = project.card(card.id);
            if (old_root && old_root->layerTitle) card.layerTitle = old_root->layerTitle;
        }
        if (card.layerTitle) card.layerTitle = trimmed(*card.layerTitle);
        if (!card.layerTitle || card.layerTitle->empty()) throw Error("Назовите слой карточки " + card.id);
        // Providers that do not hold the model to the declared icon choices can send any text;
        // the model is told, so that no icon outside the catalogue is ever stored.
        if (card.layerIcon && !diagram::is_layer_icon(*card.layerIcon))
            throw Error("Неизвестная иконка для карточки " + card.id);
        card.children = std::vector<std::string>();
        card.sequence.clear();
        const auto unresolved = quote_unresolved_links(card.body, known);
        for (auto r = unresolved.rbegin(); r != unresolved.rend(); ++r)
            card.body.replace(r->first, r->second - r->first,
                              code_span(std::string_view(card.body).substr(r->first, r->second - r->first)));
        if (card.title.empty() || unicode::trim(card.body).empty()) throw Error("Модель вернула пустую карточку");
        card.origin.reset();
        card.editorialNote.reset();
        card.dependencyHashes.clear();
        card.edited = false;
        card.sources = cited_sources(card, snapshot, read_ranges, cache);
        any_source = any_source || !card.sources.empty();
        batch_ids.insert(card.id);
        working.cards.push_back(std::move(card));
    }

    const std::string_view lead_in = english ? "Read more" : "Подробнее";
    std::vector<std::string> linked_parents;
    for (const auto& [parent_id, children] : children_of) {
        if (!batch_ids.contains(parent_id) && !old_graph.depths().contains(parent_id))
            throw Error("Родительская карточка " + parent_id + " отсутствует в дереве");
        model::Card* parent = working.card(parent_id);
        if (parent == nullptr) throw Error("Родительская карточка отсутствует");
        if (!parent->children) {
            std::vector<std::string> current;
            for (const auto& [id, level] : old_graph.branch(parent_id, 1)) {
                if (level == 0) continue;
                const model::Card* child = working.card(id);
                if (child && !child->origin) current.push_back(id);
            }
            parent->children = std::move(current);
        }
        if (staged.size() > 1 && parent->children->size() + children.size() > max_direct_branches)
            throw Error("У карточки " + parent_id + " больше " + std::to_string(max_direct_branches) +
                        " прямых веток. Объедините новые темы в общие категории или углубите существующую ветку.");
        std::map<uint64_t, std::string> steps;
        for (const NewChild& child : children) {
            if (child.step && !steps.emplace(*child.step, child.id).second)
                throw Error("Повторяется номер шага " + std::to_string(*child.step) + " у карточки " + parent_id);
            parent->children->push_back(child.id);
        }
        for (const auto& [step, id] : steps) parent->sequence.push_back(id);
        std::vector<study_links::ChildLink> links;
        for (const NewChild& child : children) {
            std::optional<std::string_view> phrase;
            if (child.mention) phrase = *child.mention;
            links.push_back({child.id, child.label, phrase});
        }
        study_links::link_children_with_label(*parent, links, lead_in);
        if (!batch_ids.contains(parent_id)) linked_parents.push_back(parent_id);
    }

    std::vector<model::Card> before;
    for (const std::string& id : linked_parents)
        if (const model::Card* old = project.card(id)) before.push_back(*old);
    study_links::update_link_only_hashes(before, working);

    if (fresh && !folder) {
        const model::Card* root = working.card(working.rootCardId);
        if (root == nullptr) throw Error("Стартовая карточка отсутствует");
        const std::string heading(root->heading());
        if (app::projects::is_default_project_title(heading))
            throw Error(english ? "Give the overview a title that describes the research topic"
                                : "Назовите обзор по теме исследования");
        if (app::projects::is_default_project_title(working.title)) working.title = heading;
        working.topic = heading;
    }

    working.validate();

    const model::StudyGraph graph(working, true);
    for (const std::string& id : batch_ids)
        if (!graph.depths().contains(id))
            throw Error("В карте есть новые карточки без пути из обзора. Проверьте parentId.");
    if (graph.depth() > depth_limit) throw Error("Карта глубже заданного уровня");
    if (folder && !any_source) throw Error("Модель не привязала новые карточки к исходникам");
    return {std::move(working), graph.depth()};
}

}  // namespace pellumbrax::research
