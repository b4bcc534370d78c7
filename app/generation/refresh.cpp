// The project refresh: checking every card in dependency order, rewriting and re-citing.
#include "app/generation/refresh.hpp"

#include <algorithm>
#include <set>

#include "platform/error/error.hpp"

namespace pellumbrax::app::generation {
namespace {

std::string error_line(const model::Card& card, const std::exception& e) { return card.title + ": " + e.what(); }

bool any_of_ids(const std::vector<std::string>& ids, const std::set<std::string>& among) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return among.contains(id); });
}

}  // namespace

std::string counted(std::string_view lead, std::size_t n, std::size_t total) {
    return std::string(lead) + std::to_string(n) + " из " + std::to_string(total);
}

model::Question refresh_request(const store::Store& store, const model::Project& project, const model::Card& card,
                                bool english) {
    model::Question request;
    if (card.origin) {
        request = *card.origin;
    } else {
        request.parentId = card.id;
        request.question =
            std::string(english ? "Update the explanation" : "Актуализируй объяснение") + ": " + card.title;
    }
    if (std::optional<std::string> typed =
            store.latest_card_prompt(project.projectId, card.id, store::PromptKind::question))
        request.question = std::move(*typed);
    return request;
}

std::vector<model::Source> combine_current_sources(const std::vector<model::Source>& old_sources,
                                                   const std::vector<sources::CurrentSource>& checked,
                                                   const std::vector<model::Source>& rewritten) {
    std::vector<model::Source> out;
    std::set<SourceKey> kept;
    auto keep = [&](const model::Source& source) {
        if (kept.insert(source_key(source)).second) out.push_back(source);
    };
    for (const sources::CurrentSource& current : checked) keep(current.source);
    for (const model::Source& source : rewritten)
        if (std::find(old_sources.begin(), old_sources.end(), source) == old_sources.end()) keep(source);
    return out;
}

model::Card regenerate_card(const Writer& writer, const model::Project& project, const model::Card& card,
                            const std::vector<sources::CurrentSource>& checked, sources::SourceCache& cache,
                            bool english) {
    const model::Question request = refresh_request(writer.store, project, card, english);
    const model::Card* parent = card.origin ? project.card(card.origin->parentId) : nullptr;
    const ContextData context = ContextData::collect(project, card, parent, cache);
    model::Card rewritten = generate(writer, project, context, request, card, nullptr, true, english);
    rewritten.sources = combine_current_sources(card.sources, checked, rewritten.sources);
    return rewritten;
}

RefreshResult refresh(const Writer& writer, std::string_view id, bool english, std::optional<history::Author> author,
                      Progress& progress) {
    const store::Store& store = writer.store;
    const history::ChangeGuard group = store.begin_change(history::ChangeKind::assistant, std::move(author));
    RefreshResult result;
    result.project = store.writable(id);
    model::Project& project = result.project.project;

    progress.update(4, "Проверяем исходники проекта");
    if (result.project.folders.empty()) throw Error("Привяжите папку репозитория, чтобы проверить исходники");
    sources::SourceCache cache = result.project.source_cache();
    const std::vector<std::string> order = project.dependency_order();
    const std::size_t total = order.size();
    result.checked = total;

    std::set<std::string> changed_cards, failed_cards;
    unsigned last_percent = 4;
    for (std::size_t i = 0; i < total; ++i) {
        const unsigned percent = static_cast<unsigned>(10 + (i * 80) / total);
        if (percent > last_percent) {
            progress.update(static_cast<uint8_t>(percent), counted("Проверяем карточку ", i + 1, total));
            last_percent = percent;
        }
        const model::Card* found = project.card(order[i]);
        if (found == nullptr) continue;
        const model::Card card = *found;

        std::vector<sources::CurrentSource> checked;
        try {
            for (const model::Source& source : card.sources) checked.push_back(cache.current(source));
        } catch (const std::exception& e) {
            result.errors.push_back(error_line(card, e));
            failed_cards.insert(card.id);
            continue;
        }

        bool rewrite = std::any_of(checked.begin(), checked.end(), [](const auto& c) { return c.changed; }) ||
                       any_of_ids(card.dependsOn, changed_cards) || any_of_ids(card.dependsOn, failed_cards);
        for (const std::string& dependency : card.dependsOn) {
            const auto hash = card.dependencyHashes.find(dependency);
            const model::Card* on = project.card(dependency);
            if (on != nullptr && hash != card.dependencyHashes.end() && on->content_hash() != hash->second)
                rewrite = true;
        }

        if (rewrite && any_of_ids(card.dependsOn, failed_cards)) {
            failed_cards.insert(card.id);
        } else if (rewrite) {
            progress.update(static_cast<uint8_t>(percent), counted("Модель обновляет карточку ", i + 1, total));
            try {
                model::Card rewritten = regenerate_card(writer, project, card, checked, cache, english);
                if (rewritten.title != card.title || rewritten.body != card.body) changed_cards.insert(card.id);
                result.project.stale.erase(card.id);
                project.replace_card(std::move(rewritten));
                ++result.updated;
                progress.counts(result.updated, 0);
            } catch (const std::exception& e) {
                result.errors.push_back(error_line(card, e));
                failed_cards.insert(card.id);
            }
        } else if (std::any_of(checked.begin(), checked.end(), [](const auto& c) { return c.intact; })) {
            model::Card moved = card;
            moved.sources.clear();
            for (const sources::CurrentSource& current : checked) moved.sources.push_back(current.source);
            result.project.stale.erase(card.id);
            project.replace_card(std::move(moved));
            ++result.relocated;
        }
    }

    progress.update(95, "Сохраняем результаты актуализации");
    store.save(result.project);
    progress.update(100, "Проверка завершена");
    return result;
}

}  // namespace pellumbrax::app::generation
