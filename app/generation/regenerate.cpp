// Branch regeneration: the branch, who links to it, batches under the request budget, one save.
#include "app/generation/regenerate.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "app/generation/context.hpp"
#include "app/generation/refresh.hpp"
#include "app/generation/revision.hpp"
#include "app/prompt.hpp"
#include "core/model/card_links.hpp"
#include "core/model/study_graph.hpp"
#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app::generation {
namespace {

using Json = nlohmann::json;

// For every branch card, the other cards of the project that name it, in stored order.
std::map<std::string, std::vector<const model::Card*>> linking_index(const model::Project& project,
                                                                    const std::set<std::string>& branch) {
    std::map<std::string, std::vector<const model::Card*>> index;
    for (const model::Card& card : project.cards) {
        std::set<std::string> counted_ids;
        for (const std::string& id : model::references(card))
            if (id != card.id && branch.contains(id) && counted_ids.insert(id).second) index[id].push_back(&card);
    }
    return index;
}

}  // namespace

std::vector<std::vector<std::size_t>> plan_batches(const std::vector<std::size_t>& sizes) {
    std::vector<std::vector<std::size_t>> batches(1);
    std::size_t running = batch_frame;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t size = sizes[i];
        if (batch_frame + size + 1 > request_budget) throw Error("Контекст карточки превышает лимит");
        if (i == 1 || running + size + 1 > request_budget || batches.back().size() >= max_batch_cards) {
            batches.emplace_back();
            running = batch_frame;
        }
        batches.back().push_back(i);
        running += size + 1;
    }
    return batches;
}

store::StoredProject regenerate(const Writer& writer, store::StoredProject stored, std::string_view card_id,
                                const std::optional<std::string>& note, std::uint64_t depth, bool deep_research,
                                bool english, Progress& progress) {
    model::Project& project = stored.project;
    if (project.card(card_id) == nullptr) throw Error("Карточка не найдена");

    const model::StudyGraph graph(project, true);
    std::vector<std::string> branch;
    const std::size_t levels = depth > model::StudyGraph::unlimited ? model::StudyGraph::unlimited
                                                                    : static_cast<std::size_t>(depth);
    for (const auto& [id, level] : graph.branch(card_id, levels)) branch.push_back(id);
    const std::set<std::string> in_branch(branch.begin(), branch.end());

    progress.update(6, "Собираем исходники и связанные карточки");
    const auto index = linking_index(project, in_branch);
    sources::SourceCache cache = stored.source_cache();

    // Every context is made from the project as read, before the first request.
    std::vector<Json> contexts;
    std::vector<std::size_t> sizes;
    std::map<std::string, std::vector<model::Source>> prepared;
    static const std::vector<const model::Card*> nobody;
    for (const std::string& id : branch) {
        const model::Card* card = project.card(id);
        if (card == nullptr) throw Bug("a branch card is not in the project");
        const std::optional<std::string> previous = previous_revision_note(writer.store, project, *card);
        const auto linking = index.find(id);
        RevisionContext context =
            revision_context(*card, linking == index.end() ? nobody : linking->second, previous, cache, deep_research);
        sizes.push_back(json::dump(context.context).size());
        contexts.push_back(std::move(context.context));
        prepared[id] = std::move(context.sources);
    }
    const std::vector<std::vector<std::size_t>> batches = plan_batches(sizes);

    const store::Preferences preferences = writer.store.preferences();
    ai::StructuredRequest request;
    request.timeout = model_timeout;
    request.model = preferences.model;
    request.effort = deep_research ? "high" : std::string(ai::ReasoningEffort(preferences.effort).text());
    request.schema_name = "quorvane_branch_revision";
    request.schema = revision_schema();
    request.instructions = prompts::render(
        "branch_revision", {{"card_reference_writing", prompts::text("card_reference_writing")},
                            {"guidance", deep_research ? prompts::text("branch_revision_deep") : ""}});
    request.max_output_tokens = max_output_tokens;

    std::vector<model::Card> revised;
    for (std::size_t k = 0; k < batches.size(); ++k) {
        const auto percent = static_cast<std::uint8_t>(18 + (revised.size() * 72) / branch.size());
        progress.update(percent, branch.size() == 1 && batches.size() == 1
                                     ? std::string("Модель перегенерирует карточку")
                                     : counted("Модель перегенерирует пакет ", k + 1, batches.size()));

        Json cards = Json::array();
        std::set<std::string> asked;
        for (const std::size_t i : batches[k]) {
            cards.push_back(contexts[i]);
            asked.insert(branch[i]);
        }
        request.prompt = json::dump(Json{{"branchRevisionNote", note ? Json(*note) : Json(nullptr)}, {"cards", cards}});
        const std::string answer = writer.model(preferences, request, nullptr);

        Revisions revisions;
        try {
            revisions = json::from_text<Revisions>(answer);
        } catch (const std::exception&) {
            rethrow_with("Модель вернула некорректный ответ для ветки");
        }
        std::set<std::string> answered;
        for (const Revision& revision : revisions.cards)
            if (!answered.insert(revision.id).second) throw Error("Модель вернула другой набор карточек");
        if (answered != asked) throw Error("Модель вернула другой набор карточек");

        for (const Revision& revision : revisions.cards) {
            const model::Card* stored_card = project.card(revision.id);
            if (stored_card == nullptr) throw Bug("an answered card is not in the project");
            model::Card copy = *stored_card;
            apply_revision(project, copy, revision, english);
            copy.sources = prepared.at(revision.id);
            copy.edited = true;
            revised.push_back(std::move(copy));
        }
        progress.counts(revised.size(), 0);
    }

    progress.update(95, "Сохраняем новые версии карточек");
    for (model::Card& card : revised) {
        stored.stale.erase(card.id);
        project.replace_card(std::move(card));
    }
    std::map<std::string, std::string> hashes;
    for (const model::Card& card : project.cards) hashes.emplace(card.id, card.content_hash());
    for (model::Card& card : project.cards) {
        if (!in_branch.contains(card.id)) continue;
        card.dependencyHashes.clear();
        for (const std::string& dependency : card.dependsOn) {
            const auto hash = hashes.find(dependency);
            if (hash != hashes.end()) card.dependencyHashes[dependency] = hash->second;
        }
    }

    std::optional<store::PromptToSave> prompt;
    if (note) prompt = store::PromptToSave{std::string(card_id), store::PromptKind::regeneration, *note};
    writer.store.save_with_prompt(stored, prompt);
    progress.update(100, "Перегенерация завершена");
    return stored;
}

store::StoredProject regenerate(const Writer& writer, const RegenerateArgs& args,
                                std::optional<history::Author> author, Progress& progress) {
    const store::Store& store = writer.store;
    const history::ChangeGuard group = store.begin_change(history::ChangeKind::assistant, std::move(author));
    store::StoredProject stored = store.writable(args.id);
    const std::optional<std::string> note = user_text(args.note);
    return regenerate(writer, std::move(stored), args.cardId, note, args.depth, args.deepResearch, args.english,
                      progress);
}

}  // namespace pellumbrax::app::generation
